#include "fake_pkcs11.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <utility>

#include "comum/digest.hpp"

namespace chancela::fake_pkcs11 {

namespace {

struct Session {
    CK_SLOT_ID slot = 0;
    std::optional<std::vector<CK_OBJECT_HANDLE>> pending; // an active search
    std::optional<CK_OBJECT_HANDLE> sign_key;             // an active signature
};

struct State {
    Script script;
    std::vector<std::string> calls;
    std::map<std::string, int> call_counts;
    bool initialized = false;
    std::map<CK_SESSION_HANDLE, Session> sessions;
    CK_SESSION_HANDLE next_session = 101;
    std::size_t slot_list_calls = 0;
    // The slots whose token is logged in, and as which user: by a C_Login on any of its
    // sessions, until C_Logout, the close of its last session or C_Finalize.
    std::map<CK_SLOT_ID, CK_USER_TYPE> logged_in;
    unsigned long resets = 0;
};

State& state() {
    static State s;
    return s;
}

std::string number(CK_ULONG value, bool in_hex = false) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, in_hex ? "0x%lx" : "%lu", value);
    return buffer;
}

// Records the call and gives the forced return value, if the script has one.
std::optional<CK_RV> record(const std::string& name, const std::string& arguments) {
    State& s = state();
    s.calls.push_back(name + "(" + arguments + ")");
    const int n = ++s.call_counts[name];
    for (const std::string& key : {name + "#" + std::to_string(n), name}) {
        if (auto it = s.script.returns.find(key); it != s.script.returns.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::string render(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    std::string out = "[";
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attributes[i];
        if (i != 0) {
            out += ' ';
        }
        out += number(a.type, true) + "=";
        if (a.pValue == nullptr) {
            out += "null";
        } else if (a.type == CKA_CLASS && a.ulValueLen == sizeof(CK_ULONG)) {
            out += number(*static_cast<CK_ULONG*>(a.pValue));
        } else {
            out += "buf" + number(a.ulValueLen);
        }
    }
    return out + "]";
}

Session* find_session(CK_SESSION_HANDLE handle) {
    auto it = state().sessions.find(handle);
    return it != state().sessions.end() ? &it->second : nullptr;
}

// The module's refusals come before the script's forced values: a test can make a call fail, but
// never make a call the standard forbids succeed.

// A slot is one of the module's when a slot list of the script names it.
bool known_slot(CK_SLOT_ID slot) {
    return std::ranges::any_of(state().script.slot_lists, [&](const std::vector<CK_SLOT_ID>& list) {
        return std::ranges::find(list, slot) != list.end();
    });
}

// Refused before C_Initialize and after C_Finalize.
std::optional<CK_RV> uninitialised() {
    return state().initialized ? std::nullopt : std::optional<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED);
}

// The open session `handle` names, or the refusal of a call made with it.
std::expected<Session*, CK_RV> open_session_of(CK_SESSION_HANDLE handle) {
    if (auto refused = uninitialised()) {
        return std::unexpected(*refused);
    }
    Session* session = find_session(handle);
    if (session == nullptr) {
        return std::unexpected(CKR_SESSION_HANDLE_INVALID);
    }
    return session;
}

const Object* find_object(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    auto& objects = state().script.objects[slot];
    const CK_ULONG index = handle - slot * 1000 - 1;
    return handle > slot * 1000 && index < objects.size() ? &objects[index] : nullptr;
}

// Copies `text` into a fixed-width CK_TOKEN_INFO field, padded with blanks.
template <std::size_t N> void padded(CK_UTF8CHAR (&field)[N], const std::string& text) {
    std::fill(std::begin(field), std::end(field), CK_UTF8CHAR{' '});
    std::copy_n(text.begin(), std::min(N, text.size()), std::begin(field));
}

std::optional<std::vector<std::uint8_t>> value_of(const Object& object, CK_ATTRIBUTE_TYPE type) {
    if (type == CKA_CLASS) {
        std::vector<std::uint8_t> bytes(sizeof(CK_OBJECT_CLASS));
        std::memcpy(bytes.data(), &object.object_class, bytes.size());
        return bytes;
    }
    auto it = object.attributes.find(type);
    return it != object.attributes.end() ? std::optional(it->second) : std::nullopt;
}

// ---- the module's functions ---------------------------------------------------------------------

CK_RV initialize(CK_VOID_PTR arguments) {
    std::string text = "args=null";
    if (arguments != nullptr) {
        const auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(arguments);
        const bool no_callbacks = a->CreateMutex == nullptr && a->DestroyMutex == nullptr &&
                                  a->LockMutex == nullptr && a->UnlockMutex == nullptr;
        text = "flags=" + number(a->flags, true) + (no_callbacks ? " mutexes=null" : " mutexes") +
               (a->pReserved == nullptr ? " reserved=null" : " reserved");
    }
    const auto forced = record("C_Initialize", text);
    if (state().initialized) {
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    }
    if (forced) {
        return *forced;
    }
    state().initialized = true;
    return CKR_OK;
}

CK_RV finalize(CK_VOID_PTR reserved) {
    const auto forced = record("C_Finalize", reserved == nullptr ? "null" : "reserved");
    if (auto refused = uninitialised()) {
        return *refused;
    }
    // Whatever it answers, the module is finalised.
    state().initialized = false;
    state().sessions.clear();
    state().logged_in.clear();
    return forced.value_or(CKR_OK);
}

CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    State& s = state();
    const auto forced = record("C_GetSlotList", "present=" + number(present) +
                                                    " list=" + (list == nullptr ? "null" : "buf") +
                                                    " count=" + number(*count));
    if (auto refused = uninitialised()) {
        return *refused;
    }
    const auto& lists = s.script.slot_lists;
    const auto& slots = lists.empty() ? std::vector<CK_SLOT_ID>{}
                                      : lists[std::min(s.slot_list_calls++, lists.size() - 1)];
    if (forced) {
        return *forced;
    }
    if (list == nullptr) {
        *count = slots.size();
        return CKR_OK;
    }
    if (*count < slots.size()) {
        *count = slots.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(slots.begin(), slots.end(), list);
    *count = slots.size();
    return CKR_OK;
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR handle) {
    std::string text = "slot=" + number(slot) + " flags=" + number(flags, true);
    if (application != nullptr || notify != nullptr) {
        text += " callback";
    }
    const auto forced = record("C_OpenSession", text);
    if (auto refused = uninitialised()) {
        return *refused;
    }
    if (!known_slot(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    // Every session is a serial one: a call without the flag asks for the parallel sessions no
    // module has offered since version 2.01.
    if ((flags & CKF_SERIAL_SESSION) == 0) {
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    }
    if (forced) {
        return *forced;
    }
    *handle = state().next_session++;
    state().sessions[*handle] = Session{slot, std::nullopt, std::nullopt};
    return CKR_OK;
}

CK_RV close_session(CK_SESSION_HANDLE handle) {
    const auto forced = record("C_CloseSession", number(handle));
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    // Whatever it answers, the session is closed; with the slot's last one goes its login.
    State& s = state();
    const CK_SLOT_ID slot = (*session)->slot;
    s.sessions.erase(handle);
    if (std::none_of(s.sessions.begin(), s.sessions.end(),
                     [&](const auto& open) { return open.second.slot == slot; })) {
        s.logged_in.erase(slot);
    }
    return forced.value_or(CKR_OK);
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
    const auto forced = record("C_GetTokenInfo", "slot=" + number(slot));
    if (auto refused = uninitialised()) {
        return *refused;
    }
    if (!known_slot(slot)) {
        return CKR_SLOT_ID_INVALID;
    }
    if (forced) {
        return *forced;
    }
    const Token& token = state().script.tokens[slot];
    const std::string label = token.label.empty() ? "fake token " + number(slot) : token.label;
    const std::string serial_number = token.serial_number.empty()
                                          ? number(state().resets) + "-" + number(slot)
                                          : token.serial_number;
    *info = CK_TOKEN_INFO{};
    padded(info->label, label);
    padded(info->serialNumber, serial_number);
    info->flags = state().script.token_flags;
    return CKR_OK;
}

CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
    const std::string given =
        pin == nullptr ? "null" : std::string(reinterpret_cast<char*>(pin), length);
    const auto forced =
        record("C_Login", number(handle) + " user=" + number(user) + " pin=" + given);
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    const CK_SLOT_ID slot = (*session)->slot;
    // The login is the token's, shared by every session on it.
    if (auto it = state().logged_in.find(slot); it != state().logged_in.end()) {
        return it->second == user ? CKR_USER_ALREADY_LOGGED_IN : CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    if (forced) {
        return *forced;
    }
    if (given != state().script.tokens[slot].pin) {
        return CKR_PIN_INCORRECT;
    }
    state().logged_in.emplace(slot, user);
    return CKR_OK;
}

CK_RV logout(CK_SESSION_HANDLE handle) {
    const auto forced = record("C_Logout", number(handle));
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    if (!state().logged_in.contains((*session)->slot)) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (forced) {
        return *forced;
    }
    state().logged_in.erase((*session)->slot);
    return CKR_OK;
}

CK_RV find_objects_init(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
    const auto forced = record("C_FindObjectsInit", number(handle) + " " + render(search, count));
    const auto open = open_session_of(handle);
    if (!open) {
        return open.error();
    }
    Session* session = *open;
    // One search at a time in a session.
    if (session->pending) {
        return CKR_OPERATION_ACTIVE;
    }
    if (forced) {
        return *forced;
    }
    std::vector<CK_OBJECT_HANDLE> matches;
    const auto& objects = state().script.objects[session->slot];
    // What a public session sees: the private classes only once the token is logged in.
    const bool logged_in = state().logged_in.contains(session->slot);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!logged_in && state().script.private_classes.contains(objects[i].object_class)) {
            continue;
        }
        const bool match = std::all_of(search, search + count, [&](const CK_ATTRIBUTE& a) {
            const auto value = value_of(objects[i], a.type);
            return value && value->size() == a.ulValueLen &&
                   std::memcmp(value->data(), a.pValue, a.ulValueLen) == 0;
        });
        if (match) {
            matches.push_back(handle_of(session->slot, i));
        }
    }
    session->pending = std::move(matches);
    return CKR_OK;
}

CK_RV find_objects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR found, CK_ULONG max,
                   CK_ULONG_PTR count) {
    // The record tells how many handles the call gives, or would give if not forced to fail.
    const auto open = open_session_of(handle);
    auto* pending = open && (*open)->pending ? &*(*open)->pending : nullptr;
    const CK_ULONG n = pending != nullptr ? std::min<CK_ULONG>(max, pending->size()) : 0;
    const auto forced =
        record("C_FindObjects", number(handle) + " max=" + number(max) + " -> " + number(n));
    if (!open) {
        return open.error();
    }
    if (pending == nullptr) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (forced) {
        return *forced;
    }
    std::copy_n(pending->begin(), n, found);
    pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(n));
    *count = n;
    return CKR_OK;
}

CK_RV find_objects_final(CK_SESSION_HANDLE handle) {
    const auto forced = record("C_FindObjectsFinal", number(handle));
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    if (!(*session)->pending) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    if (forced) {
        return *forced;
    }
    (*session)->pending.reset();
    return CKR_OK;
}

CK_RV get_attribute_value(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
    const auto forced = record("C_GetAttributeValue", number(handle) + " obj=" + number(object) +
                                                          " " + render(attributes, count));
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    if (forced) {
        return *forced;
    }
    const Object* found = find_object((*session)->slot, object);
    if (found == nullptr) {
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = attributes[i];
        const auto value = value_of(*found, a.type);
        if (found->sensitive.contains(a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (!value) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (a.pValue == nullptr) {
            a.ulValueLen = value->size();
        } else if (a.ulValueLen < value->size()) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            std::copy(value->begin(), value->end(), static_cast<std::uint8_t*>(a.pValue));
            a.ulValueLen = value->size();
        }
    }
    return rv;
}

CK_RV sign_init(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    std::string text = number(handle) + " mech=" + number(mechanism->mechanism, true) +
                       (mechanism->pParameter == nullptr ? " param=null" : " param") + "/" +
                       number(mechanism->ulParameterLen) + " key=" + number(key);
    const auto forced = record("C_SignInit", text);
    const auto session = open_session_of(handle);
    if (!session) {
        return session.error();
    }
    if ((*session)->sign_key) {
        return CKR_OPERATION_ACTIVE;
    }
    if (forced) {
        return *forced;
    }
    (*session)->sign_key = key;
    return CKR_OK;
}

// What C_Sign answers in a session with an active signature.
CK_RV signature_into(const Session& session, std::span<const CK_BYTE> data, CK_BYTE_PTR out,
                     CK_ULONG_PTR out_length) {
    const Script& script = state().script;
    std::vector<CK_BYTE> signature(script.signature_length);
    if (script.signer) {
        signature = script.signer(*session.sign_key, data);
        if (signature.empty()) {
            return CKR_FUNCTION_FAILED;
        }
    } else {
        for (std::size_t i = 0; i < signature.size(); ++i) {
            signature[i] = static_cast<CK_BYTE>(i);
        }
    }
    const auto wanted = static_cast<CK_ULONG>(signature.size());
    if (out == nullptr) {
        *out_length = wanted;
        return CKR_OK;
    }
    if (*out_length < wanted) {
        *out_length = wanted;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(signature.begin(), signature.end(), out);
    *out_length = wanted;
    return CKR_OK;
}

CK_RV sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR out,
           CK_ULONG_PTR out_length) {
    const std::string text = number(handle) + " data=" +
                             chancela::hex({static_cast<const std::uint8_t*>(data), length}) +
                             " out=" + (out == nullptr ? "null" : number(*out_length));
    const auto forced = record("C_Sign", text);
    const auto open = open_session_of(handle);
    if (!open) {
        return open.error();
    }
    Session& session = **open;
    if (!session.sign_key) {
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    const CK_RV rv = forced ? *forced : signature_into(session, {data, length}, out, out_length);
    // Only a buffer too small, or a successful call that asks for the length, leaves the
    // signature active; every other answer, a failure included, ends it.
    if (rv != CKR_BUFFER_TOO_SMALL && !(rv == CKR_OK && out == nullptr)) {
        session.sign_key.reset();
    }
    return rv;
}

CK_FUNCTION_LIST function_list;

template <typename Fn> void put(Fn& entry, Fn function, const char* name) {
    entry = state().script.missing.contains(name) ? nullptr : function;
}

} // namespace

void reset() {
    const unsigned long resets = state().resets + 1;
    state() = State{};
    state().resets = resets;
}
void clear_calls() {
    state().calls.clear();
}
Script& script() {
    return state().script;
}
const std::vector<std::string>& calls() {
    return state().calls;
}

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const std::string& call : state().calls) {
        names.push_back(call.substr(0, call.find('(')));
    }
    return names;
}

} // namespace chancela::fake_pkcs11

#ifdef _WIN32
#define FAKE_PKCS11_EXPORT __declspec(dllexport)
#else
#define FAKE_PKCS11_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_PKCS11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    using namespace chancela::fake_pkcs11;
    if (auto forced = record("C_GetFunctionList", "")) {
        return *forced;
    }
    function_list = CK_FUNCTION_LIST{};
    function_list.version = {2, 40};
    put(function_list.C_Initialize, &initialize, "C_Initialize");
    put(function_list.C_Finalize, &finalize, "C_Finalize");
    put(function_list.C_GetFunctionList, &C_GetFunctionList, "C_GetFunctionList");
    put(function_list.C_GetSlotList, &get_slot_list, "C_GetSlotList");
    put(function_list.C_GetTokenInfo, &get_token_info, "C_GetTokenInfo");
    put(function_list.C_OpenSession, &open_session, "C_OpenSession");
    put(function_list.C_CloseSession, &close_session, "C_CloseSession");
    put(function_list.C_Login, &login, "C_Login");
    put(function_list.C_Logout, &logout, "C_Logout");
    put(function_list.C_FindObjectsInit, &find_objects_init, "C_FindObjectsInit");
    put(function_list.C_FindObjects, &find_objects, "C_FindObjects");
    put(function_list.C_FindObjectsFinal, &find_objects_final, "C_FindObjectsFinal");
    put(function_list.C_GetAttributeValue, &get_attribute_value, "C_GetAttributeValue");
    put(function_list.C_SignInit, &sign_init, "C_SignInit");
    put(function_list.C_Sign, &sign, "C_Sign");
    *list = &function_list;
    return CKR_OK;
}
