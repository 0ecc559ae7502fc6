#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sites the user chose to always allow, kept in a file of the user's state folder:
// {"sempre_permitir": ["https://assinador.exemplo.gov.br:443", ...]}, origins as
// scheme://host:port in the order they were allowed. The file is read anew at each question, so
// that a revocation from the command line, or deleting the file, takes effect at once; it is
// written whole, readable by the user only.
namespace chancela::consent {

// An Origin header's site as the file names it, scheme://host:port with the port always written;
// nothing for a header that names no site ("null", or no origin at all).
std::optional<std::string> site_of(std::string_view origin_header);

// The file's name in the state folder.
inline constexpr std::string_view sites_file_name = "sites_permitidos.json";

class RememberedSites {
public:
    explicit RememberedSites(std::filesystem::path file) : file_(std::move(file)) {}

    // The origins allowed for good; none without the file. The error, a Portuguese text, names a
    // file that cannot be read or is not of this form.
    std::expected<std::vector<std::string>, std::string> list() const;

    // Whether `origin` is allowed for good; a file that cannot be read allows nothing.
    bool contains(std::string_view origin) const;

    // Adds `origin` (nothing changes when it is there).
    std::expected<void, std::string> add(std::string_view origin) const;

    // Takes `origin` out; false when it was not there.
    std::expected<bool, std::string> remove(std::string_view origin) const;

    const std::filesystem::path& path() const { return file_; }

private:
    std::expected<void, std::string> save(const std::vector<std::string>& origins) const;

    std::filesystem::path file_;
};

} // namespace chancela::consent
