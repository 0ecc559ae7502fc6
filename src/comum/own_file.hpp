#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/sistema/files.hpp"

// A small file of the user's state that the service reads and trusts (the sites always allowed):
// taken only when it is a regular file of the user's that no one else may change, reached without
// following a link, and no larger than its reader allows. Opening never blocks, whatever was put
// in the file's place (a FIFO, a device), and the checks hold for the file opened, not for a name
// that may since have changed.
namespace chancela {

// Where a file's content stands (sistema/files.hpp).
using sistema::FileIdentity;

struct OwnFileContent {
    FileIdentity identity;
    std::string bytes;
};

// `file`'s identity, looked at without opening it: nothing when there is no file. The error, a
// Portuguese text naming the file, says why the file is not taken (a link, no regular file,
// another user's, one that group or others may change, more than `limit` bytes).
std::expected<std::optional<FileIdentity>, std::string>
look_at_own_file(const std::filesystem::path& file, std::uint64_t limit);

// `file`'s content and identity, under the same rules checked on the opened file: nothing when
// there is no file. The error is a Portuguese text naming the file.
std::expected<std::optional<OwnFileContent>, std::string>
read_own_file(const std::filesystem::path& file, std::uint64_t limit);

// The reasons a file of the user's state is refused, shared by its readers and writers.
namespace file_fault {
inline constexpr std::string_view not_regular = "não é um arquivo comum";
inline constexpr std::string_view linked = "é um link simbólico";
inline constexpr std::string_view other_owner = "o arquivo pertence a outro usuário";
inline constexpr std::string_view several_names = "o arquivo tem mais de um nome (link físico)";
inline constexpr std::string_view writable_by_others =
    "pode ser alterado por outros usuários; restrinja suas permissões (chmod 600)";

// The text of the system layer's `fault`; for a system error, its reason.
std::string text(const sistema::FileProblem& problem);
} // namespace file_fault

} // namespace chancela
