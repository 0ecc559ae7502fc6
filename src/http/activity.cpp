#include "http/activity.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>

#include "comum/base64.hpp"
#include "comum/console.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "utils/certificado.hpp"

namespace chancela::http {
namespace {

boost::json::value text_or_null(const std::optional<std::string>& text) {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

// A header value as JSON text can hold it: bytes outside ASCII (no origin has any) become '?'.
std::string ascii(std::string_view text) {
    std::string out(text);
    std::ranges::replace_if(out, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
    return out;
}

} // namespace

std::string activity_line(const Activity& activity, std::chrono::system_clock::time_point when) {
    boost::json::object line;
    line["time"] = utc_timestamp(when);
    line["origin"] =
        activity.origin ? boost::json::value(ascii(*activity.origin)) : boost::json::value(nullptr);
    line["route"] = activity.route;
    line["serial"] = text_or_null(activity.serial);
    line["status"] = activity.status;
    line["outcome"] = activity.outcome;
    line["sha256"] = text_or_null(activity.sha256);
    line["signed_pdf_sha256"] = text_or_null(activity.signed_pdf_sha256);
    if (activity.certificate_name || activity.certificate_serial) {
        line["certificate"] = boost::json::object{
            {"common_name", text_or_null(activity.certificate_name)},
            {"serial", text_or_null(activity.certificate_serial)},
        };
    } else {
        line["certificate"] = nullptr;
    }
    return boost::json::serialize(line);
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

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 32> digest{};
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return hex(digest);
}

std::optional<std::string> decoded_sha256_hex(std::string_view base64_text) {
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
    std::array<std::uint8_t, 32> digest{};
    if (!decoded || !digested || EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1) {
        return std::nullopt;
    }
    return hex(digest);
}

void note_certificate(Activity& activity, std::string_view certificate_base64) {
    // Decoding a certificate costs OpenSSL 3.0 over 100 µs (it sets up a decoder for the public
    // key each time), and a user signs with the same certificate again and again: the names of
    // the last one are kept.
    struct Noted {
        std::string certificate;
        std::optional<std::string> name;
        std::optional<std::string> serial;
    };
    static std::mutex mutex;
    static Noted last;
    {
        const std::lock_guard lock(mutex);
        if (!last.certificate.empty() && last.certificate == certificate_base64) {
            activity.certificate_name = last.name;
            activity.certificate_serial = last.serial;
            return;
        }
    }
    const auto der = base64::decode(certificate_base64);
    if (!der || der->empty()) {
        return;
    }
    const CertificadoBruto certificate = extrair_certificado(*der);
    Noted noted{std::string(certificate_base64), std::nullopt, std::nullopt};
    if (!certificate.nome_comum.empty()) {
        noted.name = certificate.nome_comum;
    }
    if (!certificate.serial.empty()) {
        noted.serial = certificate.serial;
    }
    activity.certificate_name = noted.name;
    activity.certificate_serial = noted.serial;
    const std::lock_guard lock(mutex);
    last = std::move(noted);
}

} // namespace chancela::http
