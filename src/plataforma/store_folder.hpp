#pragma once

// The stand-in's certificate stores: one folder per store name, one entry per certificate file.
// Internal to src/plataforma.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/openssl.hpp"
#include "plataforma/win_types.hpp"

namespace chancela::standin {

struct Entry {
    std::string container; // the file stem, which names the key container
    std::vector<BYTE> encoded;
    std::vector<BYTE> serial_blob;  // DER content octets of the serial, least significant first
    std::filesystem::path key_file; // NAME.key beside a certificate file, when present
    openssl::PkeyPtr key;           // the key of a PKCS #12 file

    bool has_key() const { return key != nullptr || !key_file.empty(); }
};

// The stand-in's folder of the user's profile: $CHANCELA_STORE_DIR, or
// ${XDG_DATA_HOME:-~/.local/share}/chancela; empty without either variable or HOME.
std::filesystem::path profile_folder();

// profile_folder()/NAME.
std::filesystem::path store_folder(std::string_view name);

// The certificate files of a store folder in byte order of their names. A missing folder is an
// empty store; a folder that cannot be read gives the Windows error code.
std::expected<std::vector<std::string>, DWORD> list_entries(const std::filesystem::path& folder);

// One certificate file; nothing when it vanished or is a PKCS #12 file that does not open.
std::optional<Entry> load_entry(const std::filesystem::path& folder, const std::string& file_name);

// The private key of an entry, or of a container named by its stem; null when there is none
// or it does not read.
openssl::PkeyPtr entry_key(const Entry& entry);
openssl::PkeyPtr container_key(const std::filesystem::path& folder, std::string_view container);

} // namespace chancela::standin
