#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "comum/digest.hpp"
#include "comum/outcome.hpp"
#include "comum/record_file.hpp"

namespace chancela::http {

// What the activity record keeps of one request that reached a back end. Never the PIN, a
// document's content or a key: of what was signed only its SHA-256.
struct Activity {
    std::optional<std::string> origin; // the Origin header, if any
    std::string route;
    std::optional<std::string> serial; // the serial asked for
    unsigned status = 0;
    std::string outcome; // "ok", or the error text of the reply
    std::optional<std::string>
        sha256; // hex: the challenge's bytes, the digest given, the posted PDF
    std::optional<std::string> signed_pdf_sha256; // hex of the signed PDF
    std::optional<std::string> certificate_name;  // the signing certificate's common name
    std::optional<std::string> certificate_serial;
    std::optional<std::string> profile; // the PDF signature profile, when one was asked for
    // How a page's request was decided (a window, a remembered site, the origin list, the window
    // switched off) and the answer; nothing for a request without Origin.
    struct Consent {
        std::string by;
        std::string answer;
    };
    std::optional<Consent> consent;
};

// Takes one finished activity; called on the worker's thread.
using ActivitySink = std::function<void(const Activity&)>;

// The record's line for `activity` at `when`: one compact JSON object with the members time,
// origin, route, serial, status, outcome, sha256, signed_pdf_sha256 and certificate (null, or
// common_name and serial), in that order; a missing value is null. A signature profile, when one
// was asked for, follows as profile, and for a page's request how it was decided, as consent
// ({"by", "answer"}).
std::string activity_line(const Activity& activity, std::chrono::system_clock::time_point when);

// A sink that appends each activity's line to `file`; a line that cannot be written is reported
// on standard error and the request goes on.
ActivitySink activity_to_file(std::shared_ptr<RecordFile> file);

// The Base64 text's bytes' SHA-256; nothing when it does not decode.
std::optional<Sha256> decoded_sha256(std::string_view base64_text);

// Sets the digests and the certificate the evidence holds; leaves the others as they are.
void note_evidence(Activity& activity, const Evidence& evidence);

} // namespace chancela::http
