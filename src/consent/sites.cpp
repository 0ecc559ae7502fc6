#include "consent/sites.hpp"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "comum/console.hpp"
#include "comum/own_file.hpp"
#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "settings/origin.hpp"

namespace chancela::consent {
namespace {

constexpr std::string_view key = "sempre_permitir";

using List = std::expected<std::vector<std::string>, std::string>;

// The origins `text`, the content of `file`, lists.
List parse(const std::filesystem::path& file, std::string_view text) {
    const auto invalid = [&file] {
        return std::unexpected(format("O arquivo {} não está no formato esperado "
                                      "({\"sempre_permitir\": [\"https://site:443\", ...]})",
                                      wide::path_text(file)));
    };
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text, ec);
    const auto* object = ec ? nullptr : value.if_object();
    const auto* origins = object != nullptr ? object->if_contains(key) : nullptr;
    if (origins == nullptr || !origins->is_array()) {
        return invalid();
    }
    std::vector<std::string> list;
    for (const auto& origin : origins->get_array()) {
        if (!origin.is_string()) {
            return invalid();
        }
        list.emplace_back(origin.get_string());
    }
    return list;
}

} // namespace

std::optional<std::string> site_of(std::string_view origin_header) {
    const auto parsed = origin::parse_request(origin_header);
    if (!parsed) {
        return std::nullopt;
    }
    return format("{}://{}:{}", parsed->scheme, parsed->host, parsed->port);
}

struct RememberedSites::Cache {
    struct Read {
        FileIdentity identity;
        List origins;
    };
    std::mutex mutex;
    std::optional<Read> last;
    std::string reported; // the fault last said; empty once the file is taken again
};

RememberedSites::RememberedSites(std::filesystem::path file)
    : file_(std::move(file)), cache_(std::make_shared<Cache>()) {}

List RememberedSites::list() const {
    const auto looked = look_at_own_file(file_, sites_file_limit);
    if (!looked) {
        return std::unexpected(looked.error());
    }
    if (!*looked) {
        return std::vector<std::string>{};
    }
    const std::lock_guard lock(cache_->mutex);
    if (cache_->last && cache_->last->identity == **looked) {
        return cache_->last->origins;
    }
    auto content = read_own_file(file_, sites_file_limit);
    if (!content) {
        return std::unexpected(std::move(content.error()));
    }
    if (!*content) {
        return std::vector<std::string>{};
    }
    cache_->last = Cache::Read{(*content)->identity, parse(file_, (*content)->bytes)};
    return cache_->last->origins;
}

bool RememberedSites::contains(std::string_view origin) const {
    const auto origins = list();
    const std::string fault = origins ? std::string() : origins.error();
    bool changed = false;
    {
        const std::lock_guard lock(cache_->mutex);
        changed = fault != cache_->reported;
        if (changed) {
            cache_->reported = fault;
        }
    }
    if (changed && !fault.empty()) {
        console::err(format("{}; nenhum site é permitido sem a janela de consentimento.", fault));
    }
    return origins && std::ranges::find(*origins, origin) != origins->end();
}

std::expected<void, std::string> RememberedSites::add(std::string_view origin) const {
    auto origins = list();
    if (!origins) {
        return std::unexpected(std::move(origins.error()));
    }
    if (std::ranges::find(*origins, origin) != origins->end()) {
        return {};
    }
    origins->emplace_back(origin);
    return save(*origins);
}

std::expected<bool, std::string> RememberedSites::remove(std::string_view origin) const {
    auto origins = list();
    if (!origins) {
        return std::unexpected(std::move(origins.error()));
    }
    const auto erased = std::erase(*origins, origin);
    if (erased == 0) {
        return false;
    }
    if (auto saved = save(*origins); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return true;
}

std::expected<void, std::string>
RememberedSites::save(const std::vector<std::string>& origins) const {
    boost::json::array array;
    for (const auto& origin : origins) {
        array.emplace_back(origin);
    }
    return replace_file(
        file_, boost::json::serialize(boost::json::object{{key, std::move(array)}}) + "\n");
}

} // namespace chancela::consent
