#include "comum/own_file.hpp"

#include <algorithm>

#include "comum/text.hpp"
#include "comum/wide.hpp"

namespace chancela {
namespace {

std::string refused(const std::filesystem::path& file, std::string_view reason) {
    return format("O arquivo {} não foi usado: {}", wide::path_text(file), reason);
}

std::string unreadable(const std::filesystem::path& file, std::string_view reason) {
    return format("Não foi possível ler {}: {}", wide::path_text(file), reason);
}

std::string too_large(std::uint64_t limit) {
    return format("tem mais de {} bytes", limit);
}

// The caller's text for a file the system layer did not take.
std::string not_taken(const std::filesystem::path& file, const sistema::FileProblem& problem) {
    return problem.fault == sistema::FileFault::system_error
               ? unreadable(file, problem.reason)
               : refused(file, file_fault::text(problem));
}

} // namespace

std::string file_fault::text(const sistema::FileProblem& problem) {
    switch (problem.fault) {
    case sistema::FileFault::linked:
        return std::string(linked);
    case sistema::FileFault::not_regular:
        return std::string(not_regular);
    case sistema::FileFault::other_owner:
        return std::string(other_owner);
    case sistema::FileFault::several_names:
        return std::string(several_names);
    case sistema::FileFault::writable_by_others:
        return std::string(writable_by_others);
    case sistema::FileFault::system_error:
    case sistema::FileFault::readable_by_others:
    case sistema::FileFault::not_restricted:
        break;
    }
    return problem.reason;
}

std::expected<std::optional<FileIdentity>, std::string>
look_at_own_file(const std::filesystem::path& file, std::uint64_t limit) {
    auto identity = sistema::look_at_own_file(file);
    if (!identity) {
        return std::unexpected(not_taken(file, identity.error()));
    }
    if (*identity && (*identity)->size > limit) {
        return std::unexpected(refused(file, too_large(limit)));
    }
    return *identity;
}

std::expected<std::optional<OwnFileContent>, std::string>
read_own_file(const std::filesystem::path& file, std::uint64_t limit) {
    auto open = sistema::open_own_file(file);
    if (!open) {
        return std::unexpected(not_taken(file, open.error()));
    }
    if (!*open) {
        return std::nullopt;
    }
    const sistema::OwnFile& opened = **open;
    OwnFileContent content{opened.identity(), {}};
    if (content.identity.size > limit) {
        return std::unexpected(refused(file, too_large(limit)));
    }
    // To the end, which may lie past the size seen when the file was opened: a file that grew
    // beyond the limit meanwhile is refused as well.
    content.bytes.resize(static_cast<std::size_t>(std::min(content.identity.size, limit)) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == content.bytes.size()) {
            if (got > limit) {
                return std::unexpected(refused(file, too_large(limit)));
            }
            content.bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(got * 2, limit + 1)));
        }
        const auto read = opened.read(content.bytes.data() + got, content.bytes.size() - got);
        if (!read) {
            return std::unexpected(unreadable(file, read.error()));
        }
        if (*read == 0) {
            break;
        }
        got += *read;
    }
    content.bytes.resize(got);
    return content;
}

} // namespace chancela
