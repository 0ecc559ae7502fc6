#pragma once

// Owners of the CryptoAPI handles of one back-end call. Declared in the order of acquisition,
// they release in the reverse order; release failures are ignored.

#include <memory>
#include <type_traits>
#include <utility>

#include "comum/owner.hpp"
#include "plataforma/cryptoapi.hpp"

namespace chancela::windows {

inline BOOL close_store(HCERTSTORE store) {
    return CertCloseStore(store, 0);
}
using Store = Owner<std::remove_pointer_t<HCERTSTORE>, close_store>;
using CertificateContext = Owner<const CERT_CONTEXT, CertFreeCertificateContext>;

// Walks a store. Each step hands the previous context to CertEnumCertificatesInStore, which
// releases it; the context the walk stops on is released with the cursor unless taken.
class StoreCursor {
public:
    explicit StoreCursor(HCERTSTORE store) : store_(store) {}

    PCCERT_CONTEXT next() {
        current_.reset(CertEnumCertificatesInStore(store_, current_.release()));
        return current_.get();
    }
    CertificateContext take() { return std::move(current_); }

private:
    HCERTSTORE store_;
    CertificateContext current_;
};

// A handle released by `Release` when owned.
template <typename Handle, auto Release> class CryptHandle {
public:
    CryptHandle() = default;
    explicit CryptHandle(Handle handle, bool owned = true) : handle_(handle), owned_(owned) {}
    CryptHandle(CryptHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, 0)), owned_(std::exchange(other.owned_, false)) {}
    CryptHandle& operator=(CryptHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, 0);
            owned_ = std::exchange(other.owned_, false);
        }
        return *this;
    }
    ~CryptHandle() { reset(); }

    void reset() noexcept {
        if (handle_ != 0 && owned_) {
            Release(handle_);
        }
        handle_ = 0;
        owned_ = false;
    }
    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != 0; }

private:
    Handle handle_ = 0;
    bool owned_ = false;
};

inline void release_provider(HCRYPTPROV prov) noexcept {
    CryptReleaseContext(prov, 0);
}
inline void destroy_hash(HCRYPTHASH hash) noexcept {
    CryptDestroyHash(hash);
}

using Provider = CryptHandle<HCRYPTPROV, release_provider>;
using Hash = CryptHandle<HCRYPTHASH, destroy_hash>;

} // namespace chancela::windows
