#pragma once

// Shared state of the stand-in: handle tables, the last error, what the installed hooks say.
// Internal to src/plataforma.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "comum/openssl.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/standin_hooks.hpp"

namespace chancela::standin {

// Error codes the stand-in leaves as the last error.
inline constexpr DWORD error_file_not_found = 2;
inline constexpr DWORD error_access_denied = 5;
inline constexpr DWORD error_invalid_data = 13;
inline constexpr DWORD error_invalid_parameter = 87;
inline constexpr DWORD error_open_failed = 110;
inline constexpr DWORD error_more_data = 234;
inline constexpr DWORD error_directory = 267;
inline constexpr DWORD e_invalidarg = 0x80070057;
inline constexpr DWORD nte_bad_hash = 0x80090002;
inline constexpr DWORD nte_bad_signature = 0x80090006;
inline constexpr DWORD nte_bad_key_state = 0x8009000B;
inline constexpr DWORD nte_bad_algid = 0x80090008;
inline constexpr DWORD nte_bad_flags = 0x80090009;
inline constexpr DWORD nte_no_key = 0x8009000D;
inline constexpr DWORD nte_bad_hash_state = 0x8009000C;
inline constexpr DWORD nte_bad_keyset = 0x80090016;
inline constexpr DWORD nte_prov_type_not_def = 0x80090017;
inline constexpr DWORD nte_keyset_not_def = 0x80090019;
inline constexpr DWORD nte_failure = 0x80090020;
inline constexpr DWORD crypt_e_not_found = 0x80092004;
inline constexpr DWORD crypt_e_no_key_property = 0x8009200B;

// Sets the last error and returns FALSE, for `return failed(code);`.
BOOL failed(DWORD error);

// What the installed hooks say (standin_hooks.hpp); without hooks: no failure, the default key
// settings, no window with the focus, no desktop for dialogs, no trace.
std::optional<DWORD> injected_failure(Call call, std::string_view identity, DWORD argument = 0);
KeySettings key_settings(std::string_view identity);
HWND foreground_window();
DialogAnswer dialog_answer(const TASKDIALOGCONFIG& config);
void trace(std::string_view call);

// A provider handle for a key found by CryptAcquireCertificatePrivateKey (keys.cpp).
HCRYPTPROV open_provider(openssl::PkeyPtr key, std::string_view container,
                         const KeySettings& settings);

enum class Kind { store, certificate, provider, hash };
void count_open(Kind kind, std::ptrdiff_t change);

// Objects behind handles: the handle is the object's address, valid while the table holds it.
template <typename T, Kind K> class HandleTable {
public:
    // The handle is the object's address unless another one is given.
    std::uintptr_t add(std::shared_ptr<T> object, std::uintptr_t handle = 0) {
        if (handle == 0) {
            handle = reinterpret_cast<std::uintptr_t>(object.get());
        }
        const std::lock_guard lock(mutex_);
        objects_.emplace(handle, std::move(object));
        count_open(K, 1);
        return handle;
    }
    std::shared_ptr<T> find(std::uintptr_t handle) const {
        const std::lock_guard lock(mutex_);
        const auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }
    bool remove(std::uintptr_t handle) {
        std::shared_ptr<T> object;
        const std::lock_guard lock(mutex_);
        const auto it = objects_.find(handle);
        if (it == objects_.end()) {
            return false;
        }
        object = std::move(it->second);
        objects_.erase(it);
        count_open(K, -1);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

} // namespace chancela::standin
