#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace chancela::sistema {

// The user's folder of the service's settings: %APPDATA%\chancela on Windows,
// ${XDG_CONFIG_HOME:-~/.config}/chancela elsewhere; nothing without either variable.
std::optional<std::filesystem::path> config_folder();

// The user's folder of the service's state (activity record, log, sites): %LOCALAPPDATA%\chancela
// on Windows, ${XDG_STATE_HOME:-~/.local/state}/chancela elsewhere; nothing without either
// variable.
std::optional<std::filesystem::path> state_folder();

// Where the usual vendors' PKCS#11 modules are installed on this system, in the order they are
// probed.
std::vector<std::filesystem::path> vendor_pkcs11_modules();

// How the command line's help names these places on this system: whole lines, each ending with
// a line feed.
struct PlaceNotes {
    std::string_view settings;    // the settings file, and the keys that hold the PIN
    std::string_view state;       // the activity record and the log
    std::string_view environment; // variables of this system only, before CHANCELA_PIN_TOKEN
    std::string_view state_needs; // the variables the state folder is found by
};
const PlaceNotes& place_notes();

} // namespace chancela::sistema
