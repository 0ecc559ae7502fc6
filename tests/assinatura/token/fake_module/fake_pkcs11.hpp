#pragma once

// A scriptable PKCS#11 module for the token tests. The test links it and scripts it through
// script(); the token layer loads the same library by its path and calls it through its function
// list. Every call is recorded, with its arguments, in calls().
//
// Like a strict vendor module it refuses, with the standard's return value, what the standard
// forbids: any call but C_GetFunctionList and C_Initialize while not initialised, a second
// C_Initialize, a session that is not serial, a slot no slot list names, a session handle that is
// not open, a second login of a logged-in token and a logout of one that is not, a second search
// or signature while one is active in the session, and C_FindObjects, C_FindObjectsFinal or
// C_Sign with none active.

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "plataforma/pkcs11.hpp"

namespace chancela::fake_pkcs11 {

struct Object {
    CK_OBJECT_CLASS object_class = CKO_DATA;
    std::map<CK_ATTRIBUTE_TYPE, std::vector<std::uint8_t>> attributes;
    std::set<CK_ATTRIBUTE_TYPE> sensitive; // reported as CKR_ATTRIBUTE_SENSITIVE
};

// One slot's token: the PIN it takes, and the label and serialNumber its CK_TOKEN_INFO reports
// (padded with blanks, or cut, to their 32 and 16 bytes).
struct Token {
    std::string pin = "1234";
    std::string label;         // empty: "fake token {slot}"
    std::string serial_number; // empty: "{n}-{slot}", where n counts the calls of reset()
};

struct Script {
    // The i-th C_GetSlotList call sees the i-th list; the last one repeats.
    std::vector<std::vector<CK_SLOT_ID>> slot_lists{{1}};
    // The objects of each slot's token; the handle of objects[slot][i] is slot * 1000 + i + 1.
    std::map<CK_SLOT_ID, std::vector<Object>> objects;
    // Forced return values: "C_Login" for every call, "C_Login#2" for the second call only. A
    // call the module refuses answers the refusal instead; a forced C_Finalize or C_CloseSession
    // still finalises or closes, and a forced C_Sign ends the signature as a failing one does.
    std::map<std::string, CK_RV> returns;
    // Entries left null in the function list.
    std::set<std::string> missing;
    // The token of each slot; a slot without an entry holds a Token of defaults, and after each
    // reset() another token, as its serial number tells.
    std::map<CK_SLOT_ID, Token> tokens;
    // The classes of the objects C_FindObjects finds only once the slot's token is logged in.
    std::set<CK_OBJECT_CLASS> private_classes{CKO_PRIVATE_KEY};
    // CK_TOKEN_INFO flags C_GetTokenInfo reports for every slot.
    CK_FLAGS token_flags = 0;
    CK_ULONG signature_length = 256;
    // Makes C_Sign's signature of `data` with the key object; unset, the signature is
    // signature_length bytes 0, 1, 2...
    std::function<std::vector<CK_BYTE>(CK_OBJECT_HANDLE key, std::span<const CK_BYTE> data)> signer;
};

// Clears the script, the record and the module's state.
void reset();
// Clears the record alone.
void clear_calls();
Script& script();

// One line per call, such as "C_OpenSession(slot=1 flags=0x6)".
const std::vector<std::string>& calls();
// The function names alone, in call order.
std::vector<std::string> call_names();

inline CK_OBJECT_HANDLE handle_of(CK_SLOT_ID slot, std::size_t index) {
    return static_cast<CK_OBJECT_HANDLE>(slot * 1000 + index + 1);
}

} // namespace chancela::fake_pkcs11
