// The stand-in's key providers and hashes: RSA keys from the store folder, signed with OpenSSL
// as the Windows RSA providers sign.

#include <algorithm>
#include <array>

#include <openssl/err.h>
#include <openssl/rsa.h>

#include "comum/wide.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/standin_state.hpp"
#include "plataforma/store_folder.hpp"

using namespace chancela::standin;
namespace openssl = chancela::openssl;

namespace {

// One row of the table below. An unnamed request is matched by type and is_default, so each type
// needs one default row.
struct ProviderKind {
    std::string_view name;
    DWORD type;
    bool sha2;       // whether it makes SHA-256 hashes
    bool is_default; // the provider of its type when none is named
};

// The RSA providers of a Windows installation: those of type PROV_RSA_FULL make no SHA-2 hashes.
constexpr std::array<ProviderKind, 4> provider_kinds = {{
    {"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, false, true},
    {"Microsoft Enhanced Cryptographic Provider v1.0", PROV_RSA_FULL, false, false},
    {"Microsoft Strong Cryptographic Provider", PROV_RSA_FULL, false, false},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", PROV_RSA_AES, true, true},
}};

// An acquired context. The key is shared, and `kind` points into the constant table, so it stays
// valid for the whole run.
struct Provider {
    std::shared_ptr<EVP_PKEY> key;
    std::string container;
    const ProviderKind* kind;
    DWORD key_spec; // where the key is
};

// A hash in progress. Holding the provider by shared_ptr keeps its key usable for signing even
// after CryptReleaseContext has removed the provider's handle.
struct Hash {
    std::shared_ptr<const Provider> provider;
    const EVP_MD* md;
    openssl::MdCtxPtr context;
    // Being empty is the sign that data may still be added; CryptHashData refuses once there is a
    // value.
    std::vector<unsigned char> value; // set by HP_HASHVAL, or the final digest once signed
};

HandleTable<Provider, Kind::provider> providers;
HandleTable<Hash, Kind::hash> hashes;

// The provider of that name and type; without a name, the default one of the type.
std::expected<const ProviderKind*, DWORD> provider_kind(std::string_view name, DWORD type) {
    for (const ProviderKind& kind : provider_kinds) {
        // Names are compared exactly, case included. A known name with another type is an error of
        // its own: the Strong provider asked for as PROV_RSA_AES gives nte_prov_type_not_def,
        // while an unknown name gives nte_keyset_not_def.
        if (name.empty() ? kind.type == type && kind.is_default : kind.name == name) {
            if (kind.type != type) {
                return std::unexpected(nte_prov_type_not_def);
            }
            return &kind;
        }
    }
    return std::unexpected(name.empty() ? nte_prov_type_not_def : nte_keyset_not_def);
}

// Null means that the provider cannot make this hash, which CryptCreateHash turns into
// nte_bad_algid. SHA-256 therefore depends on the provider chosen when the context was acquired.
const EVP_MD* digest_of(ALG_ID algorithm, const ProviderKind& kind) {
    switch (algorithm) {
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return kind.sha2 ? EVP_sha256() : nullptr;
    default:
        return nullptr;
    }
}

// Shared last step of open_provider and CryptAcquireContextW. Takes ownership of the key; a null
// key or one that is not RSA gives handle 0 and nte_bad_keyset.
HCRYPTPROV add_provider(openssl::PkeyPtr key, std::string_view container, const ProviderKind& kind,
                        DWORD key_spec) {
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return failed(nte_bad_keyset);
    }
    // The shared_ptr takes over the released key together with EVP_PKEY_free, so the key is freed
    // with its last user.
    auto provider =
        std::make_shared<Provider>(Provider{std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free),
                                            std::string(container), &kind, key_spec});
    return providers.add(std::move(provider));
}

// The PKCS #1 v1.5 signature of the DigestInfo of `digest`, least significant byte first.
std::optional<std::vector<BYTE>> sign_digest(EVP_PKEY* key, const EVP_MD* md,
                                             const std::vector<unsigned char>& digest) {
    const openssl::DiscardErrors discard_errors;
    const openssl::PkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    // EVP_PKEY_sign reads `size` as the room available and writes back the bytes used, so it must
    // start at the full key size: 256 for a 2048-bit key.
    std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    std::vector<BYTE> signature(size);
    const bool signed_ok =
        context && EVP_PKEY_sign_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1 &&
        EVP_PKEY_sign(context.get(), signature.data(), &size, digest.data(), digest.size()) == 1;
    if (!signed_ok) {
        return std::nullopt;
    }
    signature.resize(size);
    // OpenSSL writes the most significant byte first, while CryptoAPI callers expect the least
    // significant first.
    std::ranges::reverse(signature);
    return signature;
}

// Serves both CryptSignHash variants. With a null `signature` it only reports the size; otherwise
// it finishes the hash if need be and signs it.
BOOL sign_hash(HCRYPTHASH handle, DWORD key_spec, DWORD flags, BYTE* signature, DWORD* size) {
    const openssl::DiscardErrors discard_errors;
    const auto hash = hashes.find(handle);
    if (!hash || size == nullptr) {
        return failed(e_invalidarg);
    }
    if (flags != 0) {
        return failed(nte_bad_flags);
    }
    const Provider& provider = *hash->provider;
    const Call call = signature == nullptr ? Call::sign_hash_size : Call::sign_hash;
    if (const auto error = injected_failure(call, provider.container, key_spec)) {
        // An injected error of zero stands for the usual code of the call: nte_bad_signature when
        // signing, nte_no_key when asking for the size.
        return failed(*error ? *error : call == Call::sign_hash ? nte_bad_signature : nte_no_key);
    }
    if (key_spec != provider.key_spec) {
        return failed(nte_no_key);
    }
    const auto needed = static_cast<DWORD>(EVP_PKEY_get_size(provider.key.get()));
    // The caller's capacity is saved before `*size` is overwritten, so that even the
    // error_more_data case tells how much is needed: 100 bytes offered for a 2048-bit key fail
    // with `*size` at 256.
    const DWORD available = *size;
    *size = needed;
    // Leaving here keeps the hash open: after a size query, more data can still be added.
    if (signature == nullptr) {
        return TRUE;
    }
    if (available < needed) {
        return failed(error_more_data);
    }
    // A value set through HP_HASHVAL is signed as it is. Otherwise the digest is finalised once
    // and kept, because an OpenSSL context cannot be finalised twice; signing again reuses it.
    if (hash->value.empty()) {
        hash->value.resize(static_cast<std::size_t>(EVP_MD_get_size(hash->md)));
        if (EVP_DigestFinal_ex(hash->context.get(), hash->value.data(), nullptr) != 1) {
            return failed(nte_bad_hash_state);
        }
    }
    const auto result = sign_digest(provider.key.get(), hash->md, hash->value);
    if (!result) {
        return failed(nte_failure);
    }
    std::ranges::copy(*result, signature);
    *size = static_cast<DWORD>(result->size());
    return TRUE;
}

} // namespace

// Opens a provider for a key already in hand, with the provider name, type and key spec taken from
// the settings. Returns 0 on failure, with the last error set.
HCRYPTPROV chancela::standin::open_provider(openssl::PkeyPtr key, std::string_view container,
                                            const KeySettings& settings) {
    const auto kind = provider_kind(settings.provider, settings.provider_type);
    if (!kind) {
        return failed(kind.error());
    }
    return add_provider(std::move(key), container, **kind, settings.key_spec);
}

// Opens an existing key container by name. It accepts no flags, and `*prov` is written only on
// success.
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type,
                          DWORD flags) {
    trace("CryptAcquireContextW");
    if (prov == nullptr || container == nullptr) {
        return failed(nte_bad_keyset);
    }
    if (flags != 0) {
        return failed(nte_bad_flags);
    }
    const std::string name = chancela::wide::to_utf8(container);
    if (const auto error = injected_failure(Call::acquire_context, name, type)) {
        return failed(*error ? *error : nte_bad_keyset);
    }
    // A null provider name becomes an empty one, which selects the default provider of the type.
    const auto kind = provider_kind(provider ? chancela::wide::to_utf8(provider) : "", type);
    if (!kind) {
        return failed(kind.error());
    }
    // The key is looked up in the "MY" store's folder. Its key spec comes from the container's
    // settings, and sign_hash later requires the caller to pass the same one.
    const HCRYPTPROV handle = add_provider(container_key(store_folder("MY"), name), name, **kind,
                                           key_settings(name).key_spec);
    if (handle == 0) {
        return FALSE;
    }
    *prov = handle;
    return TRUE;
}

// Drops only the handle; hashes made from this provider hold their own reference and go on
// working.
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD) {
    trace("CryptReleaseContext");
    return providers.remove(prov) ? TRUE : failed(e_invalidarg);
}

// Keyed hashes are not supported, so `key` must be 0. The new hash starts with an empty value and
// an initialised digest context, ready for CryptHashData or CryptSetHashParam.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash) {
    const openssl::DiscardErrors discard_errors;
    trace("CryptCreateHash");
    const auto provider = providers.find(prov);
    if (!provider || hash == nullptr || key != 0) {
        return failed(e_invalidarg);
    }
    if (flags != 0) {
        return failed(nte_bad_flags);
    }
    if (const auto error = injected_failure(Call::create_hash, provider->container, algorithm)) {
        return failed(*error ? *error : nte_bad_algid);
    }
    const EVP_MD* md = digest_of(algorithm, *provider->kind);
    if (md == nullptr) {
        return failed(nte_bad_algid);
    }
    openssl::MdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        return failed(nte_failure);
    }
    *hash = hashes.add(std::make_shared<Hash>(Hash{provider, md, std::move(context), {}}));
    return TRUE;
}

// May be called repeatedly; each call adds to the same digest. A null `data` is allowed only with
// size 0.
BOOL CryptHashData(HCRYPTHASH handle, const BYTE* data, DWORD size, DWORD flags) {
    trace("CryptHashData");
    const auto hash = hashes.find(handle);
    if (!hash || (data == nullptr && size != 0)) {
        return failed(e_invalidarg);
    }
    if (flags != 0) {
        return failed(nte_bad_flags);
    }
    if (const auto error = injected_failure(Call::hash_data, hash->provider->container)) {
        return failed(*error ? *error : nte_bad_hash);
    }
    // Once a value was set or the hash was signed, the digest is fixed and more data would have no
    // effect on it.
    if (!hash->value.empty()) {
        return failed(nte_bad_hash_state);
    }
    return EVP_DigestUpdate(hash->context.get(), data, size) == 1 ? TRUE : failed(nte_failure);
}

// Only HP_HASHVAL is supported. The given value replaces whatever was hashed so far, and there is
// no size argument: the caller must supply 20 bytes for SHA-1 or 32 for SHA-256.
BOOL CryptSetHashParam(HCRYPTHASH handle, DWORD param, const BYTE* data, DWORD flags) {
    trace("CryptSetHashParam");
    const auto hash = hashes.find(handle);
    if (!hash || data == nullptr) {
        return failed(e_invalidarg);
    }
    if (param != HP_HASHVAL || flags != 0) {
        return failed(nte_bad_flags);
    }
    if (const auto error = injected_failure(Call::set_hash_param, hash->provider->container)) {
        return failed(*error ? *error : nte_bad_hash);
    }
    // As many bytes as the algorithm's hash value has, read from the caller's buffer.
    hash->value.assign(data, data + EVP_MD_get_size(hash->md));
    return TRUE;
}

// The description argument is ignored, so the A and W forms differ only in the name they trace.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD key_spec, LPCSTR, DWORD flags, BYTE* signature,
                    DWORD* size) {
    trace("CryptSignHashA");
    return sign_hash(hash, key_spec, flags, signature, size);
}

BOOL CryptSignHashW(HCRYPTHASH hash, DWORD key_spec, LPCWSTR, DWORD flags, BYTE* signature,
                    DWORD* size) {
    trace("CryptSignHashW");
    return sign_hash(hash, key_spec, flags, signature, size);
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    trace("CryptDestroyHash");
    return hashes.remove(hash) ? TRUE : failed(e_invalidarg);
}
