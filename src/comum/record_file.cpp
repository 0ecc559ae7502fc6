#include "comum/record_file.hpp"

#include <string>
#include <utility>

#include "comum/own_file.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/paths.hpp"
#include "plataforma/sistema/process.hpp"

namespace chancela {
namespace {

std::string failure(const std::filesystem::path& file, std::string_view reason) {
    return format("Não foi possível gravar em {}: {}", wide::path_text(file), reason);
}

} // namespace

RecordFile::RecordFile(std::filesystem::path file, std::uint64_t limit, unsigned older_files)
    : file_(std::move(file)), limit_(limit), older_files_(older_files) {}

std::filesystem::path RecordFile::older(unsigned n) const {
    std::filesystem::path name = file_.stem();
    name += ".";
    name += std::to_string(n);
    name += file_.extension();
    return file_.parent_path() / name;
}

// Each older file moves one place on, the oldest being replaced; then the file becomes the first.
// A missing older file is passed over.
std::expected<void, std::string> RecordFile::rotate() const {
    for (unsigned n = older_files_; n >= 1; --n) {
        const std::filesystem::path from = n == 1 ? file_ : older(n - 1);
        if (auto renamed = sistema::rename_over(from, older(n)); !renamed) {
            return std::unexpected(failure(older(n), renamed.error()));
        }
    }
    return {};
}

std::expected<void, std::string> RecordFile::append(std::string_view line) {
    // The line and its line feed, after a line feed that goes out only when the file does not
    // end with one.
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes.push_back('\n');
    bytes.append(line).push_back('\n');
    std::string_view out = std::string_view(bytes).substr(1);

    const std::lock_guard lock(mutex_);
    auto handle = sistema::AppendFile::open(file_);
    if (!handle) {
        return std::unexpected(failure(file_, file_fault::text(handle.error())));
    }
    auto size = handle->size();
    if (!size) {
        return std::unexpected(failure(file_, size.error()));
    }
    if (*size > 0 && *size + out.size() > limit_ && older_files_ > 0) {
        handle =
            std::unexpected(sistema::FileProblem{}); // closed now: Windows renames no open file
        if (auto rotated = rotate(); !rotated) {
            return rotated;
        }
        handle = sistema::AppendFile::open(file_);
        if (!handle) {
            return std::unexpected(failure(file_, file_fault::text(handle.error())));
        }
        size = handle->size();
        if (!size) {
            return std::unexpected(failure(file_, size.error()));
        }
    }
    if (*size > 0 && handle->byte_before(*size) != '\n') {
        out = bytes;
    }
    if (auto written = handle->write_at(*size, out); !written) {
        // Whatever part of the line went out is taken back, so that the next line starts a line.
        (void)handle->cut_to(*size);
        return std::unexpected(failure(file_, written.error()));
    }
    return {};
}

namespace {

// A new file beside `file` for its next content, named after it and this process.
std::filesystem::path beside(const std::filesystem::path& file) {
    std::filesystem::path name = file.filename();
    name += format(".{}.novo", sistema::process_id());
    return file.parent_path() / name;
}

} // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& file,
                                              std::string_view content) {
    if (const auto fault = sistema::not_replaceable(file)) {
        return std::unexpected(failure(file, file_fault::text({*fault, {}})));
    }
    const std::filesystem::path next = beside(file);
    auto replaced = sistema::write_new_file(next, content);
    if (replaced) {
        replaced = sistema::rename_over(next, file);
    }
    if (!replaced) {
        std::error_code ignored;
        std::filesystem::remove(next, ignored);
        return std::unexpected(failure(file, replaced.error()));
    }
    return {};
}

std::optional<std::filesystem::path> state_folder() {
    return sistema::state_folder();
}

namespace {

std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return {};
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        if (auto parent = make_folders(folder.parent_path()); !parent) {
            return parent;
        }
    }
    if (auto made = sistema::make_folder(folder); !made) {
        return std::unexpected(
            format("Não foi possível criar a pasta {}: {}", wide::path_text(folder), made.error()));
    }
    return {};
}

} // namespace

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    if (auto made = make_folders(folder); !made) {
        return made;
    }
    auto closed = sistema::close_folder_to_others(folder);
    if (!closed) {
        const sistema::FileProblem& problem = closed.error();
        const std::string reason =
            problem.fault == sistema::FileFault::other_owner ? "ela pertence a outro usuário"
            : problem.fault == sistema::FileFault::not_restricted
                ? format("não foi possível restringi-la ao usuário ({})", problem.reason)
                : problem.reason;
        return std::unexpected(
            format("A pasta {} não foi usada: {}", wide::path_text(folder), reason));
    }
    return {};
}

} // namespace chancela
