#pragma once

// The CryptoAPI calls of the certificate store back ends (crypt32, advapi32) and of the PIN kept
// with DPAPI. On Windows they come from the system headers; elsewhere from our stand-in, where
// the "MY" store is a folder, the providers sign with OpenSSL, and DPAPI seals data with a key of
// the user's stand-in profile (dpapi.cpp).

#include "plataforma/win_types.hpp"

#ifdef _WIN32
#include <wincrypt.h>
#else

using HCERTSTORE = void*;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};

// Only the field the back ends read.
struct CERT_INFO {
    CRYPT_INTEGER_BLOB SerialNumber; // DER content octets, least significant first
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    void* rgProvParam;
    DWORD dwKeySpec;
};

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY prov, LPCSTR name);
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY prov, LPCWSTR name);
// Releases `previous` (when not null) and returns the next certificate, or null at the end.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data,
                                       DWORD* size);

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov, DWORD* key_spec,
                                       BOOL* caller_must_free);
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algorithm, HCRYPTKEY key, DWORD flags,
                     HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
// The PKCS #1 v1.5 signature of the hash's DigestInfo, least significant byte first. A null
// `signature` asks for the size only.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD key_spec, LPCSTR description, DWORD flags,
                    BYTE* signature, DWORD* size);
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD key_spec, LPCWSTR description, DWORD flags,
                    BYTE* signature, DWORD* size);
BOOL CryptDestroyHash(HCRYPTHASH hash);

using DATA_BLOB = CRYPT_INTEGER_BLOB;
struct CRYPTPROTECT_PROMPTSTRUCT;
inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// `in` sealed for the current user (the stand-in's profile folder): `out` receives memory to
// release with LocalFree. `description` is not kept; `entropy`, when given, must be given again
// to unseal. No prompt; the only flag is CRYPTPROTECT_UI_FORBIDDEN.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
// Unseals what CryptProtectData made for the current user, into memory to release with
// LocalFree. A changed blob, or one sealed for another profile, fails. `description` must be
// null.
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

#endif
