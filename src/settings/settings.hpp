#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "comum/secret.hpp"
#include "settings/origin.hpp"

// The per-user config.json, read once under its permission rules and parsed once in memory that
// is wiped afterwards, since it holds the PIN. Each of its settings goes to its one user: the PIN
// to the token layer's PIN setting, "modulos_pkcs11" to module discovery, "origens_permitidas" to
// the service's cross-origin check, "servidor_de_carimbo_de_tempo" and "raizes_carimbo_de_tempo"
// to PDF signing, "janela_de_consentimento" to the consent window, "limite_pdf_mb" to the
// PDF route's body limit.
namespace chancela::settings {

// What the file says of the PIN: its "pin_token" text (without it, "pin_token_dpapi": Base64 of
// the PIN protected with DPAPI for the current user, unprotected here: the system's DPAPI on
// Windows, the stand-in's elsewhere); nothing when
// there is no file or no such key; or the Portuguese text of why the file gives none (refused,
// unreadable, no JSON object, a value of the wrong kind, a protected PIN that does not unprotect).
using FilePin = std::expected<std::optional<SecretText>, std::string>;

// "servidor_de_carimbo_de_tempo": the time-stamp authority the user chose, an http or https URL
// with a host and no user information; nothing when there is no file or no such key; or the
// Portuguese text of why the file gives none.
using TimeStampServer = std::expected<std::optional<boost::urls::url>, std::string>;

// "raizes_carimbo_de_tempo": the certificates (DER, in the file's order) of the PEM file it names
// (a path relative to config.json's folder, or absolute), the roots the time-stamp authority's
// certificate must chain to; none when there is no config file or no such key; or the
// Portuguese text of why the setting gives none (not a text, a file that cannot be read, that
// others may change, or that holds no certificate), in which case no time stamp is taken.
using TimeStampRoots = std::expected<std::vector<std::vector<std::uint8_t>>, std::string>;

// "janela_de_consentimento": whether pages are asked about in the consent window (true, the
// default) or decided without it (false, for managed machines that rely on
// "origens_permitidas"); the Portuguese text of why a value that is no boolean was not taken, in
// which case the window stays on.
using ConsentWindow = std::expected<bool, std::string>;

// "limite_pdf_mb": the largest PDF, in MiB, that POST /sign_pdf takes as the request body itself
// (a whole number from 1 to largest_pdf_limit_mb; default_pdf_limit_mb without the key); the
// Portuguese text of why a value was not taken, in which case the default holds.
using PdfLimit = std::expected<std::uint32_t, std::string>;
inline constexpr std::uint32_t default_pdf_limit_mb = 100;
inline constexpr std::uint32_t largest_pdf_limit_mb = 1024;

struct Settings {
    FilePin pin = std::nullopt;
    // "modulos_pkcs11": its non-empty texts, in order. Nothing when the file is missing, refused,
    // unreadable or no JSON object, when the value is not an array; entries that are not texts
    // are passed over.
    std::vector<std::filesystem::path> modules;
    // "origens_permitidas". Absent without the file or the key. Invalid, with the reason, when the
    // key is not an array of texts or one of them is no origin (origin::parse_entry), and also
    // when the file exists but cannot be read, is refused or is no JSON object: whether it holds
    // a list is then unknown, and a list the user meant to be in force must not silently lapse.
    origin::AllowList origins;
    TimeStampServer time_stamp_server = std::nullopt;
    TimeStampRoots time_stamp_roots;
    ConsentWindow consent_window = true;
    PdfLimit pdf_limit_mb = default_pdf_limit_mb;
};

// The per-user configuration file: %APPDATA%\chancela\config.json on Windows,
// ${XDG_CONFIG_HOME:-~/.config}/chancela/config.json elsewhere; nothing without a home.
std::optional<std::filesystem::path> user_config_path();

// Reads `config_file` (nothing: no file). On POSIX a file that group or others may read is
// refused, and so is one they may write (it chooses the PIN offered to the token and the
// libraries the service loads), each with its own text.
Settings read_settings(const std::optional<std::filesystem::path>& config_file);

// The process's settings: read_settings(user_config_path()) at the first call of any of these,
// once; safe from any thread.
//
// take_user_pin hands the PIN over to the one that keeps it for the process (token's
// copy_pin_token), so that no second long-lived copy stays here: a later call finds nothing.
FilePin take_user_pin();
const std::vector<std::filesystem::path>& user_modules();
const origin::AllowList& user_origins();
const TimeStampServer& user_time_stamp_server();
const TimeStampRoots& user_time_stamp_roots();
const ConsentWindow& user_consent_window();
const PdfLimit& user_pdf_limit_mb();

} // namespace chancela::settings
