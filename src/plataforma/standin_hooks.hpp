#pragma once

// Where tests reach into the stand-in for the Windows interfaces (not on Windows). The stand-in
// asks the installed hooks whether a call fails for one identity (a store entry, named by its
// file stem, which is also its key container), what an identity's key reports, which window has
// the focus, and tells them each call it makes. The service installs none: every call then
// behaves as on a machine where nothing goes wrong. The controls tests use are built beside the
// tests, not into the product.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/comctl32.hpp"
#include "plataforma/win_types.hpp"

#ifndef _WIN32

namespace chancela::standin {

enum class Call {
    open_store,              // CertOpenSystemStoreA/W (identity: the store name, e.g. "MY")
    acquire_certificate_key, // CryptAcquireCertificatePrivateKey
    get_property_size,       // CertGetCertificateContextProperty without a buffer
    get_property,            // CertGetCertificateContextProperty with a buffer
    acquire_context,         // CryptAcquireContextW (argument: the provider type)
    create_hash,             // CryptCreateHash (argument: the ALG_ID)
    hash_data,               // CryptHashData
    set_hash_param,          // CryptSetHashParam
    sign_hash_size,          // CryptSignHashA/W without a buffer (argument: the key spec)
    sign_hash,               // CryptSignHashA/W with a buffer (argument: the key spec)
};

// What an identity's key reports. The defaults are those of a key imported into the Windows
// RSA and AES provider: that provider, PROV_RSA_AES, AT_KEYEXCHANGE.
struct KeySettings {
    std::string provider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
    DWORD provider_type = 24;
    DWORD key_spec = 1;          // where the key is, also named by the key-provider property
    DWORD reported_key_spec = 0; // what CryptAcquireCertificatePrivateKey reports; 0: key_spec
};

// What the user does with a task dialog: `shown` false when there is no desktop (the stand-in's
// own behaviour); otherwise the button pressed, or nothing when the user never answers (the
// dialog's timer then runs until its owner closes it).
struct DialogAnswer {
    bool shown = false;
    std::optional<int> button;
};

class Hooks {
public:
    virtual ~Hooks() = default;
    // The last error a matching call leaves when it is made to fail (0: the usual code for that
    // call); nothing when the call runs as usual.
    virtual std::optional<DWORD> failure(Call call, std::string_view identity, DWORD argument) = 0;
    virtual KeySettings key_settings(std::string_view identity) = 0;
    virtual HWND foreground_window() = 0;
    virtual DialogAnswer dialog(const TASKDIALOGCONFIG& config) = 0;
    virtual void called(std::string_view call) = 0;
};

// From now on the stand-in asks `hooks` (null: none). They must outlive every later call.
void install_hooks(Hooks* hooks);

// Stores, certificate contexts, providers and hashes not yet released, in the whole process.
struct LiveHandles {
    std::size_t stores = 0;
    std::size_t certificates = 0;
    std::size_t providers = 0;
    std::size_t hashes = 0;
    std::size_t total() const { return stores + certificates + providers + hashes; }
};
LiveHandles live_handles();

} // namespace chancela::standin

#endif
