/*
 * Encrypts single strings for an encrypted PDF through qpdf's crypto provider. for_document() asks
 * qpdf how the file is encrypted and yields a cipher holding the file key, nothing, or an error;
 * encrypt() then derives the key for one object and runs RC4 or AES with it. The object passed
 * must be the one the data is written under, since RC4 and AES-128 keys depend on its number and
 * generation.
 */
#include "assinatura/pdf/string_cipher.hpp"

#include <cstring>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFCryptoImpl.hh>
#include <qpdf/QPDFCryptoProvider.hh>

namespace chancela::pdf {
namespace {

constexpr std::size_t block = QPDFCryptoImpl::rijndael_buf_size;

unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

std::string rc4(const std::string& key, std::string_view plain) {
    auto crypto = QPDFCryptoProvider::getImpl();
    std::string in(plain);
    std::string out(plain.size(), '\0');
    crypto->RC4_init(reinterpret_cast<const unsigned char*>(key.data()),
                     static_cast<int>(key.size()));
    // Not in place: some providers ignore a null output.
    crypto->RC4_process(bytes(in), in.size(), bytes(out));
    crypto->RC4_finalize();
    return out;
}

// AES-CBC with a random initialisation vector in front and PKCS #5 padding, as the PDF
// security handlers write strings.
std::string aes(const std::string& key, std::string_view plain) {
    auto crypto = QPDFCryptoProvider::getImpl();
    std::string padded(plain);
    // Padding is added even to a whole number of blocks, so that its length can be read from the
    // last byte: with 16-byte blocks, 5 bytes get 11 of value 11, and 16 bytes get 16 more.
    const std::size_t pad = block - plain.size() % block;
    padded.append(pad, static_cast<char>(pad));

    std::string out(block + padded.size(), '\0');
    crypto->provideRandomData(bytes(out), block);
    unsigned char chain[block];
    // The vector stays unencrypted at the front of the output; the cipher gets its own copy to
    // chain from.
    std::memcpy(chain, out.data(), block);
    crypto->rijndael_init(true, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                          true, chain);
    for (std::size_t at = 0; at < padded.size(); at += block) {
        crypto->rijndael_process(bytes(padded) + at, bytes(out) + block + at);
    }
    crypto->rijndael_finalize();
    return out;
}

} // namespace

std::expected<std::optional<StringCipher>, std::string> StringCipher::for_document(QPDF& pdf,
                                                                                   Target target) {
    int r = 0;
    int p = 0;
    int v = 0;
    auto stream_method = QPDF::e_unknown;
    auto string_method = QPDF::e_unknown;
    auto file_method = QPDF::e_unknown;
    if (!pdf.isEncrypted(r, p, v, stream_method, string_method, file_method)) {
        return std::nullopt;
    }
    // Below V 4 there are no crypt filters to give strings and streams a method each: both use
    // RC4, and `target` plays no part.
    if (v < 4) {
        return StringCipher(pdf.getEncryptionKey(), Method::rc4, v, r);
    }
    switch (target == Target::strings ? string_method : stream_method) {
    case QPDF::e_none:
        return std::nullopt;
    case QPDF::e_rc4:
        return StringCipher(pdf.getEncryptionKey(), Method::rc4, v, r);
    case QPDF::e_aes:
    case QPDF::e_aesv3:
        return StringCipher(pdf.getEncryptionKey(), Method::aes, v, r);
    case QPDF::e_unknown:
        break;
    }
    return std::unexpected("the document uses an encryption scheme that is not supported");
}

std::string StringCipher::encrypt(std::string_view plain, QPDFObjGen object) const {
    const bool use_aes = method_ == Method::aes;
    const std::string key =
        QPDF::compute_data_key(file_key_, object.getObj(), object.getGen(), use_aes, v_, r_);
    return use_aes ? aes(key, plain) : rc4(key, plain);
}

} // namespace chancela::pdf
