// import_identity FILE.p12 CONTAINER {full|aes}
//
// Test tool: imports the certificate and key of a PKCS#12 file (without password) into the
// current user's "MY" store, with the key in a container of its own named CONTAINER, held by the
// Microsoft Enhanced provider (full: PROV_RSA_FULL) or the AES provider (aes: PROV_RSA_AES), as
// AT_KEYEXCHANGE. PFXImportCertStore alone is not enough on every system: it may put every key in
// one container under a key spec the providers then refuse, so the key is moved to a container
// named by the caller and the certificate's key-provider property points there.
// Exit status 0 on success; 1 with a line on standard error naming the failing call otherwise.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "comum/owner.hpp"

namespace {

BOOL close_store(HCERTSTORE store) {
    return CertCloseStore(store, 0);
}
using Store = chancela::Owner<void, close_store>;
using Context = chancela::Owner<const CERT_CONTEXT, CertFreeCertificateContext>;

class Provider {
public:
    Provider() = default;
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    ~Provider() {
        if (handle_ != 0 && owned_) {
            CryptReleaseContext(handle_, 0);
        }
    }
    HCRYPTPROV* out() { return &handle_; }
    HCRYPTPROV get() const { return handle_; }
    void set_owned(bool owned) { owned_ = owned; }

private:
    HCRYPTPROV handle_ = 0;
    bool owned_ = true;
};

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle_ != 0) {
            CryptDestroyKey(handle_);
        }
    }
    HCRYPTKEY* out() { return &handle_; }
    HCRYPTKEY get() const { return handle_; }

private:
    HCRYPTKEY handle_ = 0;
};

// Reports the failing call with the thread's last error; returns the exit status 1.
int fail(const char* call) {
    std::fprintf(stderr, "import_identity: %s failed (0x%08lX)\n", call, GetLastError());
    return 1;
}

bool failed(const char* call) {
    fail(call);
    return false;
}

std::wstring widen(const char* text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

// The private key of the certificate's current container, as a PRIVATEKEYBLOB.
bool export_key(PCCERT_CONTEXT certificate, std::vector<BYTE>& blob) {
    Provider provider;
    DWORD key_spec = 0;
    BOOL caller_frees = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate, 0, nullptr, provider.out(), &key_spec,
                                           &caller_frees)) {
        return failed("CryptAcquireCertificatePrivateKey");
    }
    provider.set_owned(caller_frees != FALSE);
    // The key spec reported may be neither of the two a container holds: try the reported one,
    // then both.
    Key key;
    if (!CryptGetUserKey(provider.get(), key_spec, key.out()) &&
        !CryptGetUserKey(provider.get(), AT_KEYEXCHANGE, key.out()) &&
        !CryptGetUserKey(provider.get(), AT_SIGNATURE, key.out())) {
        return failed("CryptGetUserKey");
    }
    DWORD size = 0;
    if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, nullptr, &size)) {
        return failed("CryptExportKey");
    }
    blob.resize(size);
    if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) {
        return failed("CryptExportKey");
    }
    blob.resize(size);
    // An exchange key whatever it was before: the key spec the certificate will name.
    reinterpret_cast<BLOBHEADER*>(blob.data())->aiKeyAlg = CALG_RSA_KEYX;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: import_identity FILE.p12 CONTAINER {full|aes}\n");
        return 2;
    }
    const bool aes = std::string(argv[3]) == "aes";
    const wchar_t* provider_name = aes ? MS_ENH_RSA_AES_PROV_W : MS_ENHANCED_PROV_W;
    const DWORD provider_type = aes ? PROV_RSA_AES : PROV_RSA_FULL;
    std::wstring container = widen(argv[2]);

    std::ifstream file(argv[1], std::ios::binary);
    std::vector<BYTE> pfx((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (pfx.empty()) {
        std::fprintf(stderr, "import_identity: cannot read %s\n", argv[1]);
        return 1;
    }
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), pfx.data()};
    Store imported(PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET | CRYPT_EXPORTABLE));
    if (!imported) {
        return fail("PFXImportCertStore");
    }

    Context certificate(CertFindCertificateInStore(imported.get(), X509_ASN_ENCODING, 0,
                                                   CERT_FIND_ANY, nullptr, nullptr));
    if (!certificate) {
        return fail("CertFindCertificateInStore");
    }
    std::vector<BYTE> key_blob;
    if (!export_key(certificate.get(), key_blob)) {
        return 1;
    }

    // A fresh container of the caller's name holds the key.
    HCRYPTPROV ignored = 0;
    CryptAcquireContextW(&ignored, container.c_str(), provider_name, provider_type,
                         CRYPT_DELETEKEYSET);
    Provider provider;
    if (!CryptAcquireContextW(provider.out(), container.c_str(), provider_name, provider_type,
                              CRYPT_NEWKEYSET)) {
        return fail("CryptAcquireContextW");
    }
    Key key;
    if (!CryptImportKey(provider.get(), key_blob.data(), static_cast<DWORD>(key_blob.size()), 0,
                        CRYPT_EXPORTABLE, key.out())) {
        return fail("CryptImportKey");
    }
    SecureZeroMemory(key_blob.data(), key_blob.size());

    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container.data();
    info.pwszProvName = const_cast<wchar_t*>(provider_name);
    info.dwProvType = provider_type;
    info.dwKeySpec = AT_KEYEXCHANGE;
    if (!CertSetCertificateContextProperty(certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0,
                                           &info)) {
        return fail("CertSetCertificateContextProperty");
    }

    Store personal(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
    if (!personal) {
        return fail("CertOpenStore");
    }
    if (!CertAddCertificateContextToStore(personal.get(), certificate.get(),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        return fail("CertAddCertificateContextToStore");
    }
    if (!CertControlStore(personal.get(), 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        return fail("CertControlStore");
    }
    return 0;
}
