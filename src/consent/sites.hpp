#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The sites the user chose to always allow, kept in a file of the user's state folder:
// {"sempre_permitir": ["https://assinador.exemplo.gov.br:443", ...]}, origins as
// scheme://host:port in the order they were allowed. The file is taken only as the user's own
// (comum/own_file.hpp: a regular file no one else may change, no link, at most
// sites_file_limit bytes); one that is not allows nothing. It is looked at before each question
// and read again whenever its identity changed (comum's FileIdentity), so that a revocation from
// the command line, or deleting the file, takes effect at once while an unchanged file costs no
// read. It is written whole, readable by the user only, never through a link or over anything
// but a regular file.
namespace chancela::consent {

// An Origin header's site as the file names it, scheme://host:port with the port always written;
// nothing for a header that names no site ("null", or no origin at all).
std::optional<std::string> site_of(std::string_view origin_header);

// The file's name in the state folder.
inline constexpr std::string_view sites_file_name = "sites_permitidos.json";

// The largest file taken: some 30,000 sites, far more than a person allows one window at a time.
inline constexpr std::uint64_t sites_file_limit = 1024 * 1024;

class RememberedSites {
public:
    explicit RememberedSites(std::filesystem::path file);

    // The origins allowed for good; none without the file. The error, a Portuguese text, names a
    // file that is not taken, cannot be read or is not of this form.
    std::expected<std::vector<std::string>, std::string> list() const;

    // Whether `origin` is allowed for good. A file that is not taken, cannot be read or is not of
    // this form allows nothing, and why is said on standard error (and so in the log) once, until
    // the reason changes.
    bool contains(std::string_view origin) const;

    // Adds `origin` (nothing changes when it is there).
    std::expected<void, std::string> add(std::string_view origin) const;

    // Takes `origin` out; false when it was not there.
    std::expected<bool, std::string> remove(std::string_view origin) const;

    const std::filesystem::path& path() const { return file_; }

private:
    struct Cache;

    std::expected<void, std::string> save(const std::vector<std::string>& origins) const;

    std::filesystem::path file_;
    // The last list read and the identity of the file it came from; shared by copies.
    std::shared_ptr<Cache> cache_;
};

} // namespace chancela::consent
