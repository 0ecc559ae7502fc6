#include "assinatura/token/pin_token.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#ifdef _WIN32
#include <cstdio>
#include <fstream>

#include <windows.h>
#include <wincrypt.h>

#include "comum/base64.hpp"
#include "comum/text.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace chancela::token {

namespace {

constexpr std::string_view missing_setting =
    "PIN do token não configurado: defina a variável de ambiente CHANCELA_PIN_TOKEN ou "
    "\"pin_token\" no arquivo config.json do usuário.";
constexpr std::string_view invalid_file =
    "Configuração inválida: o arquivo config.json do usuário deve ser um objeto JSON com "
    "\"pin_token\" em texto.";
#ifdef _WIN32
constexpr std::string_view invalid_protected =
    "Configuração inválida: \"pin_token_dpapi\" no arquivo config.json do usuário deve ser um "
    "texto em Base64.";
#endif
constexpr std::string_view not_an_object =
    "Configuração inválida: o arquivo config.json do usuário não é um objeto JSON.";
constexpr std::string_view origins_not_texts =
    "Configuração inválida: \"origens_permitidas\" no arquivo config.json do usuário deve ser "
    "uma lista de origens em texto.";
constexpr std::string_view exposed_file =
    "Configuração recusada: o arquivo config.json do usuário pode ser lido por outros usuários; "
    "restrinja suas permissões (chmod 600).";
constexpr std::string_view writable_file =
    "Configuração recusada: o arquivo config.json do usuário pode ser alterado por outros "
    "usuários; restrinja suas permissões (chmod 600).";

// File bytes that are wiped before they are freed.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(SecretBytes&&) noexcept = default;
    ~SecretBytes() { wipe(bytes_.data(), bytes_.size()); }
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    void shrink(std::size_t size) { bytes_.resize(size); } // never grows: no reallocation

private:
    std::vector<char> bytes_;
};

using FileRead = std::expected<std::optional<SecretBytes>, std::string>;

std::string read_failure(int error) {
    return "Não foi possível ler o arquivo config.json do usuário: " +
           std::string(std::strerror(error));
}

#ifdef _WIN32
FileRead read_config(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    const auto size = std::filesystem::file_size(file, ec);
    if (!in || ec) {
        return std::unexpected(read_failure(EIO));
    }
    SecretBytes bytes(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.shrink(static_cast<std::size_t>(in.gcount()));
    return bytes;
}
#else
FileRead read_config(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
        return std::unexpected(read_failure(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(read_failure(errno));
    }
    if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return std::unexpected(std::string(exposed_file));
    }
    // Whoever may write the file chooses the PIN offered to the token and, through
    // "modulos_pkcs11", the libraries the service loads.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(std::string(writable_file));
    }
    SecretBytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(read_failure(errno));
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes.shrink(filled);
    return bytes;
}
#endif

// Heap memory for parsing the settings file: every block is overwritten before it is freed. A
// block keeps its own size in front of it, since the size handed back on release is not always
// the one asked for (Boost.JSON 1.81's monotonic_resource gives back less).
class WipingResource final : public boost::json::memory_resource {
    static constexpr std::size_t header = alignof(std::max_align_t);

    void* do_allocate(std::size_t size, std::size_t alignment) override {
        if (alignment > header || size > SIZE_MAX - header) {
            throw std::bad_alloc();
        }
        auto* block = static_cast<unsigned char*>(::operator new(header + size));
        std::memcpy(block, &size, sizeof size);
        return block + header;
    }
    void do_deallocate(void* data, std::size_t, std::size_t) override {
        unsigned char* block = static_cast<unsigned char*>(data) - header;
        std::size_t size = 0;
        std::memcpy(&size, block, sizeof size);
        wipe(block, header + size);
        ::operator delete(block);
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }
};

// Parses `text` in memory that is wiped afterwards, since the file holds the PIN, and returns
// what `visit` makes of the value (null when the text is not JSON). A file of a few KiB fits in
// the buffers on the stack; a larger one spills into heap blocks that are wiped as well.
template <typename Visit> auto visit_wiped_json(std::string_view text, Visit visit) {
    WipingResource heap;
    alignas(std::max_align_t) unsigned char arena[4096];
    unsigned char scratch[4096]; // the parser's stack of unfinished values and texts
    auto result = [&] {
        boost::json::monotonic_resource memory(arena, sizeof arena, &heap);
        boost::json::parser parser(&heap, {}, scratch, sizeof scratch);
        parser.reset(&memory);
        boost::system::error_code ec;
        parser.write(text, ec);
        const boost::json::value value = ec ? boost::json::value() : parser.release();
        return visit(ec ? nullptr : &value);
    }();
    wipe(arena, sizeof arena);
    wipe(scratch, sizeof scratch);
    return result;
}

#ifdef _WIN32
// The PIN kept as "pin_token_dpapi": Base64 of what CryptProtectData made of it for the current
// user. The plain text that CryptUnprotectData returns is wiped before it is freed.
std::expected<PinToken, std::string> unprotect_pin(std::string_view text) {
    auto blob = base64::decode(text);
    if (!blob || blob->size() > MAXDWORD) {
        return std::unexpected(std::string(invalid_protected));
    }
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X",
                      static_cast<unsigned>(HRESULT_FROM_WIN32(GetLastError())));
        return std::unexpected(format("Não foi possível decifrar \"pin_token_dpapi\" do arquivo "
                                      "config.json do usuário ({}).",
                                      std::string_view(code)));
    }
    PinToken pin({reinterpret_cast<const char*>(out.pbData), out.cbData});
    wipe(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return pin;
}
#endif

// The "pin_token" text of the file's JSON object; on Windows, without it, the PIN protected as
// "pin_token_dpapi".
std::expected<std::optional<PinToken>, std::string> pin_from_json(std::string_view text) {
    return visit_wiped_json(
        text,
        [](const boost::json::value* value) -> std::expected<std::optional<PinToken>, std::string> {
            if (value == nullptr || !value->is_object()) {
                return std::unexpected(std::string(invalid_file));
            }
            const boost::json::value* pin = value->as_object().if_contains("pin_token");
#ifdef _WIN32
            const boost::json::value* protected_pin =
                value->as_object().if_contains("pin_token_dpapi");
            if (pin == nullptr && protected_pin != nullptr) {
                if (!protected_pin->is_string()) {
                    return std::unexpected(std::string(invalid_protected));
                }
                const boost::json::string& s = protected_pin->get_string();
                auto unprotected = unprotect_pin({s.data(), s.size()});
                if (!unprotected) {
                    return std::unexpected(std::move(unprotected.error()));
                }
                return std::optional<PinToken>(std::move(*unprotected));
            }
#endif
            if (pin == nullptr) {
                return std::optional<PinToken>();
            }
            if (!pin->is_string()) {
                return std::unexpected(std::string(invalid_file));
            }
            const boost::json::string& s = pin->get_string();
            return std::optional<PinToken>(PinToken({s.data(), s.size()}));
        });
}

// The texts of the "modulos_pkcs11" array of the file's JSON object, as paths.
std::vector<std::filesystem::path> modules_from_json(std::string_view text) {
    return visit_wiped_json(text, [](const boost::json::value* value) {
        std::vector<std::filesystem::path> modules;
        const boost::json::value* list = value != nullptr && value->is_object()
                                             ? value->as_object().if_contains("modulos_pkcs11")
                                             : nullptr;
        if (list != nullptr && list->is_array()) {
            for (const boost::json::value& entry : list->get_array()) {
                if (entry.is_string() && !entry.get_string().empty()) {
                    const boost::json::string& s = entry.get_string();
                    modules.emplace_back(std::u8string(s.begin(), s.end()));
                }
            }
        }
        return modules;
    });
}

origin::AllowList invalid_origins(std::string reason) {
    return {origin::AllowList::State::invalid, {}, std::move(reason)};
}

// The "origens_permitidas" setting of the file's JSON object.
origin::AllowList origins_from_json(std::string_view text) {
    return visit_wiped_json(text, [](const boost::json::value* value) {
        if (value == nullptr || !value->is_object()) {
            return invalid_origins(std::string(not_an_object));
        }
        const boost::json::value* list = value->as_object().if_contains("origens_permitidas");
        if (list == nullptr) {
            return origin::AllowList{};
        }
        if (!list->is_array()) {
            return invalid_origins(std::string(origins_not_texts));
        }
        origin::AllowList allowed{origin::AllowList::State::list, {}, {}};
        for (const boost::json::value& entry : list->get_array()) {
            if (!entry.is_string()) {
                return invalid_origins(std::string(origins_not_texts));
            }
            const boost::json::string& s = entry.get_string();
            auto parsed = origin::parse_entry({s.data(), s.size()});
            if (!parsed) {
                return invalid_origins("Configuração inválida em \"origens_permitidas\" no "
                                       "arquivo config.json do usuário: " +
                                       parsed.error());
            }
            allowed.entries.push_back(std::move(*parsed));
        }
        return allowed;
    });
}

// CHANCELA_PIN_TOKEN's value, taken out of the environment: the variable's bytes are overwritten
// and it is removed, so that no second copy of the PIN stays in the process.
std::optional<PinToken> take_pin_variable() {
    constexpr const char* name = "CHANCELA_PIN_TOKEN";
    char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    PinToken pin(value);
    wipe(value, std::strlen(value));
#ifdef _WIN32
    (void)_putenv_s(name, "");
    (void)SetEnvironmentVariableA(name, nullptr);
#else
    (void)::unsetenv(name);
#endif
    return pin;
}

} // namespace

// ---- PinToken -----------------------------------------------------------------------------------

PinToken::PinToken(std::string_view text) : buffer_(text.size()) {
    std::memcpy(buffer_.data(), text.data(), text.size());
}

// ---- the setting --------------------------------------------------------------------------------

std::optional<std::filesystem::path> user_config_path() {
#ifdef _WIN32
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata == nullptr || *appdata == 0) {
        return std::nullopt;
    }
    return std::filesystem::path(appdata) / L"chancela" / L"config.json";
#else
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (xdg != nullptr && *xdg != 0) {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    return base / "chancela" / "config.json";
#endif
}

std::expected<PinToken, std::string>
read_pin_token(std::optional<std::string_view> variable,
               const std::optional<std::filesystem::path>& config_file) {
    if (variable.has_value() && !variable->empty()) {
        return PinToken(*variable);
    }
    if (!config_file.has_value()) {
        return std::unexpected(std::string(missing_setting));
    }
    auto file = read_config(*config_file);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (!file->has_value()) {
        return std::unexpected(std::string(missing_setting));
    }
    auto pin = pin_from_json((*file)->view());
    if (!pin) {
        return std::unexpected(pin.error());
    }
    if (!pin->has_value()) {
        return std::unexpected(std::string(missing_setting));
    }
    return std::move(**pin);
}

std::vector<std::filesystem::path>
read_pkcs11_modules(const std::optional<std::filesystem::path>& config_file) {
    if (!config_file.has_value()) {
        return {};
    }
    auto file = read_config(*config_file);
    if (!file || !file->has_value()) {
        return {};
    }
    return modules_from_json((*file)->view());
}

origin::AllowList read_allowed_origins(const std::optional<std::filesystem::path>& config_file) {
    if (!config_file.has_value()) {
        return {};
    }
    auto file = read_config(*config_file);
    if (!file) {
        return invalid_origins(std::move(file.error()));
    }
    if (!file->has_value()) {
        return {};
    }
    return origins_from_json((*file)->view());
}

namespace {

// The identities of the tokens that refused the configured PIN.
struct RefusingTokens {
    std::mutex mutex;
    std::set<std::string, std::less<>> identities;
};

RefusingTokens& refusing_tokens() {
    static RefusingTokens tokens;
    return tokens;
}

} // namespace

void refuse_pin_token(std::string_view identity) {
    RefusingTokens& tokens = refusing_tokens();
    const std::scoped_lock lock(tokens.mutex);
    tokens.identities.emplace(identity);
}

bool pin_refused_by(std::string_view identity) {
    RefusingTokens& tokens = refusing_tokens();
    const std::scoped_lock lock(tokens.mutex);
    return tokens.identities.contains(identity);
}

std::expected<PinToken, std::string> copy_pin_token() {
    // Read once, under the one-time initialisation of a function-local static.
    static const std::expected<PinToken, std::string> setting = [] {
        const std::optional<PinToken> variable = take_pin_variable();
        return read_pin_token(variable ? std::optional<std::string_view>(variable->text())
                                       : std::nullopt,
                              user_config_path());
    }();
    if (!setting) {
        return std::unexpected(setting.error());
    }
    return setting->copy();
}

} // namespace chancela::token
