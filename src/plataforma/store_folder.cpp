/*
 * Maps certificate stores to folders on disk: a store name becomes a folder under the profile
 * folder, and a file there with a known extension becomes an Entry with its encoded bytes,
 * reversed serial and key. list_entries gives names only and load_entry reads one file later, so a
 * file can vanish in between. PKCS #12 files bring their key along, while other certificate files
 * just note the path of a .key file that entry_key reads on demand. container_key goes the other
 * way, from a container name to its key. Nothing is cached between calls.
 */
#include "plataforma/store_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include "plataforma/standin_state.hpp"

namespace chancela::standin {
namespace {

namespace fs = std::filesystem;

// Extensions are compared in lower case, so entries here must be lower case and keep the dot.
// container_key also tries them in this order.
const std::vector<std::string_view> pkcs12_extensions = {".p12", ".pfx"};
const std::vector<std::string_view> certificate_extensions = {".crt", ".cer", ".pem", ".der"};

std::string lower_extension(const fs::path& file) {
    std::string extension = file.extension().string();
    // Folds ASCII letters only, so the result does not depend on the locale: "ANA.PFX" gives
    // ".pfx".
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return extension;
}

bool is_one_of(const std::string& extension, const std::vector<std::string_view>& list) {
    return std::ranges::find(list, extension) != list.end();
}

std::optional<std::string> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The BIO reads the string's own memory without copying it, so bytes must outlive the BIO.
openssl::BioPtr memory_bio(const std::string& bytes) {
    return openssl::BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// One DER element: its tag, its content octets and what follows it.
struct Element {
    BYTE tag = 0;
    // Both spans are views into the buffer being read and are valid only as long as it is.
    std::span<const BYTE> content;
    std::span<const BYTE> rest;
};

// Reads one tag and length and checks that the content fits. The tag is taken as a single byte,
// and nothing is returned for truncated input.
std::optional<Element> read_element(std::span<const BYTE> der) {
    if (der.size() < 2) {
        return std::nullopt;
    }
    std::size_t length = der[1];
    std::size_t header = 2;
    if (length & 0x80) {
        // Long form: the low 7 bits count the length octets that follow. The bytes 30 82 01 0A
        // give 2 octets, a length of 0x010A = 266 and a header of 4. A count of 0 is the
        // indefinite form, which DER does not allow.
        const std::size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || der.size() < 2 + octets) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < octets; ++i) {
            length = (length << 8) | der[2 + i];
        }
        header += octets;
    }
    // The subtraction cannot wrap, as the checks above make sure that the whole header is present.
    if (der.size() - header < length) {
        return std::nullopt;
    }
    return Element{der[0], der.subspan(header, length), der.subspan(header + length)};
}

// The serial's content octets, least significant first, as the store keeps them: read from the
// encoding (Certificate, tbsCertificate, optional [0] version, serialNumber) without decoding
// the whole certificate. Empty when the bytes do not have that shape.
std::vector<BYTE> serial_blob(std::span<const BYTE> encoded) {
    const auto certificate = read_element(encoded);
    // Each step enters the content of the element before, and an empty optional carries a failure
    // through to the final check.
    const auto tbs =
        certificate && certificate->tag == 0x30 ? read_element(certificate->content) : std::nullopt;
    auto field = tbs && tbs->tag == 0x30 ? read_element(tbs->content) : std::nullopt;
    // Version 1 certificates leave this field out, in which case the first field already is the
    // serial.
    if (field && field->tag == 0xA0) {
        field = read_element(field->rest);
    }
    if (!field || field->tag != 0x02) {
        return {};
    }
    // A serial encoded as 02 02 01 F4 gives F4 01. A leading zero octet that keeps the number
    // positive stays, as the last byte.
    return {field->content.rbegin(), field->content.rend()};
}

std::vector<BYTE> encoded_of(X509* certificate) {
    const openssl::DiscardErrors discard_errors;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself; owned frees it after the bytes are
    // copied into the result.
    const int size = i2d_X509(certificate, &der);
    const openssl::Owned<unsigned char> owned(der);
    if (size <= 0) {
        return {};
    }
    return {der, der + size};
}

// The DER bytes of a PEM certificate, or the bytes as they are (DER, or bytes that are no
// certificate).
std::vector<BYTE> certificate_bytes(const std::string& bytes) {
    const openssl::DiscardErrors discard_errors;
    // Only text with a PEM header goes through the PEM reader, which passes over blocks of other
    // types, such as a key placed before the certificate. If it finds no certificate, the bytes
    // are returned unchanged.
    if (bytes.find("-----BEGIN") != std::string::npos) {
        const openssl::BioPtr bio = memory_bio(bytes);
        unsigned char* der = nullptr;
        long size = 0;
        if (PEM_bytes_read_bio(&der, &size, nullptr, PEM_STRING_X509, bio.get(), nullptr,
                               nullptr) == 1) {
            const openssl::Owned<unsigned char> owned(der);
            return {der, der + size};
        }
    }
    return {bytes.begin(), bytes.end()};
}

std::optional<Entry> load_pkcs12(const std::string& bytes, Entry entry) {
    const openssl::DiscardErrors discard_errors;
    const openssl::BioPtr bio = memory_bio(bytes);
    PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    const bool parsed = p12 != nullptr && PKCS12_parse(p12, "", &key, &certificate, nullptr) == 1;
    PKCS12_free(p12);
    // Key and certificate get their owners before the check, so the early return frees whatever
    // was parsed. A file with a certificate but no key still loads, with entry.key null.
    entry.key.reset(key);
    const openssl::X509Ptr owned(certificate);
    if (!parsed || !certificate) {
        return std::nullopt;
    }
    entry.encoded = encoded_of(certificate);
    return entry;
}

openssl::PkeyPtr read_key_file(const fs::path& file) {
    const openssl::DiscardErrors discard_errors;
    const auto bytes = read_bytes(file);
    if (!bytes) {
        return nullptr;
    }
    const openssl::BioPtr bio = memory_bio(*bytes);
    openssl::PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    return key;
}

// Expects errno values, as the filesystem calls report them on POSIX systems; EMFILE, for
// instance, ends up as error_open_failed.
DWORD windows_error(const std::error_code& error) {
    switch (error.value()) {
    case EACCES:
    case EPERM:
        return error_access_denied;
    case ENOTDIR:
        return error_directory;
    default:
        return error_open_failed;
    }
}

} // namespace

// A variable that is set but empty counts as unset. CHANCELA_STORE_DIR is used as it is, while the
// other two get "chancela" appended.
fs::path profile_folder() {
    if (const char* dir = std::getenv("CHANCELA_STORE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    fs::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        data = fs::path(home) / ".local" / "share";
    } else {
        return {};
    }
    return data / "chancela";
}

fs::path store_folder(std::string_view name) {
    const fs::path profile = profile_folder();
    // An empty profile stays empty; joining it with the name would give a path relative to the
    // working directory.
    return profile.empty() ? profile : profile / name;
}

std::expected<std::vector<std::string>, DWORD> list_entries(const fs::path& folder) {
    std::error_code error;
    if (folder.empty() || !fs::exists(folder, error)) {
        return std::vector<std::string>{};
    }
    fs::directory_iterator it(folder, error);
    if (error) {
        return std::unexpected(windows_error(error));
    }
    std::vector<std::string> names;
    // A failed increment sets error and turns the iterator into the end, which leaves the loop.
    // is_regular_file shares the variable, but the next increment overwrites it, so one odd file
    // does not fail the listing.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const std::string extension = lower_extension(it->path());
        if (it->is_regular_file(error) && (is_one_of(extension, pkcs12_extensions) ||
                                           is_one_of(extension, certificate_extensions))) {
            names.push_back(it->path().filename().string());
        }
    }
    if (error) {
        return std::unexpected(windows_error(error));
    }
    // Directory order is unspecified; sorting makes enumeration repeatable.
    std::ranges::sort(names);
    return names;
}

std::optional<Entry> load_entry(const fs::path& folder, const std::string& file_name) {
    const fs::path file = folder / file_name;
    const auto bytes = read_bytes(file);
    if (!bytes) {
        return std::nullopt;
    }
    Entry entry;
    // The stem links everything: ana.crt has the container "ana" and looks for ana.key.
    entry.container = file.stem().string();
    if (is_one_of(lower_extension(file), pkcs12_extensions)) {
        // The container travels in with entry and comes back in the result, joined by the key and
        // the encoding.
        auto loaded = load_pkcs12(*bytes, std::move(entry));
        if (loaded) {
            loaded->serial_blob = serial_blob(loaded->encoded);
        }
        return loaded;
    }
    // Bytes that are no certificate still make an entry, normally with an empty serial.
    entry.encoded = certificate_bytes(*bytes);
    entry.serial_blob = serial_blob(entry.encoded);
    std::error_code error;
    if (const fs::path key = folder / (entry.container + ".key"); fs::is_regular_file(key, error)) {
        entry.key_file = key;
    }
    return entry;
}

openssl::PkeyPtr entry_key(const Entry& entry) {
    if (entry.key) {
        // The entry keeps its own reference, so the returned pointer needs one more; without it
        // the key would be freed twice.
        EVP_PKEY_up_ref(entry.key.get());
        return openssl::PkeyPtr(entry.key.get());
    }
    return entry.key_file.empty() ? nullptr : read_key_file(entry.key_file);
}

openssl::PkeyPtr container_key(const fs::path& folder, std::string_view container) {
    const std::string stem(container);
    // The name must stay a single file name inside folder, so separators and dot names are
    // refused. The explicit length 3 is needed to include the null character in the set.
    if (stem.empty() || stem == "." || stem == ".." ||
        stem.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
        return nullptr;
    }
    for (const std::string_view extension : pkcs12_extensions) {
        const std::string name = stem + std::string(extension);
        std::error_code error;
        if (!fs::is_regular_file(folder / name, error)) {
            continue;
        }
        // A PKCS #12 file that does not open or holds no key does not end the search: the next
        // extension is tried, then the .key file.
        if (auto entry = load_entry(folder, name); entry && entry->key) {
            return std::move(entry->key);
        }
    }
    return read_key_file(folder / (stem + ".key"));
}

} // namespace chancela::standin
