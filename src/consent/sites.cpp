#include "consent/sites.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "settings/origin.hpp"

namespace chancela::consent {
namespace {

constexpr std::string_view key = "sempre_permitir";

} // namespace

std::optional<std::string> site_of(std::string_view origin_header) {
    const auto parsed = origin::parse_request(origin_header);
    if (!parsed) {
        return std::nullopt;
    }
    return format("{}://{}:{}", parsed->scheme, parsed->host, parsed->port);
}

std::expected<std::vector<std::string>, std::string> RememberedSites::list() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        if (!std::filesystem::exists(file_, ec) && !ec) {
            return std::vector<std::string>{};
        }
        return std::unexpected(format("Não foi possível ler {}", wide::path_text(file_)));
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto invalid = [this] {
        return std::unexpected(format("O arquivo {} não está no formato esperado "
                                      "({\"sempre_permitir\": [\"https://site:443\", ...]})",
                                      wide::path_text(file_)));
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

bool RememberedSites::contains(std::string_view origin) const {
    const auto origins = list();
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
