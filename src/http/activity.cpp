#include "http/activity.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/log_text.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "comum/utf8.hpp"

namespace chancela::http {
namespace {

// A text of the request or of its outcome as the record shows it: bounded (log_text::bounded),
// and with any byte that is no part of well-formed UTF-8 as '?', so that the line stays JSON.
boost::json::value shown(const std::optional<std::string>& text) {
    if (!text) {
        return nullptr;
    }
    const std::string value = log_text::bounded(*text);
    std::string out;
    out.reserve(value.size());
    for (std::size_t at = 0; at < value.size();) {
        const utf8::Character character = utf8::decode(value, at);
        if (character.valid) {
            out.append(value, at, character.length);
        } else {
            out.push_back('?');
        }
        at += character.length;
    }
    return boost::json::value(out);
}

// Boost.JSON writes DEL, U+0085, U+2028 and U+2029 as they are, which is valid JSON, but they
// end a line for some readers and terminals: they are escaped too. In JSON text these bytes only
// occur inside strings, where the escape means the same character.
std::string with_breaks_escaped(const std::string& json) {
    static constexpr std::pair<std::string_view, std::string_view> escapes[] = {
        {"\x7f", "\\u007f"},
        {"\xc2\x85", "\\u0085"},
        {"\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\\u2029"},
    };
    std::string out;
    out.reserve(json.size());
    for (std::size_t at = 0; at < json.size();) {
        const auto escape = std::ranges::find_if(escapes, [&](const auto& pair) {
            return json.compare(at, pair.first.size(), pair.first) == 0;
        });
        if (escape != std::end(escapes)) {
            out += escape->second;
            at += escape->first.size();
        } else {
            out.push_back(json[at++]);
        }
    }
    return out;
}

} // namespace

std::string activity_line(const Activity& activity, std::chrono::system_clock::time_point when) {
    boost::json::object line;
    line["time"] = utc_timestamp(when);
    line["origin"] = shown(activity.origin);
    line["route"] = activity.route;
    line["serial"] = shown(activity.serial);
    line["status"] = activity.status;
    line["outcome"] = shown(activity.outcome);
    line["sha256"] = shown(activity.sha256);
    line["signed_pdf_sha256"] = shown(activity.signed_pdf_sha256);
    if (activity.certificate_name || activity.certificate_serial) {
        line["certificate"] = boost::json::object{
            {"common_name", shown(activity.certificate_name)},
            {"serial", shown(activity.certificate_serial)},
        };
    } else {
        line["certificate"] = nullptr;
    }
    if (activity.profile) {
        line["profile"] = *activity.profile;
    }
    if (activity.consent) {
        line["consent"] =
            boost::json::object{{"by", activity.consent->by}, {"answer", activity.consent->answer}};
    }
    return with_breaks_escaped(boost::json::serialize(line));
}

ActivitySink activity_to_file(std::shared_ptr<RecordFile> file) {
    return [file = std::move(file)](const Activity& activity) {
        const auto written =
            file->append(activity_line(activity, std::chrono::system_clock::now()));
        if (!written) {
            console::err(format("Registro de atividade não gravado: {}", written.error()));
        }
    };
}

std::optional<Sha256> decoded_sha256(std::string_view base64_text) {
    // Piece by piece: a document of some MiB is digested without holding its bytes.
    const openssl::DiscardErrors discard_errors;
    const openssl::MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    bool digested = true;
    const auto decoded =
        base64::decode_in_pieces(base64_text, [&](std::span<const std::uint8_t> piece) {
            digested = digested && EVP_DigestUpdate(context.get(), piece.data(), piece.size()) == 1;
        });
    Sha256 digest{};
    if (!decoded || !digested || EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1) {
        return std::nullopt;
    }
    return digest;
}

void note_evidence(Activity& activity, const Evidence& evidence) {
    if (evidence.sha256) {
        activity.sha256 = hex(*evidence.sha256);
    }
    if (evidence.signed_pdf_sha256) {
        activity.signed_pdf_sha256 = hex(*evidence.signed_pdf_sha256);
    }
    if (!evidence.certificate.common_name.empty()) {
        activity.certificate_name = evidence.certificate.common_name;
    }
    if (!evidence.certificate.serial.empty()) {
        activity.certificate_serial = evidence.certificate.serial;
    }
    if (evidence.profile) {
        activity.profile = std::string(name_of(*evidence.profile));
    }
}

} // namespace chancela::http
