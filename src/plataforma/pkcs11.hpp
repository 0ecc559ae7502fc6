/*
 * Describes the binary interface between a caller and a separately built token module, so field
 * order, integer widths and padding are a contract and not a matter of style. A caller gets the
 * module's function list through C_GetFunctionList and makes its other calls through that table.
 * The usual path is C_Initialize, a slot from C_GetSlotList, C_OpenSession, C_Login, an object
 * search, then C_SignInit and C_Sign. Slots, sessions and objects are plain integers that have a
 * meaning only inside the module. Results come back as CK_RV codes, and the assertions after the
 * structures check the sizes at compile time.
 */
#pragma once

// The PKCS#11 2.x C interface (Cryptoki): the types, the complete function list and the constants
// this service uses, declared from the standard. On Windows CK_ULONG is 32 bits and every
// structure is packed to 1 byte; elsewhere the platform's native conventions (unsigned long,
// natural alignment) apply, which is what modules built for Linux expect.

#include <cstdint>

#ifdef _WIN32
#pragma pack(push, 1)
#endif

extern "C" {

// ---- basic types --------------------------------------------------------------------------------

using CK_BYTE = unsigned char;
using CK_CHAR = CK_BYTE;
using CK_UTF8CHAR = CK_BYTE;
using CK_BBOOL = CK_BYTE;
using CK_ULONG = unsigned long;
using CK_LONG = long;
using CK_FLAGS = CK_ULONG;

using CK_BYTE_PTR = CK_BYTE*;
using CK_CHAR_PTR = CK_CHAR*;
using CK_UTF8CHAR_PTR = CK_UTF8CHAR*;
using CK_ULONG_PTR = CK_ULONG*;
using CK_VOID_PTR = void*;
using CK_VOID_PTR_PTR = void**;

using CK_RV = CK_ULONG;
using CK_SLOT_ID = CK_ULONG;
using CK_SLOT_ID_PTR = CK_SLOT_ID*;
using CK_SESSION_HANDLE = CK_ULONG;
using CK_SESSION_HANDLE_PTR = CK_SESSION_HANDLE*;
using CK_OBJECT_HANDLE = CK_ULONG;
using CK_OBJECT_HANDLE_PTR = CK_OBJECT_HANDLE*;
using CK_OBJECT_CLASS = CK_ULONG;
using CK_ATTRIBUTE_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE = CK_ULONG;
using CK_MECHANISM_TYPE_PTR = CK_MECHANISM_TYPE*;
using CK_KEY_TYPE = CK_ULONG;
using CK_CERTIFICATE_TYPE = CK_ULONG;
using CK_USER_TYPE = CK_ULONG;
using CK_STATE = CK_ULONG;
using CK_NOTIFICATION = CK_ULONG;

// Two bytes with alignment 1, so it takes the same space packed or not; what follows it may still
// be padded.
struct CK_VERSION {
    CK_BYTE major;
    // A number in hundredths: 2.20 is major 2 and minor 20, and a minor of 1 means 2.01.
    CK_BYTE minor;
};

// The text fields here and in the slot and token structures are padded with blanks and have no
// terminating zero, so they must be read by their array size and trimmed.
struct CK_INFO {
    CK_VERSION cryptokiVersion;
    CK_UTF8CHAR manufacturerID[32];
    // Shows why the packing matters: 2 + 32 bytes come before it, so it lies at offset 34 when
    // packed, but at 40 with the 8-byte alignment of 64-bit Linux.
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
};

// Describes the reader, which exists whether or not a token is inserted; the token itself is
// described by CK_TOKEN_INFO.
struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
};

// Describes the inserted token. The four text fields add up to 96 bytes, so `flags` lies at offset
// 96 under either packing.
struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    // The CKF_USER_PIN_ bits below are tested here. They can change with each login attempt, so
    // fetch the structure again instead of relying on an old copy.
    CK_FLAGS flags;
    // Zero means no practical limit, not that no session can be opened; the counts may also be
    // CK_UNAVAILABLE_INFORMATION.
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    // PIN lengths count bytes, not characters, so a UTF-8 PIN with accented letters is longer than
    // it looks.
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // Digits without separators or terminator, YYYYMMDDhhmmss and two reserved characters, 16 in
    // all. It has a meaning only for a token with a clock.
    CK_CHAR utcTime[16];
};

struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
};

// The unit of the sizes depends on the mechanism; for RSA they are bits, so a 2048-bit key is
// compared as 2048.
struct CK_MECHANISM_INFO {
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};

// One entry of a template, used both to describe objects to search for or create and to read
// values back. For reading, a first call with a null pValue fills in the length, and a second one
// with a buffer of that length gets the value.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    // The caller owns this memory, and it must stay valid for the duration of the call.
    CK_VOID_PTR pValue;
    // In bytes, and both input and output when reading. A CK_ULONG value such as CKA_CLASS is 8
    // bytes on 64-bit Linux but 4 on Windows, so use sizeof. An attribute that cannot be read
    // comes back with all bits set, which must not be taken as a size to allocate.
    CK_ULONG ulValueLen;
};

// An algorithm with its parameters. The RSA PKCS #1 v1.5 mechanisms declared below take none: null
// pointer, length 0.
struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
};

using CK_INFO_PTR = CK_INFO*;
using CK_SLOT_INFO_PTR = CK_SLOT_INFO*;
using CK_TOKEN_INFO_PTR = CK_TOKEN_INFO*;
using CK_SESSION_INFO_PTR = CK_SESSION_INFO*;
using CK_MECHANISM_INFO_PTR = CK_MECHANISM_INFO*;
using CK_ATTRIBUTE_PTR = CK_ATTRIBUTE*;
using CK_MECHANISM_PTR = CK_MECHANISM*;

using CK_NOTIFY = CK_RV (*)(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR);
using CK_CREATEMUTEX = CK_RV (*)(CK_VOID_PTR_PTR);
using CK_DESTROYMUTEX = CK_RV (*)(CK_VOID_PTR);
using CK_LOCKMUTEX = CK_RV (*)(CK_VOID_PTR);
using CK_UNLOCKMUTEX = CK_RV (*)(CK_VOID_PTR);

// Optional argument of C_Initialize, which tells the module how to lock. The four callbacks are
// given all together or all left null; with null callbacks and CKF_OS_LOCKING_OK the module uses
// the system's own locks.
struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    CK_FLAGS flags;
    // Must be null, or C_Initialize answers CKR_ARGUMENTS_BAD.
    CK_VOID_PTR pReserved;
};
using CK_C_INITIALIZE_ARGS_PTR = CK_C_INITIALIZE_ARGS*;

// ---- the function list ------------------------------------------------------------------------

struct CK_FUNCTION_LIST;
using CK_FUNCTION_LIST_PTR = CK_FUNCTION_LIST*;
using CK_FUNCTION_LIST_PTR_PTR = CK_FUNCTION_LIST**;

using CK_C_Initialize = CK_RV (*)(CK_VOID_PTR pInitArgs);
using CK_C_Finalize = CK_RV (*)(CK_VOID_PTR pReserved);
using CK_C_GetInfo = CK_RV (*)(CK_INFO_PTR pInfo);
using CK_C_GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
using CK_C_GetSlotList = CK_RV (*)(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                   CK_ULONG_PTR pulCount);
using CK_C_GetSlotInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
using CK_C_GetTokenInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
using CK_C_GetMechanismList = CK_RV (*)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                        CK_ULONG_PTR pulCount);
using CK_C_GetMechanismInfo = CK_RV (*)(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                        CK_MECHANISM_INFO_PTR pInfo);
using CK_C_InitToken = CK_RV (*)(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                 CK_UTF8CHAR_PTR pLabel);
using CK_C_InitPIN = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
using CK_C_SetPIN = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin,
                              CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
using CK_C_OpenSession = CK_RV (*)(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                   CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession);
using CK_C_CloseSession = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_CloseAllSessions = CK_RV (*)(CK_SLOT_ID slotID);
using CK_C_GetSessionInfo = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
using CK_C_GetOperationState = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                         CK_ULONG_PTR pulOperationStateLen);
using CK_C_SetOperationState = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                         CK_ULONG ulOperationStateLen,
                                         CK_OBJECT_HANDLE hEncryptionKey,
                                         CK_OBJECT_HANDLE hAuthenticationKey);
using CK_C_Login = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                             CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
using CK_C_Logout = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_CreateObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject);
using CK_C_CopyObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE_PTR phNewObject);
using CK_C_DestroyObject = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
using CK_C_GetObjectSize = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ULONG_PTR pulSize);
using CK_C_GetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
using CK_C_SetAttributeValue = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                         CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
using CK_C_FindObjectsInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                       CK_ULONG ulCount);
using CK_C_FindObjects = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                   CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
using CK_C_FindObjectsFinal = CK_RV (*)(CK_SESSION_HANDLE hSession);
// The one-shot, update and final shapes shared by encryption, decryption, digesting, signing
// and verification.
using CK_C_OperationInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                     CK_OBJECT_HANDLE hKey);
using CK_C_OneShot = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen,
                               CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
using CK_C_Update = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
using CK_C_Final = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen);
using CK_C_DigestInit = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
using CK_C_DigestKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey);
using CK_C_Verify = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
using CK_C_VerifyFinal = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                   CK_ULONG ulSignatureLen);
using CK_C_GenerateKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                   CK_OBJECT_HANDLE_PTR phKey);
using CK_C_GenerateKeyPair = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                       CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                       CK_ULONG ulPublicKeyAttributeCount,
                                       CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                       CK_ULONG ulPrivateKeyAttributeCount,
                                       CK_OBJECT_HANDLE_PTR phPublicKey,
                                       CK_OBJECT_HANDLE_PTR phPrivateKey);
using CK_C_WrapKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                               CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen);
using CK_C_UnwrapKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                 CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
using CK_C_DeriveKey = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey);
using CK_C_SeedRandom = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed,
                                  CK_ULONG ulSeedLen);
using CK_C_GenerateRandom = CK_RV (*)(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData,
                                      CK_ULONG ulRandomLen);
using CK_C_GetFunctionStatus = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_CancelFunction = CK_RV (*)(CK_SESSION_HANDLE hSession);
using CK_C_WaitForSlotEvent = CK_RV (*)(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                                        CK_VOID_PTR pReserved);

// The 68 entries of version 2.x, in the order the standard fixes.
struct CK_FUNCTION_LIST {
    // Check this before using the later entries. The first pointer follows at offset 2 when packed
    // and at offset 8 on 64-bit Linux.
    CK_VERSION version;
    // Must come before the other calls, C_GetFunctionList excepted. The initialised state belongs
    // to the process, so a second user of the same module gets CKR_CRYPTOKI_ALREADY_INITIALIZED.
    CK_C_Initialize C_Initialize;
    // Ends the module's use for the whole process, including sessions opened by other code in it,
    // so only the part that initialised the module should call it.
    CK_C_Finalize C_Finalize;
    CK_C_GetInfo C_GetInfo;
    // Also exported by name, which is how the list is obtained in the first place.
    CK_C_GetFunctionList C_GetFunctionList;
    // Called twice: with a null list to get the count, then with a buffer. A reader plugged in
    // between the two can make the second call return CKR_BUFFER_TOO_SMALL, so be ready to repeat.
    CK_C_GetSlotList C_GetSlotList;
    CK_C_GetSlotInfo C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_GetMechanismList C_GetMechanismList;
    CK_C_GetMechanismInfo C_GetMechanismInfo;
    CK_C_InitToken C_InitToken;
    CK_C_InitPIN C_InitPIN;
    CK_C_SetPIN C_SetPIN;
    // The flags must contain CKF_SERIAL_SESSION; without it the call fails with
    // CKR_SESSION_PARALLEL_NOT_SUPPORTED.
    CK_C_OpenSession C_OpenSession;
    // Closing an application's last session with a token also logs it out, so a later session
    // needs a new login.
    CK_C_CloseSession C_CloseSession;
    CK_C_CloseAllSessions C_CloseAllSessions;
    CK_C_GetSessionInfo C_GetSessionInfo;
    CK_C_GetOperationState C_GetOperationState;
    CK_C_SetOperationState C_SetOperationState;
    // The login holds for all the application's sessions with that token, not just this one. A
    // second login therefore gives CKR_USER_ALREADY_LOGGED_IN, which often need not be treated as
    // a failure.
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_CreateObject C_CreateObject;
    CK_C_CopyObject C_CopyObject;
    CK_C_DestroyObject C_DestroyObject;
    CK_C_GetObjectSize C_GetObjectSize;
    // Reads several attributes at once. When one is sensitive or unknown the call returns an error
    // but still processes the others, so each ulValueLen has to be looked at.
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_SetAttributeValue C_SetAttributeValue;
    // Starts a search that takes up the session until C_FindObjectsFinal; starting another before
    // that gives CKR_OPERATION_ACTIVE. An empty template matches every object visible to the
    // session.
    CK_C_FindObjectsInit C_FindObjectsInit;
    // Returns handles in batches; a count of zero marks the end of the search.
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    // From here on many entries share a type, so the compiler would not notice two of them
    // swapped, nor would the size assertions: a call would simply reach the wrong function in the
    // module.
    CK_C_OperationInit C_EncryptInit;
    CK_C_OneShot C_Encrypt;
    // Has the one-shot shape because each step also produces output, unlike C_DigestUpdate and
    // C_SignUpdate, which only take input.
    CK_C_OneShot C_EncryptUpdate;
    CK_C_Final C_EncryptFinal;
    CK_C_OperationInit C_DecryptInit;
    CK_C_OneShot C_Decrypt;
    CK_C_OneShot C_DecryptUpdate;
    CK_C_Final C_DecryptFinal;
    CK_C_DigestInit C_DigestInit;
    CK_C_OneShot C_Digest;
    CK_C_Update C_DigestUpdate;
    CK_C_DigestKey C_DigestKey;
    CK_C_Final C_DigestFinal;
    // Binds a mechanism and a private key to the session; the data follows in C_Sign, or in
    // C_SignUpdate calls ended by C_SignFinal.
    CK_C_OperationInit C_SignInit;
    // Ends the operation, except when it only reports the length for a null output or returns
    // CKR_BUFFER_TOO_SMALL; then it can be called again without a new C_SignInit. RSA signatures
    // come most significant byte first, the reverse of CryptSignHash.
    CK_C_OneShot C_Sign;
    CK_C_Update C_SignUpdate;
    CK_C_Final C_SignFinal;
    CK_C_OperationInit C_SignRecoverInit;
    CK_C_OneShot C_SignRecover;
    CK_C_OperationInit C_VerifyInit;
    CK_C_Verify C_Verify;
    CK_C_Update C_VerifyUpdate;
    CK_C_VerifyFinal C_VerifyFinal;
    CK_C_OperationInit C_VerifyRecoverInit;
    CK_C_OneShot C_VerifyRecover;
    // The four combined entries advance two active operations with one pass over the data, so both
    // must have been initialised in the session.
    CK_C_OneShot C_DigestEncryptUpdate;
    CK_C_OneShot C_DecryptDigestUpdate;
    CK_C_OneShot C_SignEncryptUpdate;
    CK_C_OneShot C_DecryptVerifyUpdate;
    CK_C_GenerateKey C_GenerateKey;
    CK_C_GenerateKeyPair C_GenerateKeyPair;
    CK_C_WrapKey C_WrapKey;
    CK_C_UnwrapKey C_UnwrapKey;
    CK_C_DeriveKey C_DeriveKey;
    CK_C_SeedRandom C_SeedRandom;
    CK_C_GenerateRandom C_GenerateRandom;
    // Left over from parallel sessions, as is C_CancelFunction; both keep their places so that the
    // last entry stays at its offset.
    CK_C_GetFunctionStatus C_GetFunctionStatus;
    CK_C_CancelFunction C_CancelFunction;
    CK_C_WaitForSlotEvent C_WaitForSlotEvent;
};

} // extern "C"

#ifdef _WIN32
#pragma pack(pop)
#endif

// The layout every module relies on: a version and 68 function pointers; on Windows 32-bit
// integers and no padding.
#ifdef _WIN32
static_assert(sizeof(CK_ULONG) == 4);
static_assert(sizeof(CK_ATTRIBUTE) == 8 + sizeof(void*));
// With 8-byte pointers this is 2 + 544 = 546 bytes.
static_assert(sizeof(CK_FUNCTION_LIST) == sizeof(CK_VERSION) + 68 * sizeof(void*));
#else
// The version is padded to one pointer's alignment: 8 + 544 = 552 bytes on 64-bit systems. A
// missing or extra entry fails here, but a wrong order does not.
static_assert(sizeof(CK_FUNCTION_LIST) == alignof(void*) + 68 * sizeof(void*));
#endif

// ---- constants ----------------------------------------------------------------------------------

inline constexpr CK_BBOOL CK_FALSE = 0;
// One byte wide, so a boolean attribute such as CKA_SIGN needs a ulValueLen of 1; passing an int's
// size would not match.
inline constexpr CK_BBOOL CK_TRUE = 1;
// All bits set at the width of CK_ULONG: 0xFFFFFFFF on Windows, 64 bits of ones on 64-bit Linux.
inline constexpr CK_ULONG CK_UNAVAILABLE_INFORMATION = ~CK_ULONG{0};

// Initialisation, session and user.
inline constexpr CK_FLAGS CKF_LIBRARY_CANT_CREATE_OS_THREADS = 0x00000001;
// Belongs in CK_C_INITIALIZE_ARGS. It has the same value as CKF_RW_SESSION, a flag of
// C_OpenSession, so the two are told apart only by where they are passed.
inline constexpr CK_FLAGS CKF_OS_LOCKING_OK = 0x00000002;
inline constexpr CK_FLAGS CKF_RW_SESSION = 0x00000002;
// Combined with CKF_RW_SESSION it gives 0x6 for a read-write session; alone, 0x4, it opens a
// read-only one, which is enough for signing.
inline constexpr CK_FLAGS CKF_SERIAL_SESSION = 0x00000004;
// CK_TOKEN_INFO flags about the user PIN's retry counter.
inline constexpr CK_FLAGS CKF_USER_PIN_COUNT_LOW = 0x00010000;
// One more wrong PIN locks the token, so warn the user before trying, and do not retry
// automatically.
inline constexpr CK_FLAGS CKF_USER_PIN_FINAL_TRY = 0x00020000;
inline constexpr CK_FLAGS CKF_USER_PIN_LOCKED = 0x00040000;
inline constexpr CK_USER_TYPE CKU_SO = 0;
// The ordinary holder of the token, whose login gives access to private objects; CKU_SO
// administers the token instead.
inline constexpr CK_USER_TYPE CKU_USER = 1;

// Object classes.
inline constexpr CK_OBJECT_CLASS CKO_DATA = 0x00000000;
inline constexpr CK_OBJECT_CLASS CKO_CERTIFICATE = 0x00000001;
inline constexpr CK_OBJECT_CLASS CKO_PUBLIC_KEY = 0x00000002;
// Private keys are usually visible to a search only after login, so finding none before it does
// not prove that there is none.
inline constexpr CK_OBJECT_CLASS CKO_PRIVATE_KEY = 0x00000003;
inline constexpr CK_OBJECT_CLASS CKO_SECRET_KEY = 0x00000004;

// Attribute types.
inline constexpr CK_ATTRIBUTE_TYPE CKA_CLASS = 0x00000000;
inline constexpr CK_ATTRIBUTE_TYPE CKA_TOKEN = 0x00000001;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PRIVATE = 0x00000002;
inline constexpr CK_ATTRIBUTE_TYPE CKA_LABEL = 0x00000003;
// For an X.509 certificate this is its DER encoding.
inline constexpr CK_ATTRIBUTE_TYPE CKA_VALUE = 0x00000011;
inline constexpr CK_ATTRIBUTE_TYPE CKA_CERTIFICATE_TYPE = 0x00000080;
// The DER encoding of the integer, with tag and length: serial number 5 is the bytes 02 01 05.
inline constexpr CK_ATTRIBUTE_TYPE CKA_SERIAL_NUMBER = 0x00000082;
inline constexpr CK_ATTRIBUTE_TYPE CKA_KEY_TYPE = 0x00000100;
// By convention equal in a certificate, its public key and its private key, which is how the key
// for a certificate is found. The bytes are arbitrary, not text.
inline constexpr CK_ATTRIBUTE_TYPE CKA_ID = 0x00000102;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SENSITIVE = 0x00000103;
inline constexpr CK_ATTRIBUTE_TYPE CKA_SIGN = 0x00000108;
// An unsigned big-endian integer, as is CKA_PUBLIC_EXPONENT; 65537 is 01 00 01.
inline constexpr CK_ATTRIBUTE_TYPE CKA_MODULUS = 0x00000120;
inline constexpr CK_ATTRIBUTE_TYPE CKA_PUBLIC_EXPONENT = 0x00000122;

// Mechanisms.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS_KEY_PAIR_GEN = 0x00000000;
// Pads and signs but does not hash: the caller passes a complete DigestInfo. For SHA-256 that is a
// 19-byte prefix and the 32-byte digest, 51 bytes in all.
inline constexpr CK_MECHANISM_TYPE CKM_RSA_PKCS = 0x00000001;
// The module hashes the data itself, so pass the message and not its digest.
inline constexpr CK_MECHANISM_TYPE CKM_SHA256_RSA_PKCS = 0x00000040;

// Return values. Every value the standard defines is an enumerator, so that a switch over them
// without a default is checked for completeness by the compiler; a value outside the enumeration
// is a vendor's own code.
enum CK_RV_CODE : CK_ULONG {
    CKR_OK = 0x00000000,
    CKR_CANCEL = 0x00000001,
    CKR_HOST_MEMORY = 0x00000002,
    CKR_SLOT_ID_INVALID = 0x00000003,
    CKR_GENERAL_ERROR = 0x00000005,
    CKR_FUNCTION_FAILED = 0x00000006,
    CKR_ARGUMENTS_BAD = 0x00000007,
    CKR_NO_EVENT = 0x00000008,
    CKR_NEED_TO_CREATE_THREADS = 0x00000009,
    CKR_CANT_LOCK = 0x0000000A,
    CKR_ATTRIBUTE_READ_ONLY = 0x00000010,
    // From C_GetAttributeValue this and CKR_ATTRIBUTE_TYPE_INVALID can accompany valid results for
    // the template's other attributes.
    CKR_ATTRIBUTE_SENSITIVE = 0x00000011,
    CKR_ATTRIBUTE_TYPE_INVALID = 0x00000012,
    CKR_ATTRIBUTE_VALUE_INVALID = 0x00000013,
    CKR_ACTION_PROHIBITED = 0x0000001B,
    CKR_DATA_INVALID = 0x00000020,
    // For example, CKM_RSA_PKCS takes at most 11 bytes less than the modulus: 245 for a 2048-bit
    // key.
    CKR_DATA_LEN_RANGE = 0x00000021,
    CKR_DEVICE_ERROR = 0x00000030,
    CKR_DEVICE_MEMORY = 0x00000031,
    CKR_DEVICE_REMOVED = 0x00000032,
    CKR_ENCRYPTED_DATA_INVALID = 0x00000040,
    CKR_ENCRYPTED_DATA_LEN_RANGE = 0x00000041,
    CKR_FUNCTION_CANCELED = 0x00000050,
    CKR_FUNCTION_NOT_PARALLEL = 0x00000051,
    CKR_FUNCTION_NOT_SUPPORTED = 0x00000054,
    CKR_KEY_HANDLE_INVALID = 0x00000060,
    CKR_KEY_SIZE_RANGE = 0x00000062,
    CKR_KEY_TYPE_INCONSISTENT = 0x00000063,
    CKR_KEY_NOT_NEEDED = 0x00000064,
    CKR_KEY_CHANGED = 0x00000065,
    CKR_KEY_NEEDED = 0x00000066,
    CKR_KEY_INDIGESTIBLE = 0x00000067,
    CKR_KEY_FUNCTION_NOT_PERMITTED = 0x00000068,
    CKR_KEY_NOT_WRAPPABLE = 0x00000069,
    CKR_KEY_UNEXTRACTABLE = 0x0000006A,
    CKR_MECHANISM_INVALID = 0x00000070,
    CKR_MECHANISM_PARAM_INVALID = 0x00000071,
    CKR_OBJECT_HANDLE_INVALID = 0x00000082,
    CKR_OPERATION_ACTIVE = 0x00000090,
    // Also what C_Sign returns after an earlier call has already ended the operation, so a
    // repeated signature needs a new C_SignInit.
    CKR_OPERATION_NOT_INITIALIZED = 0x00000091,
    // Each of these can use up one of the token's limited attempts, so the same PIN must not be
    // sent again in a loop.
    CKR_PIN_INCORRECT = 0x000000A0,
    CKR_PIN_INVALID = 0x000000A1,
    CKR_PIN_LEN_RANGE = 0x000000A2,
    CKR_PIN_EXPIRED = 0x000000A3,
    CKR_PIN_LOCKED = 0x000000A4,
    CKR_SESSION_CLOSED = 0x000000B0,
    CKR_SESSION_COUNT = 0x000000B1,
    CKR_SESSION_HANDLE_INVALID = 0x000000B3,
    CKR_SESSION_PARALLEL_NOT_SUPPORTED = 0x000000B4,
    CKR_SESSION_READ_ONLY = 0x000000B5,
    CKR_SESSION_EXISTS = 0x000000B6,
    CKR_SESSION_READ_ONLY_EXISTS = 0x000000B7,
    CKR_SESSION_READ_WRITE_SO_EXISTS = 0x000000B8,
    CKR_SIGNATURE_INVALID = 0x000000C0,
    CKR_SIGNATURE_LEN_RANGE = 0x000000C1,
    CKR_TEMPLATE_INCOMPLETE = 0x000000D0,
    CKR_TEMPLATE_INCONSISTENT = 0x000000D1,
    CKR_TOKEN_NOT_PRESENT = 0x000000E0,
    CKR_TOKEN_NOT_RECOGNIZED = 0x000000E1,
    CKR_TOKEN_WRITE_PROTECTED = 0x000000E2,
    CKR_UNWRAPPING_KEY_HANDLE_INVALID = 0x000000F0,
    CKR_UNWRAPPING_KEY_SIZE_RANGE = 0x000000F1,
    CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT = 0x000000F2,
    CKR_USER_ALREADY_LOGGED_IN = 0x00000100,
    CKR_USER_NOT_LOGGED_IN = 0x00000101,
    CKR_USER_PIN_NOT_INITIALIZED = 0x00000102,
    CKR_USER_TYPE_INVALID = 0x00000103,
    CKR_USER_ANOTHER_ALREADY_LOGGED_IN = 0x00000104,
    CKR_USER_TOO_MANY_TYPES = 0x00000105,
    CKR_WRAPPED_KEY_INVALID = 0x00000110,
    CKR_WRAPPED_KEY_LEN_RANGE = 0x00000112,
    CKR_WRAPPING_KEY_HANDLE_INVALID = 0x00000113,
    CKR_WRAPPING_KEY_SIZE_RANGE = 0x00000114,
    CKR_WRAPPING_KEY_TYPE_INCONSISTENT = 0x00000115,
    CKR_RANDOM_SEED_NOT_SUPPORTED = 0x00000120,
    CKR_RANDOM_NO_RNG = 0x00000121,
    CKR_DOMAIN_PARAMS_INVALID = 0x00000130,
    CKR_CURVE_NOT_SUPPORTED = 0x00000140,
    // The length argument then holds the size needed, and the operation stays active for another
    // call.
    CKR_BUFFER_TOO_SMALL = 0x00000150,
    CKR_SAVED_STATE_INVALID = 0x00000160,
    CKR_INFORMATION_SENSITIVE = 0x00000170,
    CKR_STATE_UNSAVEABLE = 0x00000180,
    CKR_CRYPTOKI_NOT_INITIALIZED = 0x00000190,
    CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x00000191,
    CKR_MUTEX_BAD = 0x000001A0,
    CKR_MUTEX_NOT_LOCKED = 0x000001A1,
    CKR_NEW_PIN_MODE = 0x000001B0,
    CKR_NEXT_OTP = 0x000001B1,
    CKR_EXCEEDED_MAX_ITERATIONS = 0x000001B5,
    CKR_FIPS_SELF_TEST_FAILED = 0x000001B6,
    CKR_LIBRARY_LOAD_FAILED = 0x000001B7,
    CKR_PIN_TOO_WEAK = 0x000001B8,
    CKR_PUBLIC_KEY_INVALID = 0x000001B9,
    CKR_FUNCTION_REJECTED = 0x00000200,
};

// Values from here up belong to vendors.
inline constexpr CK_RV CKR_VENDOR_DEFINED = 0x80000000;
