// The fake module refuses what a strict vendor module refuses, with the same return values, so
// that a token test fails wherever such a module would fail the token layer. Each row calls the
// module's function list directly, as the token layer does, and checks every answer.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_module/fake_pkcs11.hpp"

// C linkage ties this declaration to the module's exported entry point, so the linker binds the
// test to the fake module itself. It is called once, and every other module call goes through the
// list it returns.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace chancela::test {
namespace {

namespace fake = chancela::fake_pkcs11;

// Several values reach the same function with different arguments: OpenSession and OpenParallel
// both call C_OpenSession, and the three signing values all call C_Sign.
enum class Op {
    Initialize,
    Finalize,
    GetSlotList,
    GetTokenInfo, // arg: the slot
    OpenSession,  // arg: the slot; a serial read/write session
    OpenParallel, // slot 1, without CKF_SERIAL_SESSION
    UseHandle,    // no call: the following calls use the handle arg
    CloseSession,
    Login, // arg: the user type
    Logout,
    FindObjectsInit,
    FindObjects,
    FindObjectsFinal,
    GetAttributeValue, // of the slot's first object
    SignInit,
    SignLength, // C_Sign without an output buffer
    SignShort,  // C_Sign into a buffer of one byte
    Sign,       // C_Sign into a buffer large enough
};

// One call and the return value it must give. The default arg of 1 fits both uses: it is slot 1
// for the slot calls and CKU_USER for Login, so a Login step without an arg logs in the ordinary
// user. CKU_SO is 0 and has to be spelled out.
struct Step {
    Op op;
    CK_RV expected;
    CK_ULONG arg = 1;
};

// The steps run in order on a module reset for the row, so each answer depends on the steps before
// it. The entries of returns are forced values in the form Script::returns takes; left empty, the
// module answers by its own rules.
struct Row {
    std::string name;
    std::vector<Step> steps;
    std::map<std::string, CK_RV> returns = {};
};

// Makes the calls of one row on the function list, through the session it opened last.
class Caller {
public:
    // Keeps a reference, so the function list must outlive the caller.
    explicit Caller(const CK_FUNCTION_LIST& functions) : f_(functions) {}

    // Hands back the module's raw return value and leaves the judging to the test. Output such as
    // counts, found handles and signatures is dropped, because the rows check return values alone.
    CK_RV call(const Step& step) {
        switch (step.op) {
        case Op::Initialize:
            return f_.C_Initialize(nullptr);
        case Op::Finalize:
            return f_.C_Finalize(nullptr);
        case Op::GetSlotList: {
            // A null list asks for the number of slots only, which is enough to see whether the
            // call is allowed.
            CK_ULONG count = 0;
            return f_.C_GetSlotList(CK_TRUE, nullptr, &count);
        }
        case Op::GetTokenInfo: {
            CK_TOKEN_INFO info{};
            return f_.C_GetTokenInfo(step.arg, &info);
        }
        case Op::OpenSession:
            // The new handle replaces the one held, without closing the earlier session. In the
            // row on a second login both sessions therefore stay open, and the later Login steps
            // show that the login belongs to the token and not to the session.
            return f_.C_OpenSession(step.arg, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &session_);
        case Op::OpenParallel:
            return f_.C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &session_);
        case Op::UseHandle:
            session_ = step.arg;
            return CKR_OK;
        case Op::CloseSession:
            // The handle is kept after the close, so a further step can present a stale one and
            // get CKR_SESSION_HANDLE_INVALID.
            return f_.C_CloseSession(session_);
        case Op::Login: {
            // Matches the default PIN of fake::Token. As an array of characters it has no
            // terminating zero, so sizeof gives the 4 bytes C_Login expects.
            CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
            return f_.C_Login(session_, step.arg, pin, sizeof pin);
        }
        case Op::Logout:
            return f_.C_Logout(session_);
        case Op::FindObjectsInit:
            // An empty template matches every object the session can see.
            return f_.C_FindObjectsInit(session_, nullptr, 0);
        case Op::FindObjects: {
            CK_OBJECT_HANDLE found[4] = {};
            CK_ULONG count = 0;
            return f_.C_FindObjects(session_, found, 4, &count);
        }
        case Op::FindObjectsFinal:
            return f_.C_FindObjectsFinal(session_);
        case Op::GetAttributeValue: {
            // A null value pointer asks for the attribute's length, so no buffer is needed. The
            // handle is 1 * 1000 + 0 + 1 = 1001, the object the test puts in slot 1.
            CK_ATTRIBUTE probe{CKA_VALUE, nullptr, 0};
            return f_.C_GetAttributeValue(session_, fake::handle_of(1, 0), &probe, 1);
        }
        case Op::SignInit: {
            CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
            // Handle 1001 is a certificate in these rows, yet they expect CKR_OK here. They test
            // the state of the signature operation and rely on the module not checking the class
            // of the key.
            return f_.C_SignInit(session_, &mechanism, fake::handle_of(1, 0));
        }
        case Op::SignLength:
        case Op::SignShort:
        case Op::Sign: {
            CK_BYTE data[] = {1, 2, 3};
            // 256 bytes hold the default signature_length exactly, while one byte is too short.
            // For SignLength the buffer exists but a null pointer is passed in its place, which
            // turns the call into a question for the length.
            std::vector<CK_BYTE> signature(step.op == Op::Sign ? 256 : 1);
            CK_ULONG length = static_cast<CK_ULONG>(signature.size());
            return f_.C_Sign(session_, data, sizeof data,
                             step.op == Op::SignLength ? nullptr : signature.data(), &length);
        }
        }
        // Reached only by a value outside the enumeration, since each case returns.
        return CKR_GENERAL_ERROR;
    }

private:
    const CK_FUNCTION_LIST& f_;
    // Stays 0 until a session is opened. The row on calls before C_Initialize uses this handle and
    // expects CKR_CRYPTOKI_NOT_INITIALIZED, so the module has to check its initialisation before
    // the handle.
    CK_SESSION_HANDLE session_ = 0;
};

// A module initialised, with a serial session open on slot 1.
std::vector<Step> opened(std::vector<Step> then) {
    // These two steps count in the failure message: the first step a row passes to opened() is
    // reported as step 3.
    std::vector<Step> steps = {{Op::Initialize, CKR_OK}, {Op::OpenSession, CKR_OK}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

TEST(FakeModuleRules, RefusesWhatTheStandardForbids) {
    // A number such as "#3" counts the calls of that function within the row, refused ones and
    // length questions included. In the row on forced values, the third C_Login is forced to
    // CKR_DEVICE_ERROR but answers CKR_USER_ALREADY_LOGGED_IN, as the second one succeeded. The
    // forced C_Logout leaves the token logged in, or the second one would answer
    // CKR_USER_NOT_LOGGED_IN.
    const std::vector<Row> rows = {
        // Initialisation.
        {"calls before C_Initialize",
         {{Op::GetSlotList, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::GetTokenInfo, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::OpenSession, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::CloseSession, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::Login, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::FindObjects, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::Sign, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::Finalize, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::Initialize, CKR_OK}}},
        {"a second C_Initialize",
         {{Op::Initialize, CKR_OK},
          {Op::Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED},
          {Op::GetSlotList, CKR_OK}}},
        {"calls after C_Finalize, and initialising again",
         opened({{Op::Finalize, CKR_OK},
                 {Op::GetSlotList, CKR_CRYPTOKI_NOT_INITIALIZED},
                 {Op::FindObjectsInit, CKR_CRYPTOKI_NOT_INITIALIZED},
                 {Op::CloseSession, CKR_CRYPTOKI_NOT_INITIALIZED},
                 {Op::Finalize, CKR_CRYPTOKI_NOT_INITIALIZED},
                 {Op::Initialize, CKR_OK},
                 {Op::FindObjectsInit, CKR_SESSION_HANDLE_INVALID}})},
        // Slots and sessions.
        {"a session without CKF_SERIAL_SESSION",
         {{Op::Initialize, CKR_OK}, {Op::OpenParallel, CKR_SESSION_PARALLEL_NOT_SUPPORTED}}},
        {"a slot no slot list names",
         {{Op::Initialize, CKR_OK},
          {Op::OpenSession, CKR_SLOT_ID_INVALID, 2},
          {Op::GetTokenInfo, CKR_SLOT_ID_INVALID, 2},
          {Op::GetTokenInfo, CKR_OK, 1}}},
        {"a handle never opened",
         {{Op::Initialize, CKR_OK},
          {Op::UseHandle, CKR_OK, 999},
          {Op::Login, CKR_SESSION_HANDLE_INVALID},
          {Op::Logout, CKR_SESSION_HANDLE_INVALID},
          {Op::FindObjectsInit, CKR_SESSION_HANDLE_INVALID},
          {Op::FindObjects, CKR_SESSION_HANDLE_INVALID},
          {Op::FindObjectsFinal, CKR_SESSION_HANDLE_INVALID},
          {Op::GetAttributeValue, CKR_SESSION_HANDLE_INVALID},
          {Op::SignInit, CKR_SESSION_HANDLE_INVALID},
          {Op::Sign, CKR_SESSION_HANDLE_INVALID},
          {Op::CloseSession, CKR_SESSION_HANDLE_INVALID}}},
        {"a handle already closed", opened({{Op::CloseSession, CKR_OK},
                                            {Op::CloseSession, CKR_SESSION_HANDLE_INVALID},
                                            {Op::GetAttributeValue, CKR_SESSION_HANDLE_INVALID}})},
        // Login state, the token's for all its sessions.
        {"a second login of the same user",
         opened({{Op::Login, CKR_OK, CKU_USER},
                 {Op::Login, CKR_USER_ALREADY_LOGGED_IN, CKU_USER},
                 {Op::OpenSession, CKR_OK},
                 {Op::Login, CKR_USER_ALREADY_LOGGED_IN, CKU_USER},
                 {Op::Login, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKU_SO}})},
        {"a logout when not logged in", opened({{Op::Logout, CKR_USER_NOT_LOGGED_IN},
                                                {Op::Login, CKR_OK, CKU_USER},
                                                {Op::Logout, CKR_OK},
                                                {Op::Logout, CKR_USER_NOT_LOGGED_IN},
                                                {Op::Login, CKR_OK, CKU_USER}})},
        {"the close of the token's last session logs it out",
         opened({{Op::Login, CKR_OK, CKU_USER},
                 {Op::CloseSession, CKR_OK},
                 {Op::OpenSession, CKR_OK},
                 {Op::Logout, CKR_USER_NOT_LOGGED_IN},
                 {Op::Login, CKR_OK, CKU_USER}})},
        // Searches.
        {"C_FindObjects and C_FindObjectsFinal without C_FindObjectsInit",
         opened({{Op::FindObjects, CKR_OPERATION_NOT_INITIALIZED},
                 {Op::FindObjectsFinal, CKR_OPERATION_NOT_INITIALIZED}})},
        {"a second search while one is active",
         opened({{Op::FindObjectsInit, CKR_OK},
                 {Op::FindObjectsInit, CKR_OPERATION_ACTIVE},
                 {Op::FindObjects, CKR_OK},
                 {Op::FindObjectsFinal, CKR_OK},
                 {Op::FindObjects, CKR_OPERATION_NOT_INITIALIZED},
                 {Op::FindObjectsInit, CKR_OK}})},
        {"a failing C_FindObjects leaves the search active",
         opened({{Op::FindObjectsInit, CKR_OK},
                 {Op::FindObjects, CKR_DEVICE_ERROR},
                 {Op::FindObjectsInit, CKR_OPERATION_ACTIVE},
                 {Op::FindObjectsFinal, CKR_OK}}),
         {{"C_FindObjects#1", CKR_DEVICE_ERROR}}},
        // Signatures.
        {"C_Sign without C_SignInit", opened({{Op::Sign, CKR_OPERATION_NOT_INITIALIZED},
                                              {Op::SignLength, CKR_OPERATION_NOT_INITIALIZED}})},
        {"a signature stays active through the length and a short buffer, then ends",
         opened({{Op::SignInit, CKR_OK},
                 {Op::SignInit, CKR_OPERATION_ACTIVE},
                 {Op::SignLength, CKR_OK},
                 {Op::SignShort, CKR_BUFFER_TOO_SMALL},
                 {Op::Sign, CKR_OK},
                 {Op::Sign, CKR_OPERATION_NOT_INITIALIZED},
                 {Op::SignInit, CKR_OK}})},
        {"a failing C_Sign ends the signature",
         opened({{Op::SignInit, CKR_OK},
                 {Op::SignLength, CKR_DEVICE_ERROR},
                 {Op::Sign, CKR_OPERATION_NOT_INITIALIZED}}),
         {{"C_Sign#1", CKR_DEVICE_ERROR}}},
        // The script's forced values answer allowed calls only.
        {"a forced value answers an allowed call, never a refused one",
         opened({{Op::Login, CKR_PIN_LOCKED, CKU_USER},
                 {Op::Login, CKR_OK, CKU_USER},
                 {Op::Login, CKR_USER_ALREADY_LOGGED_IN, CKU_USER},
                 {Op::Logout, CKR_DEVICE_ERROR},
                 {Op::Logout, CKR_DEVICE_ERROR}}),
         {{"C_Login#1", CKR_PIN_LOCKED},
          {"C_Login#3", CKR_DEVICE_ERROR},
          {"C_Logout", CKR_DEVICE_ERROR}}},
        {"a forced C_Finalize or C_CloseSession still finalises or closes",
         opened({{Op::CloseSession, CKR_DEVICE_ERROR},
                 {Op::CloseSession, CKR_SESSION_HANDLE_INVALID},
                 {Op::Finalize, CKR_DEVICE_ERROR},
                 {Op::GetSlotList, CKR_CRYPTOKI_NOT_INITIALIZED},
                 {Op::Initialize, CKR_OK}}),
         {{"C_CloseSession#1", CKR_DEVICE_ERROR}, {"C_Finalize", CKR_DEVICE_ERROR}}},
        {"a forced C_Initialize leaves the module uninitialised",
         {{Op::Initialize, CKR_DEVICE_ERROR},
          {Op::GetSlotList, CKR_CRYPTOKI_NOT_INITIALIZED},
          {Op::Initialize, CKR_OK}},
         {{"C_Initialize#1", CKR_DEVICE_ERROR}}},
    };

    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
    // The rows dereference the list, so the test has to stop here if there is none.
    ASSERT_NE(list, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comes before the script is filled, because it clears the script along with the sessions
        // and logins of the row before.
        fake::reset();
        // Gives handle 1001 something to name; without it the attribute and signature steps would
        // ask for an object that does not exist.
        fake::script().objects[1] = {fake::Object{CKO_CERTIFICATE, {{CKA_VALUE, {1}}}, {}}};
        fake::script().returns = row.returns;
        // A new caller for each row starts from handle 0, so no handle leaks in from the row
        // before.
        Caller caller(*list);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            // A mismatch does not stop the row, so the later steps still run and are reported. As
            // they build on the state left by earlier ones, the first step reported is the one to
            // look at.
            EXPECT_EQ(caller.call(row.steps[i]), row.steps[i].expected) << "step " << i + 1;
        }
    }
}

} // namespace
} // namespace chancela::test
