#pragma once

// Test-only controls of the stand-in for the Windows interfaces (not on Windows). They make calls
// fail for one identity (a store entry, named by its file stem, which is also its key
// container), change what an identity's key reports, and show which handles are still open.
// Production code never includes this header.

#include <cstddef>
#include <string>
#include <vector>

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

struct Failure {
    Call call;
    std::string identity{}; // empty: every identity
    DWORD argument = 0;     // 0: any
    DWORD error = 0;        // the last error the call leaves; 0: the usual code for that call
};

// From now until reset(), matching calls fail.
void fail(Failure failure);

// What an identity's key reports. The defaults are those of a key imported into the Windows
// RSA and AES provider: that provider, PROV_RSA_AES, AT_KEYEXCHANGE.
struct KeySettings {
    std::string provider = "Microsoft Enhanced RSA and AES Cryptographic Provider";
    DWORD provider_type = 24;
    DWORD key_spec = 1;          // where the key is, also named by the key-provider property
    DWORD reported_key_spec = 0; // what CryptAcquireCertificatePrivateKey reports; 0: key_spec
};
void configure_key(const std::string& identity, KeySettings settings);

// The window GetForegroundWindow returns (null by default: no window has the focus).
void set_foreground_window(HWND window);

// Stores, certificate contexts, providers and hashes not yet released, in the whole process.
struct LiveHandles {
    std::size_t stores = 0;
    std::size_t certificates = 0;
    std::size_t providers = 0;
    std::size_t hashes = 0;
    std::size_t total() const { return stores + certificates + providers + hashes; }
};
LiveHandles live_handles();

// Records the names of the stand-in's calls made by the calling thread, from now on.
void start_trace();
std::vector<std::string> take_trace();

// Back to no failures, default keys, no foreground window.
void reset();

} // namespace chancela::standin

#endif
