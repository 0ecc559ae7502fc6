#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <qpdf/QPDFObjGen.hh>

class QPDF;

namespace chancela::pdf {

// Encrypts the strings (or the streams) an incremental update writes into an encrypted file, with
// the key that the file's security handler derives for the object holding them (RC4, AES-128 or
// AES-256).
class StringCipher {
public:
    enum class Target { strings, streams };

    // Nothing when the file's strings (streams) are not encrypted. Error: the encryption scheme
    // is one whose string (stream) method qpdf does not know.
    static std::expected<std::optional<StringCipher>, std::string>
    for_document(QPDF& pdf, Target target = Target::strings);

    std::string encrypt(std::string_view plain, QPDFObjGen object) const;

private:
    enum class Method { rc4, aes };
    StringCipher(std::string file_key, Method method, int v, int r)
        : file_key_(std::move(file_key)), method_(method), v_(v), r_(r) {}

    std::string file_key_;
    Method method_;
    int v_;
    int r_;
};

} // namespace chancela::pdf
