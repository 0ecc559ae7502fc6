#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assinatura/token/error.hpp"
#include "plataforma/pkcs11.hpp"

namespace chancela::token {

namespace detail {
struct LoadedModule;
struct SessionAccess;
} // namespace detail

class TokenSession;

// One PKCS#11 module, loaded and initialised. Shared: the creator holds one share and every open
// TokenSession holds one; when the last share goes, C_Finalize(NULL) is called and the library
// is unloaded. Move-only; a moved-from module holds nothing.
class Module {
public:
    Module(Module&&) noexcept;
    Module& operator=(Module&&) noexcept;
    ~Module();

    // The copy of the module's function list through which every call goes.
    const CK_FUNCTION_LIST& functions() const;

private:
    explicit Module(std::shared_ptr<detail::LoadedModule> module);
    std::shared_ptr<detail::LoadedModule> module_;

    friend TokenResult<Module> load_module(const std::filesystem::path& path);
    friend TokenResult<TokenSession> open_session(const Module& module, CK_SLOT_ID slot);
};

// One open read/write session on one slot. It remembers a successful login_user: releasing it
// then calls C_Logout first, unless a call on the session failed since (after a failure the
// session is only closed). Then C_CloseSession, results ignored, and its share of the module
// goes. Move-only.
class TokenSession {
public:
    TokenSession(TokenSession&&) noexcept;
    TokenSession& operator=(TokenSession&&) noexcept;
    ~TokenSession();

    CK_SESSION_HANDLE handle() const { return handle_; }
    const CK_FUNCTION_LIST& functions() const;
    bool logged_in() const { return logged_in_; }

private:
    TokenSession(std::shared_ptr<detail::LoadedModule> module, CK_SESSION_HANDLE handle);
    void close() noexcept;
    std::shared_ptr<detail::LoadedModule> module_;
    CK_SESSION_HANDLE handle_ = 0;
    bool logged_in_ = false;
    mutable bool failed_ = false; // set by the calls that only read the session

    friend TokenResult<TokenSession> open_session(const Module& module, CK_SLOT_ID slot);
    friend struct detail::SessionAccess;
};

// An attribute read from an object: its type and value bytes.
struct TokenAttribute {
    CK_ATTRIBUTE_TYPE type;
    std::vector<std::uint8_t> value;
};

// Loads the library at `path`, copies the function list of its C_GetFunctionList and calls
// C_Initialize with the OS locking flag and no mutex callbacks. A load failure (a missing
// C_GetFunctionList export included) is the loader's message; a failing C_GetFunctionList
// unloads the library again; a failing C_Initialize is followed by C_Finalize and the unload.
TokenResult<Module> load_module(const std::filesystem::path& path);

// Prints "Inicializando PKCS#11..." to standard error, then loads the module. The error is the
// token layer's text.
std::expected<Module, std::string> inicializar_pkcs11(const std::filesystem::path& path);

// The slots with a token present, in the module's order (C_GetSlotList with CK_TRUE, asked
// again while the module answers CKR_BUFFER_TOO_SMALL).
TokenResult<std::vector<CK_SLOT_ID>> slots_with_token(const Module& module);

// What C_GetTokenInfo tells of the token in `slot`: its flags, and which token it is. The
// identity is the token's label (32 bytes) followed by its serialNumber (16 bytes), blank padding
// included: both fields have a fixed width, so two tokens share an identity only when both agree.
struct TokenInfo {
    CK_FLAGS flags = 0;
    std::string identity;
};
TokenResult<TokenInfo> token_info(const Module& module, CK_SLOT_ID slot);

// A serial read/write session on `slot`.
TokenResult<TokenSession> open_session(const Module& module, CK_SLOT_ID slot);

// C_Login as CKU_USER with the PIN text. The session logs out when released; logout() does it
// now (C_Logout) for a caller that wants its result.
TokenResult<void> login_user(TokenSession& session, std::string_view pin);
TokenResult<void> logout(TokenSession& session);

// The handles of the objects matching `search`, in the module's order, fetched 10 at a time.
TokenResult<std::vector<CK_OBJECT_HANDLE>> find_objects(const TokenSession& session,
                                                        std::span<const CK_ATTRIBUTE> search);

// The requested attributes of `object`, in request order. A type the token reports as sensitive
// or as invalid for the object is absent from the result, not an error.
TokenResult<std::vector<TokenAttribute>> read_attributes(const TokenSession& session,
                                                         CK_OBJECT_HANDLE object,
                                                         std::span<const CK_ATTRIBUTE_TYPE> types);

// The value of `type` in `attributes`, or null when absent.
const std::vector<std::uint8_t>* find_attribute(const std::vector<TokenAttribute>& attributes,
                                                CK_ATTRIBUTE_TYPE type);

// C_SignInit, C_Sign to learn the length, C_Sign into a buffer of that length.
TokenResult<std::vector<std::uint8_t>> sign(const TokenSession& session,
                                            const CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                                            std::span<const std::uint8_t> data);

} // namespace chancela::token
