// The stand-in's DPAPI: data sealed with AES-256-GCM under a random key kept in the user's
// stand-in profile folder (dpapi.key, readable by the user only), made by the first seal. Data
// sealed in one profile does not open in another, and a changed blob fails its tag.
//
// A blob: "CDP1", a 12-byte nonce, the ciphertext, the 16-byte tag. The tag covers the four
// bytes of the form and the caller's entropy.

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include "comum/openssl.hpp"
#include "comum/own_file.hpp"
#include "comum/record_file.hpp"
#include "comum/secret.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/kernel32.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/process.hpp"
#include "plataforma/standin_state.hpp"
#include "plataforma/store_folder.hpp"

using namespace chancela::standin;
namespace openssl = chancela::openssl;

namespace {

constexpr std::array<unsigned char, 4> form{'C', 'D', 'P', '1'};
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using Key = std::array<unsigned char, key_size>;
using CipherCtxPtr = chancela::Owner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

// A key that is wiped when it goes.
struct ProfileKey {
    Key bytes{};
    ProfileKey() = default;
    ProfileKey(const ProfileKey&) = delete;
    ProfileKey& operator=(const ProfileKey&) = delete;
    ~ProfileKey() { chancela::wipe(bytes.data(), bytes.size()); }
};

std::filesystem::path key_file() {
    const std::filesystem::path profile = profile_folder();
    return profile.empty() ? profile : profile / "dpapi.key";
}

// The profile's key; false when there is none that reads (missing, refused, of another size).
bool read_key(const std::filesystem::path& file, ProfileKey& key) {
    auto content = chancela::read_own_file(file, key_size);
    if (!content || !*content || (*content)->bytes.size() != key_size) {
        return false;
    }
    std::memcpy(key.bytes.data(), (*content)->bytes.data(), key_size);
    chancela::wipe((*content)->bytes.data(), key_size);
    return true;
}

// The profile's key, made when there is none yet: written whole beside its place and then given
// its name with link(), which fails when another process made it first (that one is then read).
bool key_for_sealing(ProfileKey& key) {
    const std::filesystem::path file = key_file();
    if (file.empty()) {
        return false;
    }
    if (read_key(file, key)) {
        return true;
    }
    if (!chancela::make_private_folder(file.parent_path())) {
        return false;
    }
    ProfileKey made;
    if (RAND_bytes(made.bytes.data(), static_cast<int>(key_size)) != 1) {
        return false;
    }
    std::filesystem::path next = file;
    next += "." + std::to_string(chancela::sistema::process_id()) + ".novo";
    const bool written = chancela::sistema::write_new_file(
                             next, {reinterpret_cast<const char*>(made.bytes.data()), key_size})
                             .has_value();
    if (written) {
        (void)::link(next.c_str(), file.c_str());
    }
    std::error_code ignored;
    std::filesystem::remove(next, ignored);
    return read_key(file, key);
}

std::span<const unsigned char> bytes_of(const DATA_BLOB* blob) {
    if (blob == nullptr || blob->cbData == 0) {
        return {};
    }
    return {blob->pbData, blob->cbData};
}

// The authenticated data: the form and the caller's entropy.
bool add_authenticated(EVP_CIPHER_CTX* context, std::span<const unsigned char> entropy) {
    int length = 0;
    return EVP_CipherUpdate(context, nullptr, &length, form.data(), form.size()) == 1 &&
           (entropy.empty() || EVP_CipherUpdate(context, nullptr, &length, entropy.data(),
                                                static_cast<int>(entropy.size())) == 1);
}

// `bytes` copied into memory the caller releases with LocalFree.
BOOL hand_out(std::span<const unsigned char> bytes, DATA_BLOB* out) {
    auto* copy = static_cast<BYTE*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy == nullptr) {
        return failed(8); // ERROR_NOT_ENOUGH_MEMORY
    }
    if (!bytes.empty()) {
        std::memcpy(copy, bytes.data(), bytes.size());
    }
    out->cbData = static_cast<DWORD>(bytes.size());
    out->pbData = copy;
    return TRUE;
}

bool arguments_valid(const DATA_BLOB* in, const void* reserved,
                     const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, const DATA_BLOB* out) {
    return in != nullptr && out != nullptr && reserved == nullptr && prompt == nullptr &&
           (flags & ~CRYPTPROTECT_UI_FORBIDDEN) == 0 && (in->cbData == 0 || in->pbData != nullptr);
}

} // namespace

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR /*description*/, DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
    trace("CryptProtectData");
    if (!arguments_valid(in, reserved, prompt, flags, out)) {
        return failed(error_invalid_parameter);
    }
    const openssl::DiscardErrors discard_errors;
    ProfileKey key;
    if (!key_for_sealing(key)) {
        return failed(error_access_denied);
    }
    const std::span<const unsigned char> plain = bytes_of(in);
    std::vector<unsigned char> blob(form.size() + nonce_size + plain.size() + tag_size);
    std::memcpy(blob.data(), form.data(), form.size());
    unsigned char* nonce = blob.data() + form.size();
    unsigned char* sealed = nonce + nonce_size;
    const CipherCtxPtr context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1 || !context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) !=
            1 ||
        !add_authenticated(context.get(), bytes_of(entropy)) ||
        (!plain.empty() && EVP_EncryptUpdate(context.get(), sealed, &length, plain.data(),
                                             static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(context.get(), sealed + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size),
                            sealed + plain.size()) != 1) {
        return failed(nte_failure);
    }
    return hand_out(blob, out);
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out) {
    trace("CryptUnprotectData");
    if (!arguments_valid(in, reserved, prompt, flags, out) || description != nullptr) {
        return failed(error_invalid_parameter);
    }
    const std::span<const unsigned char> blob = bytes_of(in);
    if (blob.size() < form.size() + nonce_size + tag_size ||
        std::memcmp(blob.data(), form.data(), form.size()) != 0) {
        return failed(error_invalid_data);
    }
    const openssl::DiscardErrors discard_errors;
    ProfileKey key;
    if (const std::filesystem::path file = key_file(); file.empty() || !read_key(file, key)) {
        return failed(nte_bad_key_state);
    }
    const unsigned char* nonce = blob.data() + form.size();
    const std::span<const unsigned char> sealed =
        blob.subspan(form.size() + nonce_size, blob.size() - form.size() - nonce_size - tag_size);
    std::array<unsigned char, tag_size> tag{};
    std::memcpy(tag.data(), sealed.data() + sealed.size(), tag_size);
    // Unsealed in wiped memory: it is a secret (a PIN).
    chancela::SecretBuffer plain(sealed.size());
    auto* into = reinterpret_cast<unsigned char*>(plain.data());
    const CipherCtxPtr context(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) !=
            1 ||
        !add_authenticated(context.get(), bytes_of(entropy)) ||
        (!sealed.empty() && EVP_DecryptUpdate(context.get(), into, &length, sealed.data(),
                                              static_cast<int>(sealed.size())) != 1) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), into + length, &length) != 1) {
        return failed(error_invalid_data);
    }
    return hand_out({into, sealed.size()}, out);
}
