#include "assinatura/token/session.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "assinatura/token/module.hpp"
#include "comum/console.hpp"
#include "comum/expected.hpp"
#include "comum/text.hpp"
#include "comum/wide.hpp"

namespace chancela::token {

using detail::check;
using detail::checked_length;
using detail::failure;
using detail::invoke;

namespace {

constexpr CK_ULONG find_batch = 10;

detail::Library load_library(const std::wstring& path) {
    return detail::Library(plataforma::load_library(path));
}

} // namespace

// ---- Module and TokenSession --------------------------------------------------------------------

Module::Module(std::shared_ptr<detail::LoadedModule> module) : module_(std::move(module)) {}
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;
Module::~Module() = default;

const CK_FUNCTION_LIST& Module::functions() const {
    return module_->functions;
}

TokenSession::TokenSession(std::shared_ptr<detail::LoadedModule> module, CK_SESSION_HANDLE handle)
    : module_(std::move(module)), handle_(handle) {}

TokenSession::TokenSession(TokenSession&& other) noexcept
    : module_(std::move(other.module_)), handle_(other.handle_),
      logged_in_(std::exchange(other.logged_in_, false)), failed_(other.failed_) {}

TokenSession& TokenSession::operator=(TokenSession&& other) noexcept {
    if (this != &other) {
        close();
        module_ = std::move(other.module_);
        handle_ = other.handle_;
        logged_in_ = std::exchange(other.logged_in_, false);
        failed_ = other.failed_;
    }
    return *this;
}

TokenSession::~TokenSession() {
    close();
}

void TokenSession::close() noexcept {
    if (module_ != nullptr) {
        if (logged_in_ && !failed_) {
            (void)invoke(module_->functions.C_Logout, handle_);
        }
        (void)invoke(module_->functions.C_CloseSession, handle_);
        module_.reset();
    }
}

const CK_FUNCTION_LIST& TokenSession::functions() const {
    return module_->functions;
}

namespace detail {

// What the session's calls tell it: a login, a logout, a failure.
struct SessionAccess {
    static void logged_in(TokenSession& session, bool value) { session.logged_in_ = value; }
    template <typename T>
    static TokenResult<T> noted(const TokenSession& session, TokenResult<T> result) {
        if (!result) {
            session.failed_ = true;
        }
        return result;
    }
};

} // namespace detail

using detail::SessionAccess;

// ---- the module ---------------------------------------------------------------------------------

TokenResult<Module> load_module(const std::filesystem::path& path) {
    std::wstring wide;
    try {
        wide = path.wstring();
    } catch (...) {
        return std::unexpected(TokenError::message(
            format("Falha ao carregar {}: caminho inválido", wide::path_text(path))));
    }
    detail::Library library = load_library(wide);
    if (library == nullptr) {
        const std::string reason = plataforma::load_failure_text();
        return std::unexpected(
            TokenError::message(format("Falha ao carregar {}: {}", wide::path_text(path), reason)));
    }
    // Through void(*)(), the generic function pointer type, to the export's real type.
    const auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void (*)()>(GetProcAddress(library.get(), "C_GetFunctionList")));
    if (get_function_list == nullptr) {
        return std::unexpected(TokenError::message(
            format("Falha ao carregar {}: a biblioteca não exporta C_GetFunctionList",
                   wide::path_text(path))));
    }
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV listed = get_function_list(&list);
    if (listed != CKR_OK || list == nullptr) {
        return failure("C_GetFunctionList", listed != CKR_OK ? listed : CKR_GENERAL_ERROR);
    }
    auto loaded = std::make_shared<detail::LoadedModule>(std::move(library), *list);
    // No mutex callbacks (CreateMutex, DestroyMutex, LockMutex, UnlockMutex): the module uses
    // the system's locking. Positional, as <windows.h> defines CreateMutex as a macro.
    CK_C_INITIALIZE_ARGS args{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr};
    if (const CK_RV rv = invoke(loaded->functions.C_Initialize, static_cast<CK_VOID_PTR>(&args));
        rv != CKR_OK) {
        return failure("C_Initialize", rv);
    }
    return Module(std::move(loaded));
}

std::expected<Module, std::string> inicializar_pkcs11(const std::filesystem::path& path) {
    console::err("Inicializando PKCS#11...");
    return transform_error(load_module(path), &TokenError::text);
}

// ---- slots and sessions -------------------------------------------------------------------------

TokenResult<std::vector<CK_SLOT_ID>> slots_with_token(const Module& module) {
    const auto get_slot_list = module.functions().C_GetSlotList;
    CK_ULONG count = 0;
    if (const CK_RV rv = invoke(get_slot_list, CK_TRUE, nullptr, &count); rv != CKR_OK) {
        return failure("C_GetSlotList", rv);
    }
    for (;;) {
        std::vector<CK_SLOT_ID> slots(count, 0);
        const CK_RV rv = invoke(get_slot_list, CK_TRUE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;
        }
        if (rv != CKR_OK) {
            return failure("C_GetSlotList", rv);
        }
        slots.resize(std::min<std::size_t>(slots.size(), count));
        return slots;
    }
}

TokenResult<TokenInfo> token_info(const Module& module, CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    if (const CK_RV rv = invoke(module.functions().C_GetTokenInfo, slot, &info); rv != CKR_OK) {
        return failure("C_GetTokenInfo", rv);
    }
    std::string identity(reinterpret_cast<const char*>(info.label), sizeof info.label);
    identity.append(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    return TokenInfo{info.flags, std::move(identity)};
}

TokenResult<TokenSession> open_session(const Module& module, CK_SLOT_ID slot) {
    CK_SESSION_HANDLE handle = 0;
    const CK_RV rv =
        invoke(module.functions().C_OpenSession, slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
               static_cast<CK_VOID_PTR>(nullptr), static_cast<CK_NOTIFY>(nullptr), &handle);
    if (rv != CKR_OK) {
        return failure("C_OpenSession", rv);
    }
    return TokenSession(module.module_, handle);
}

TokenResult<void> login_user(TokenSession& session, std::string_view pin) {
    auto length = checked_length(pin.size());
    if (!length) {
        return std::unexpected(length.error());
    }
    // The module takes a non-const pointer but only reads the PIN.
    auto* bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data()));
    auto login = check(
        "C_Login", invoke(session.functions().C_Login, session.handle(), CKU_USER, bytes, *length));
    SessionAccess::logged_in(session, login.has_value());
    return login;
}

TokenResult<void> logout(TokenSession& session) {
    auto done = check("C_Logout", invoke(session.functions().C_Logout, session.handle()));
    SessionAccess::logged_in(session, false);
    return done;
}

// ---- objects ------------------------------------------------------------------------------------

static TokenResult<std::vector<CK_OBJECT_HANDLE>>
find_objects_calls(const TokenSession& session, std::span<const CK_ATTRIBUTE> search) {
    const CK_FUNCTION_LIST& f = session.functions();
    std::vector<CK_ATTRIBUTE> search_copy(search.begin(), search.end());
    auto count = checked_length(search_copy.size());
    if (!count) {
        return std::unexpected(count.error());
    }
    if (const CK_RV rv = invoke(f.C_FindObjectsInit, session.handle(), search_copy.data(), *count);
        rv != CKR_OK) {
        return failure("C_FindObjectsInit", rv);
    }
    std::vector<CK_OBJECT_HANDLE> found;
    for (;;) {
        std::array<CK_OBJECT_HANDLE, find_batch> batch{};
        CK_ULONG returned = 0;
        if (const CK_RV rv =
                invoke(f.C_FindObjects, session.handle(), batch.data(), find_batch, &returned);
            rv != CKR_OK) {
            return failure("C_FindObjects", rv);
        }
        returned = std::min(returned, find_batch);
        found.insert(found.end(), batch.begin(),
                     batch.begin() + static_cast<std::ptrdiff_t>(returned));
        if (returned != find_batch) {
            break;
        }
    }
    if (const CK_RV rv = invoke(f.C_FindObjectsFinal, session.handle()); rv != CKR_OK) {
        return failure("C_FindObjectsFinal", rv);
    }
    return found;
}

static TokenResult<std::vector<TokenAttribute>>
read_attributes_calls(const TokenSession& session, CK_OBJECT_HANDLE object,
                      std::span<const CK_ATTRIBUTE_TYPE> types) {
    const auto get_attribute_value = session.functions().C_GetAttributeValue;
    std::vector<TokenAttribute> result;
    for (const CK_ATTRIBUTE_TYPE type : types) {
        CK_ATTRIBUTE probe{type, nullptr, 0};
        const CK_RV rv = invoke(get_attribute_value, session.handle(), object, &probe, CK_ULONG{1});
        if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) {
            continue;
        }
        if (rv != CKR_OK) {
            return failure("C_GetAttributeValue", rv);
        }
        if (probe.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
            continue; // a module that reports "unavailable" with CKR_OK: no value to read
        }
        result.push_back({type, std::vector<std::uint8_t>(probe.ulValueLen, 0)});
    }
    std::vector<CK_ATTRIBUTE> request;
    request.reserve(result.size());
    for (TokenAttribute& attribute : result) {
        request.push_back({attribute.type, attribute.value.data(),
                           static_cast<CK_ULONG>(attribute.value.size())});
    }
    auto count = checked_length(request.size());
    if (!count) {
        return std::unexpected(count.error());
    }
    if (const CK_RV rv =
            invoke(get_attribute_value, session.handle(), object, request.data(), *count);
        rv != CKR_OK) {
        return failure("C_GetAttributeValue", rv);
    }
    for (std::size_t i = 0; i < result.size(); ++i) {
        result[i].value.resize(
            std::min<std::size_t>(result[i].value.size(), request[i].ulValueLen));
    }
    return result;
}

const std::vector<std::uint8_t>* find_attribute(const std::vector<TokenAttribute>& attributes,
                                                CK_ATTRIBUTE_TYPE type) {
    const auto it = std::ranges::find(attributes, type, &TokenAttribute::type);
    return it != attributes.end() ? &it->value : nullptr;
}

// ---- signing ------------------------------------------------------------------------------------

static TokenResult<std::vector<std::uint8_t>> sign_calls(const TokenSession& session,
                                                         const CK_MECHANISM& mechanism,
                                                         CK_OBJECT_HANDLE key,
                                                         std::span<const std::uint8_t> data) {
    const CK_FUNCTION_LIST& f = session.functions();
    CK_MECHANISM mechanism_copy = mechanism;
    std::vector<CK_BYTE> input(data.begin(), data.end());
    auto input_length = checked_length(input.size());
    if (!input_length) {
        return std::unexpected(input_length.error());
    }
    if (const CK_RV rv = invoke(f.C_SignInit, session.handle(), &mechanism_copy, key);
        rv != CKR_OK) {
        return failure("C_SignInit", rv);
    }
    CK_ULONG signature_length = 0;
    if (const CK_RV rv = invoke(f.C_Sign, session.handle(), input.data(), *input_length,
                                static_cast<CK_BYTE_PTR>(nullptr), &signature_length);
        rv != CKR_OK) {
        return failure("C_Sign", rv);
    }
    std::vector<std::uint8_t> signature(signature_length, 0);
    if (const CK_RV rv = invoke(f.C_Sign, session.handle(), input.data(), *input_length,
                                signature.data(), &signature_length);
        rv != CKR_OK) {
        return failure("C_Sign", rv);
    }
    signature.resize(std::min<std::size_t>(signature.size(), signature_length));
    return signature;
}

// ---- the calls that mark their session when they fail -------------------------------------------

TokenResult<std::vector<CK_OBJECT_HANDLE>> find_objects(const TokenSession& session,
                                                        std::span<const CK_ATTRIBUTE> search) {
    return SessionAccess::noted(session, find_objects_calls(session, search));
}

TokenResult<std::vector<TokenAttribute>> read_attributes(const TokenSession& session,
                                                         CK_OBJECT_HANDLE object,
                                                         std::span<const CK_ATTRIBUTE_TYPE> types) {
    return SessionAccess::noted(session, read_attributes_calls(session, object, types));
}

TokenResult<std::vector<std::uint8_t>> sign(const TokenSession& session,
                                            const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                                            std::span<const std::uint8_t> data) {
    return SessionAccess::noted(session, sign_calls(session, mechanism, key, data));
}

} // namespace chancela::token
