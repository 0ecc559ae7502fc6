// The per-user config.json: the input is the file's content, read through read_settings from a
// file of mode 0600, its PIN through the token layer's read_pin_token. What they make of it is
// compared with what a plain Boost.JSON parse of the same bytes says:
//  - the PIN is the "pin_token" text of a JSON object; a missing setting, a text that is not a
//    JSON object and a "pin_token" that is not a text are each refused with their own fixed
//    Portuguese message;
//  - the modules are the non-empty texts of the "modulos_pkcs11" array, in order, and nothing
//    when there is no such array.
// The file is made once per process in memory (memfd_create, mode 0600) and named through
// /proc/self/fd: nothing is left on disk, and rewriting it costs no file system work.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "assinatura/token/pin_token.hpp"
#include "check.hpp"
#include "settings/settings.hpp"
#include "text.hpp"

namespace {

using chancela::fuzz::printable;

constexpr std::string_view missing_setting =
    "PIN do token não configurado: defina a variável de ambiente CHANCELA_PIN_TOKEN ou "
    "\"pin_token\" no arquivo config.json do usuário.";
constexpr std::string_view invalid_file =
    "Configuração inválida: o arquivo config.json do usuário deve ser um objeto JSON com "
    "\"pin_token\" em texto.";

struct ConfigFile {
    int fd = -1;
    std::filesystem::path path;
};

const ConfigFile& config_file() {
    static const ConfigFile file = [] {
        const int fd = ::memfd_create("config.json", MFD_CLOEXEC);
        FUZZ_CHECK(fd >= 0, "memfd_create failed: " + std::to_string(errno));
        FUZZ_CHECK(::fchmod(fd, 0600) == 0, "fchmod failed: " + std::to_string(errno));
        return ConfigFile{fd, "/proc/self/fd/" + std::to_string(fd)};
    }();
    return file;
}

void write_config(std::string_view content) {
    const ConfigFile& file = config_file();
    FUZZ_CHECK(::ftruncate(file.fd, 0) == 0, "ftruncate failed: " + std::to_string(errno));
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::pwrite(file.fd, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        FUZZ_CHECK(n > 0, "pwrite failed: " + std::to_string(errno));
        written += static_cast<std::size_t>(n);
    }
}

// What the file should give, from a parse of its own.
struct Expected {
    std::optional<std::string> pin;
    std::string error;
    std::vector<std::string> modules;
};

Expected expected_of(std::string_view content) {
    Expected expected;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(content, ec);
    if (ec || !value.is_object()) {
        expected.error = invalid_file;
        return expected;
    }
    const boost::json::object& object = value.get_object();
    if (const boost::json::value* pin = object.if_contains("pin_token"); pin == nullptr) {
        expected.error = missing_setting;
    } else if (!pin->is_string()) {
        expected.error = invalid_file;
    } else {
        expected.pin = std::string(pin->get_string());
    }
    if (const boost::json::value* list = object.if_contains("modulos_pkcs11");
        list != nullptr && list->is_array()) {
        for (const boost::json::value& entry : list->get_array()) {
            if (entry.is_string() && !entry.get_string().empty()) {
                expected.modules.emplace_back(entry.get_string());
            }
        }
    }
    return expected;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace settings = chancela::settings;
    namespace token = chancela::token;
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    write_config(content);
    const std::optional<std::filesystem::path> path = config_file().path;
    const Expected expected = expected_of(content);
    const std::string shown = " (file \"" + printable(content, 200) + "\")";

    settings::Settings read = settings::read_settings(path);
    const auto pin = token::read_pin_token(std::nullopt, std::move(read.pin));
    if (expected.pin) {
        FUZZ_CHECK(pin.has_value(), "PIN refused: " + (pin ? "" : pin.error()) + shown);
        FUZZ_CHECK(pin->text() == *expected.pin, "PIN \"" + printable(pin->text()) +
                                                     "\", expected \"" + printable(*expected.pin) +
                                                     "\"" + shown);
    } else {
        FUZZ_CHECK(!pin.has_value(), "a PIN \"" + (pin ? printable(pin->text()) : "") +
                                         "\" from a file without one" + shown);
        FUZZ_CHECK(pin.error() == expected.error,
                   "refusal \"" + pin.error() + "\", expected \"" + expected.error + "\"" + shown);
    }

    // The environment's value wins over whatever the file holds.
    const auto variable =
        token::read_pin_token(std::string_view("1234"), settings::read_settings(path).pin);
    FUZZ_CHECK(variable && variable->text() == "1234", "the variable's PIN was not taken");

    const std::vector<std::filesystem::path>& modules = read.modules;
    FUZZ_CHECK(modules.size() == expected.modules.size(),
               std::to_string(modules.size()) + " modules, expected " +
                   std::to_string(expected.modules.size()) + shown);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::u8string text = modules[i].u8string();
        const std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
        FUZZ_CHECK(bytes == expected.modules[i], "module " + std::to_string(i) + " \"" +
                                                     printable(bytes) + "\", expected \"" +
                                                     printable(expected.modules[i]) + "\"" + shown);
    }
    return 0;
}
