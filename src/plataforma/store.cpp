// The stand-in's certificate stores and certificate contexts.

#include <cstring>
#include <mutex>

#include "comum/wide.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/standin_state.hpp"
#include "plataforma/store_folder.hpp"

using namespace chancela::standin;

namespace {

// An open store: the file names listed when it was opened and a cursor over them. The position is
// kept here rather than in the contexts handed out; next only grows and stops at names.size().
struct Store {
    std::filesystem::path folder;
    std::mutex mutex;
    std::vector<std::string> names; // guarded by mutex, as next
    std::size_t next = 0;
};

// One certificate as the caller sees it. context points to info, and both point into the byte
// vectors of entry, so the object must stay at one address and its vectors must not be resized
// once new_context has filled it.
struct Certificate {
    CERT_CONTEXT context{};
    CERT_INFO info{};
    Entry entry;
};

// A store handle is the address of its Store, while a certificate is keyed by the address of the
// CERT_CONTEXT inside it, since that is the pointer callers hold and pass back.
HandleTable<Store, Kind::store> stores;
HandleTable<Certificate, Kind::certificate> certificates;

std::uintptr_t handle_of(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// Both CertOpenSystemStore forms end here. The folder is listed once, so files added later do not
// show up through this handle, though the contents are read only during enumeration.
HCERTSTORE open_store(const std::string& name) {
    if (const auto error = injected_failure(Call::open_store, name)) {
        // An injected error of 0 is still a failure: it stands for the usual code, here
        // error_access_denied.
        failed(*error ? *error : error_access_denied);
        return nullptr;
    }
    auto store = std::make_shared<Store>();
    store->folder = store_folder(name);
    auto names = list_entries(store->folder);
    if (!names) {
        failed(names.error());
        return nullptr;
    }
    // No lock is needed yet: the store becomes reachable by other threads only through stores.add.
    store->names = std::move(*names);
    return reinterpret_cast<HCERTSTORE>(stores.add(std::move(store)));
}

PCCERT_CONTEXT new_context(HCERTSTORE handle, Entry entry) {
    auto certificate = std::make_shared<Certificate>();
    // The entry has to be in its final place before the pointers to its vectors are taken below.
    certificate->entry = std::move(entry);
    Entry& e = certificate->entry;
    certificate->info.SerialNumber = {static_cast<DWORD>(e.serial_blob.size()),
                                      e.serial_blob.data()};
    certificate->context = {1, e.encoded.data(), static_cast<DWORD>(e.encoded.size()),
                            &certificate->info, handle};
    // Taken before the move, which leaves certificate null.
    const PCCERT_CONTEXT context = &certificate->context;
    certificates.add(std::move(certificate), handle_of(context));
    return context;
}

// The shared pointer keeps the entry alive for the running call even if another thread frees the
// context meanwhile.
std::shared_ptr<Certificate> find_certificate(PCCERT_CONTEXT context) {
    return context == nullptr ? nullptr : certificates.find(handle_of(context));
}

// The CRYPT_KEY_PROV_INFO with its two texts after it, in one block as the store returns it.
std::vector<BYTE> key_prov_info(const Entry& entry) {
    const KeySettings settings = key_settings(entry.container);
    const std::wstring container = chancela::wide::from_utf8(entry.container);
    const std::wstring provider = chancela::wide::from_utf8(settings.provider);
    // The 2 counts the two terminating nulls: a container of 4 characters and a provider of 10
    // need 16 wchar_t, which is 64 bytes where wchar_t has 4.
    const std::size_t text_bytes = (container.size() + provider.size() + 2) * sizeof(wchar_t);
    std::vector<BYTE> block(sizeof(CRYPT_KEY_PROV_INFO) + text_bytes);
    auto* texts = reinterpret_cast<wchar_t*>(block.data() + sizeof(CRYPT_KEY_PROV_INFO));
    std::memcpy(texts, container.c_str(), (container.size() + 1) * sizeof(wchar_t));
    wchar_t* provider_text = texts + container.size() + 1;
    std::memcpy(provider_text, provider.c_str(), (provider.size() + 1) * sizeof(wchar_t));
    // These pointers lead into block's own storage. They survive returning the vector, but a copy
    // of the bytes needs them set again.
    const CRYPT_KEY_PROV_INFO info{texts, provider_text, settings.provider_type, 0,
                                   0,     nullptr,       settings.key_spec};
    std::memcpy(block.data(), &info, sizeof info);
    return block;
}

} // namespace

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR name) {
    trace("CertOpenSystemStoreA");
    // The comma operator sets the last error first and then yields the null handle.
    return name == nullptr ? (failed(e_invalidarg), nullptr) : open_store(name);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR name) {
    trace("CertOpenSystemStoreW");
    return name == nullptr ? (failed(e_invalidarg), nullptr)
                           : open_store(chancela::wide::to_utf8(name));
}

// Hands out the next loadable certificate and takes back the previous one, so a caller frees a
// context itself only when it stops early.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE handle, PCCERT_CONTEXT previous) {
    trace("CertEnumCertificatesInStore");
    if (previous != nullptr) {
        // Released before the store is checked, so previous is gone even when the store handle is
        // invalid.
        certificates.remove(handle_of(previous));
    }
    const auto store = stores.find(handle_of(handle));
    if (!store) {
        failed(e_invalidarg);
        return nullptr;
    }
    // Held while the file loads, so two threads on one store never get the same name. The shared
    // pointer found above keeps this mutex alive if the store is closed meanwhile.
    const std::lock_guard lock(store->mutex);
    while (store->next < store->names.size()) {
        // next advances before the load, so an entry that does not load is skipped for good. With
        // a.p12 unreadable and b.crt good, the first call returns b.crt and the second reports
        // crypt_e_not_found.
        if (auto entry = load_entry(store->folder, store->names[store->next++])) {
            return new_context(handle, std::move(*entry));
        }
    }
    failed(crypt_e_not_found);
    return nullptr;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
    trace("CertFreeCertificateContext");
    // Null and unknown contexts are ignored, and the call still succeeds.
    if (context != nullptr) {
        certificates.remove(handle_of(context));
    }
    return TRUE;
}

// Closing null succeeds, while closing the same handle twice fails the second time. Contexts from
// the store stay usable, as each owns its entry.
BOOL CertCloseStore(HCERTSTORE handle, DWORD) {
    trace("CertCloseStore");
    return handle == nullptr || stores.remove(handle_of(handle)) ? TRUE : failed(e_invalidarg);
}

// Serves the key-provider property alone, in two steps: a call without data gives the size, a
// second one fills the buffer.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD prop_id, void* data,
                                       DWORD* size) {
    trace("CertGetCertificateContextProperty");
    const auto certificate = find_certificate(context);
    if (!certificate || size == nullptr) {
        return failed(e_invalidarg);
    }
    const Entry& entry = certificate->entry;
    // The two steps count as different calls, so a test can let the size query pass and fail only
    // the read.
    const Call call = data == nullptr ? Call::get_property_size : Call::get_property;
    if (const auto error = injected_failure(call, entry.container, prop_id)) {
        return failed(*error ? *error : crypt_e_not_found);
    }
    if (prop_id != CERT_KEY_PROV_INFO_PROP_ID || !entry.has_key()) {
        return failed(crypt_e_not_found);
    }
    const std::vector<BYTE> block = key_prov_info(entry);
    // Read before the size is overwritten. With a buffer of 50 bytes and a block of 100, the
    // caller gets error_more_data and finds 100 in *size.
    const DWORD available = *size;
    *size = static_cast<DWORD>(block.size());
    if (data == nullptr) {
        return TRUE;
    }
    if (available < block.size()) {
        return failed(error_more_data);
    }
    // The texts' pointers point into the caller's buffer, as in the block the store keeps.
    std::memcpy(data, block.data(), block.size());
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    auto* texts =
        reinterpret_cast<wchar_t*>(static_cast<BYTE*>(data) + sizeof(CRYPT_KEY_PROV_INFO));
    // The copied pointers still refer to the local block, which dies on return. For the container
    // "ana" the provider text starts at texts + 4, past the terminator.
    info->pwszContainerName = texts;
    info->pwszProvName = texts + std::wcslen(texts) + 1;
    return TRUE;
}

// Opens a provider for the certificate's key; *prov, *key_spec and *caller_must_free are written
// only on success.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD, void*,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov, DWORD* key_spec,
                                       BOOL* caller_must_free) {
    trace("CryptAcquireCertificatePrivateKey");
    const auto certificate = find_certificate(context);
    if (!certificate || prov == nullptr) {
        return failed(e_invalidarg);
    }
    const Entry& entry = certificate->entry;
    if (const auto error = injected_failure(Call::acquire_certificate_key, entry.container)) {
        return failed(*error ? *error : nte_bad_keyset);
    }
    // For a .key file this only means that the file was there at load time; it is read by
    // entry_key below.
    if (!entry.has_key()) {
        return failed(crypt_e_no_key_property);
    }
    const KeySettings settings = key_settings(entry.container);
    const HCRYPTPROV handle = open_provider(entry_key(entry), entry.container, settings);
    // No failed() here, which leaves the last error as open_provider left it.
    if (handle == 0) {
        return FALSE;
    }
    *prov = handle;
    // A test can make this differ from the property: with key_spec 1 and reported_key_spec 2, the
    // caller gets 2 here while key_prov_info still says 1.
    if (key_spec != nullptr) {
        *key_spec =
            settings.reported_key_spec != 0 ? settings.reported_key_spec : settings.key_spec;
    }
    // Each successful call opens a provider of its own, so the caller has to release it.
    if (caller_must_free != nullptr) {
        *caller_must_free = TRUE;
    }
    return TRUE;
}
