#include "settings/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <openssl/pem.h>

#include "comum/base64.hpp"
#include "comum/openssl.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"
#include "plataforma/cryptoapi.hpp"
#include "plataforma/kernel32.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/paths.hpp"
#include "plataforma/system_message.hpp"

namespace chancela::settings {

namespace {

constexpr std::string_view invalid_file =
    "Configuração inválida: o arquivo config.json do usuário deve ser um objeto JSON com "
    "\"pin_token\" em texto.";
constexpr std::string_view invalid_protected =
    "Configuração inválida: \"pin_token_dpapi\" no arquivo config.json do usuário deve ser um "
    "texto em Base64.";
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

constexpr std::string_view roots_not_text =
    "Configuração inválida: \"raizes_carimbo_de_tempo\" no arquivo config.json do usuário deve "
    "ser o caminho de um arquivo PEM com os certificados das raízes.";
// The file of "raizes_carimbo_de_tempo", then the reason.
constexpr std::string_view roots_unreadable =
    "Não foi possível ler o arquivo de \"raizes_carimbo_de_tempo\" ({}): {}";
constexpr std::string_view roots_writable =
    "Configuração recusada: o arquivo de \"raizes_carimbo_de_tempo\" ({}) pode ser alterado por "
    "outros usuários; restrinja suas permissões (chmod 644).";
constexpr std::string_view roots_invalid =
    "Configuração inválida: o arquivo de \"raizes_carimbo_de_tempo\" ({}) deve trazer um ou "
    "mais certificados em PEM, até 1 MiB.";
// A file of roots is a few KiB; a larger one is no file of roots.
constexpr std::size_t roots_limit = 1024 * 1024;

// The file's bytes: the first `size` of `buffer`, which is wiped when freed.
struct FileBytes {
    SecretBuffer buffer;
    std::size_t size = 0;
    std::string_view view() const { return {buffer.data(), size}; }
};

using FileRead = std::expected<std::optional<FileBytes>, std::string>;

std::string read_failure(std::string_view reason) {
    return "Não foi possível ler o arquivo config.json do usuário: " + std::string(reason);
}

FileRead read_config(const std::filesystem::path& file) {
    std::optional<SecretBuffer> buffer;
    const auto read = sistema::read_private_file(file, [&buffer](std::size_t size) {
        return std::span<char>(buffer.emplace(size).data(), size);
    });
    if (!read) {
        switch (read.error().fault) {
        case sistema::FileFault::readable_by_others:
            return std::unexpected(std::string(exposed_file));
        // Whoever may write the file chooses the PIN offered to the token and, through
        // "modulos_pkcs11", the libraries the service loads.
        case sistema::FileFault::writable_by_others:
            return std::unexpected(std::string(writable_file));
        default:
            return std::unexpected(read_failure(read.error().reason));
        }
    }
    if (!*read) {
        return std::nullopt;
    }
    return FileBytes{std::move(*buffer), **read};
}

// The roots' file: nothing when it is larger than `roots_limit`. Whoever may change it chooses
// the authorities whose time stamps the service accepts: it must be the user's alone to write.
std::expected<std::optional<std::string>, std::string>
read_roots_file(const std::filesystem::path& file) {
    auto text = sistema::read_protected_file(file, roots_limit);
    if (!text) {
        if (text.error().fault == sistema::FileFault::writable_by_others) {
            return std::unexpected(format(roots_writable, wide::path_text(file)));
        }
        return std::unexpected(
            format(roots_unreadable, wide::path_text(file), text.error().reason));
    }
    return std::move(*text);
}

// The certificates of the PEM text `pem`, as DER, in order: its CERTIFICATE blocks, other text and
// blocks passed over, up to the first that does not decode.
std::vector<std::vector<std::uint8_t>> pem_certificates(std::string_view pem) {
    const openssl::DiscardErrors discard_errors;
    std::vector<std::vector<std::uint8_t>> certificates;
    const openssl::BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (in) {
        const openssl::X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            break;
        }
        unsigned char* der = nullptr;
        const int size = i2d_X509(certificate.get(), &der);
        const openssl::Owned<unsigned char> owned(der);
        if (size <= 0) {
            return {};
        }
        certificates.emplace_back(der, der + size);
    }
    return certificates;
}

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

// What CryptUnprotectData hands back: the plain PIN, wiped before LocalFree takes it back.
class UnprotectedData {
public:
    UnprotectedData() = default;
    UnprotectedData(const UnprotectedData&) = delete;
    UnprotectedData& operator=(const UnprotectedData&) = delete;
    ~UnprotectedData() {
        if (blob_.pbData != nullptr) {
            wipe(blob_.pbData, blob_.cbData);
            (void)LocalFree(blob_.pbData);
        }
    }

    DATA_BLOB* out() { return &blob_; }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(blob_.pbData), blob_.cbData};
    }

private:
    DATA_BLOB blob_{};
};

// The PIN kept as "pin_token_dpapi": Base64 of what CryptProtectData made of it for the current
// user.
std::expected<SecretText, std::string> unprotect_pin(std::string_view text) {
    auto blob = base64::decode(text);
    if (!blob || blob->size() > std::numeric_limits<DWORD>::max()) {
        return std::unexpected(std::string(invalid_protected));
    }
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
    UnprotectedData out;
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            out.out())) {
        return std::unexpected(format("Não foi possível decifrar \"pin_token_dpapi\" do arquivo "
                                      "config.json do usuário ({}).",
                                      hex_code(plataforma::hresult_of(GetLastError()))));
    }
    return SecretText(out.text());
}

// The "pin_token" text of the file's object; without it, the PIN protected as "pin_token_dpapi".
FilePin pin_of(const boost::json::object& object) {
    const boost::json::value* pin = object.if_contains("pin_token");
    const boost::json::value* protected_pin = object.if_contains("pin_token_dpapi");
    if (pin == nullptr && protected_pin != nullptr) {
        if (!protected_pin->is_string()) {
            return std::unexpected(std::string(invalid_protected));
        }
        const boost::json::string& s = protected_pin->get_string();
        auto unprotected = unprotect_pin({s.data(), s.size()});
        if (!unprotected) {
            return std::unexpected(std::move(unprotected.error()));
        }
        return std::optional<SecretText>(std::move(*unprotected));
    }
    if (pin == nullptr) {
        return std::nullopt;
    }
    if (!pin->is_string()) {
        return std::unexpected(std::string(invalid_file));
    }
    const boost::json::string& s = pin->get_string();
    return std::optional<SecretText>(SecretText({s.data(), s.size()}));
}

// The texts of the "modulos_pkcs11" array of the file's object, as paths.
std::vector<std::filesystem::path> modules_of(const boost::json::object& object) {
    std::vector<std::filesystem::path> modules;
    const boost::json::value* list = object.if_contains("modulos_pkcs11");
    if (list != nullptr && list->is_array()) {
        for (const boost::json::value& entry : list->get_array()) {
            if (entry.is_string() && !entry.get_string().empty()) {
                const boost::json::string& s = entry.get_string();
                modules.emplace_back(std::u8string(s.begin(), s.end()));
            }
        }
    }
    return modules;
}

origin::AllowList invalid_origins(std::string reason) {
    return {origin::AllowList::State::invalid, {}, std::move(reason)};
}

// The "origens_permitidas" setting of the file's object.
origin::AllowList origins_of(const boost::json::object& object) {
    const boost::json::value* list = object.if_contains("origens_permitidas");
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
}

// The "servidor_de_carimbo_de_tempo" setting of the file's object.
TimeStampServer time_stamp_server_of(const boost::json::object& object) {
    const boost::json::value* value = object.if_contains("servidor_de_carimbo_de_tempo");
    if (value == nullptr) {
        return std::nullopt;
    }
    const auto invalid = [](std::string_view why) {
        return std::unexpected(
            "Configuração inválida: \"servidor_de_carimbo_de_tempo\" no arquivo config.json do "
            "usuário deve ser um endereço http:// ou https:// com o nome do servidor (" +
            std::string(why) + ").");
    };
    if (!value->is_string()) {
        return invalid("o valor não é um texto");
    }
    const boost::json::string& text = value->get_string();
    const auto parsed = boost::urls::parse_absolute_uri({text.data(), text.size()});
    if (!parsed) {
        return invalid("endereço inválido");
    }
    boost::urls::url url(*parsed);
    if (url.scheme_id() != boost::urls::scheme::http &&
        url.scheme_id() != boost::urls::scheme::https) {
        return invalid("esquema que não é http nem https");
    }
    if (url.encoded_host().empty()) {
        return invalid("sem o nome do servidor");
    }
    // The address shows in error texts and the log: a password in it would be shown with it.
    if (url.has_userinfo()) {
        return invalid("usuário e senha no endereço não são aceitos");
    }
    return url;
}

// The "raizes_carimbo_de_tempo" setting of the file's object; a relative path is taken from
// `folder`, config.json's own.
TimeStampRoots time_stamp_roots_of(const boost::json::object& object,
                                   const std::filesystem::path& folder) {
    const boost::json::value* value = object.if_contains("raizes_carimbo_de_tempo");
    if (value == nullptr) {
        return {};
    }
    if (!value->is_string() || value->get_string().empty()) {
        return std::unexpected(std::string(roots_not_text));
    }
    const boost::json::string& text = value->get_string();
    const std::filesystem::path file =
        folder / std::filesystem::path(std::u8string(text.begin(), text.end()));
    auto pem = read_roots_file(file);
    if (!pem) {
        return std::unexpected(std::move(pem).error());
    }
    auto certificates =
        pem->has_value() ? pem_certificates(**pem) : std::vector<std::vector<std::uint8_t>>();
    if (certificates.empty()) {
        return std::unexpected(format(roots_invalid, wide::path_text(file)));
    }
    return certificates;
}

// The "janela_de_consentimento" setting of the file's object.
ConsentWindow consent_window_of(const boost::json::object& object) {
    const boost::json::value* value = object.if_contains("janela_de_consentimento");
    if (value == nullptr) {
        return true;
    }
    if (!value->is_bool()) {
        return std::unexpected(std::string(
            "Configuração inválida: \"janela_de_consentimento\" no arquivo config.json do usuário "
            "deve ser true ou false; a janela de consentimento continua ativa."));
    }
    return value->get_bool();
}

// The "limite_pdf_mb" setting of the file's object: a whole number of MiB in range (1024, 1024.0
// and 1e3 alike: Boost.JSON keeps the number's kind, so each is asked for its value as a whole).
PdfLimit pdf_limit_of(const boost::json::object& object) {
    const boost::json::value* value = object.if_contains("limite_pdf_mb");
    if (value == nullptr) {
        return default_pdf_limit_mb;
    }
    boost::system::error_code failed;
    const auto megabytes = value->is_number() ? value->to_number<std::int64_t>(failed) : 0;
    if (!value->is_number() || failed || megabytes < 1 || megabytes > largest_pdf_limit_mb) {
        return std::unexpected(
            format("Configuração inválida: \"limite_pdf_mb\" no arquivo config.json do usuário "
                   "deve ser um número inteiro de 1 a {}; vale o limite padrão de {} MB.",
                   largest_pdf_limit_mb, default_pdf_limit_mb));
    }
    return static_cast<std::uint32_t>(megabytes);
}

// The settings of the process and the lock under which the PIN is handed over.
struct ProcessSettings {
    std::mutex pin_lock;
    Settings settings;
};

ProcessSettings& process_settings() {
    // Read once, under the one-time initialisation of a function-local static.
    static ProcessSettings process{{}, read_settings(user_config_path())};
    return process;
}

} // namespace

std::optional<std::filesystem::path> user_config_path() {
    auto folder = sistema::config_folder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "config.json";
}

Settings read_settings(const std::optional<std::filesystem::path>& config_file) {
    if (!config_file.has_value()) {
        return {};
    }
    auto file = read_config(*config_file);
    if (!file) {
        Settings refused;
        refused.pin = std::unexpected(file.error());
        refused.time_stamp_server = std::unexpected(file.error());
        refused.time_stamp_roots = std::unexpected(file.error());
        refused.origins = invalid_origins(std::move(file.error()));
        return refused;
    }
    if (!file->has_value()) {
        return {};
    }
    const std::filesystem::path folder = config_file->parent_path();
    return visit_wiped_json((*file)->view(), [&folder](const boost::json::value* value) {
        Settings settings;
        if (value == nullptr || !value->is_object()) {
            settings.pin = std::unexpected(std::string(invalid_file));
            settings.origins = invalid_origins(std::string(not_an_object));
            settings.time_stamp_server = std::unexpected(std::string(not_an_object));
            settings.time_stamp_roots = std::unexpected(std::string(not_an_object));
            return settings;
        }
        const boost::json::object& object = value->get_object();
        settings.pin = pin_of(object);
        settings.modules = modules_of(object);
        settings.origins = origins_of(object);
        settings.time_stamp_server = time_stamp_server_of(object);
        settings.time_stamp_roots = time_stamp_roots_of(object, folder);
        settings.consent_window = consent_window_of(object);
        settings.pdf_limit_mb = pdf_limit_of(object);
        return settings;
    });
}

FilePin take_user_pin() {
    ProcessSettings& process = process_settings();
    const std::scoped_lock lock(process.pin_lock);
    return std::exchange(process.settings.pin, std::nullopt);
}

const std::vector<std::filesystem::path>& user_modules() {
    return process_settings().settings.modules;
}

const origin::AllowList& user_origins() {
    return process_settings().settings.origins;
}

const TimeStampServer& user_time_stamp_server() {
    return process_settings().settings.time_stamp_server;
}

const TimeStampRoots& user_time_stamp_roots() {
    return process_settings().settings.time_stamp_roots;
}

const ConsentWindow& user_consent_window() {
    return process_settings().settings.consent_window;
}

const PdfLimit& user_pdf_limit_mb() {
    return process_settings().settings.pdf_limit_mb;
}

} // namespace chancela::settings
