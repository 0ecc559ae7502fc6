#pragma once

#include <optional>
#include <span>

namespace chancela {

// Handles the command line before the service starts: "--help" prints the usage and
// "--version" the version on standard output (exit status 0); "--sites" lists the sites always
// allowed and "--revoke ORIGIN" forgets one (exit status 1 when it was not there or the file
// cannot be read or written); any other argument prints the usage on standard error (exit
// status 2). Without arguments there is nothing to do: the service starts.
std::optional<int> handle_command_line(std::span<const char* const> arguments);

} // namespace chancela
