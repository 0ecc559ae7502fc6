#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_fixture.hpp"
#include "support/captured_output.hpp"

namespace chancela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST_F(FakeModule, InitialisesWithOsLockingAndFinalisesAfterTheLastSession) {
    std::expected<token::Module, std::string> module = std::unexpected(std::string());
    EXPECT_EQ(stderr_of([&] { module = token::inicializar_pkcs11(module_path()); }),
              "Inicializando PKCS#11...\n");
    ASSERT_TRUE(module.has_value());
    EXPECT_THAT(fake::calls(), ElementsAre("C_GetFunctionList()",
                                           "C_Initialize(flags=0x2 mutexes=null reserved=null)"));

    auto session = token::open_session(*module, 1);
    ASSERT_TRUE(session.has_value());
    {
        auto creator_share = std::move(*module);
    }
    EXPECT_EQ(fake::call_names().back(), "C_OpenSession") << "finalised under an open session";

    {
        auto last_share = std::move(*session);
    }
    EXPECT_THAT(fake::calls(), ElementsAre("C_GetFunctionList()",
                                           "C_Initialize(flags=0x2 mutexes=null reserved=null)",
                                           "C_OpenSession(slot=1 flags=0x6)", "C_CloseSession(101)",
                                           "C_Finalize(null)"));
}

TEST_F(FakeModule, FailedInitialisationStillFinalisesTheModule) {
    fake::script().returns["C_Initialize"] = CKR_DEVICE_ERROR;
    auto module = token::inicializar_pkcs11(module_path());
    ASSERT_FALSE(module.has_value());
    EXPECT_EQ(module.error(),
              "C_Initialize: PKCS11 error: Some problem has occurred with the token and/or slot.");
    EXPECT_THAT(fake::call_names(), ElementsAre("C_GetFunctionList", "C_Initialize", "C_Finalize"));
}

TEST_F(FakeModule, LoadFailuresNameTheirCause) {
    struct Case {
        std::filesystem::path path;
        std::optional<CK_RV> function_list_rv;
        std::string expected;
    };
    const std::filesystem::path absent = module_path().parent_path() / "absent-module.so";
    const std::vector<Case> cases = {
        {absent, std::nullopt, "Falha ao carregar " + absent.string() + ": "},
        {NO_EXPORT_MODULE_PATH, std::nullopt,
         "Falha ao carregar " + std::string(NO_EXPORT_MODULE_PATH) +
             ": a biblioteca não exporta C_GetFunctionList"},
        {module_path(), CKR_HOST_MEMORY,
         "C_GetFunctionList: PKCS11 error: The computer that the Cryptoki library is running on "
         "has insufficient memory to perform the requested function."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        fake::reset();
        if (c.function_list_rv) {
            fake::script().returns["C_GetFunctionList"] = *c.function_list_rv;
        }
        auto module = token::inicializar_pkcs11(c.path);
        ASSERT_FALSE(module.has_value());
        EXPECT_THAT(module.error(), StartsWith(c.expected));
        // No module came to be, so nothing is finalised.
        EXPECT_THAT(fake::call_names(), c.function_list_rv
                                            ? std::vector<std::string>{"C_GetFunctionList"}
                                            : std::vector<std::string>{});
    }
}

TEST_F(FakeModule, SlotListIsAskedAgainWhileTheBufferIsTooSmall) {
    fake::script().slot_lists = {{7}, {7, 9}};
    auto module = initialised();
    auto slots = token::slots_with_token(module);
    ASSERT_TRUE(slots.has_value());
    EXPECT_THAT(*slots, ElementsAre(7u, 9u));
    EXPECT_THAT(fake::calls(), ElementsAre("C_GetSlotList(present=1 list=null count=0)",
                                           "C_GetSlotList(present=1 list=buf count=1)",
                                           "C_GetSlotList(present=1 list=buf count=2)"));

    fake::script().returns["C_GetSlotList"] = CKR_DEVICE_REMOVED;
    auto failed = token::slots_with_token(module);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().function(), "C_GetSlotList");
    EXPECT_EQ(failed.error().rv(), CKR_DEVICE_REMOVED);
}

TEST_F(FakeModule, ObjectSearchFetchesTenAtATime) {
    struct Case {
        std::size_t objects;
        std::vector<std::string> batches;
    };
    const std::vector<Case> cases = {
        {0, {"C_FindObjects(101 max=10 -> 0)"}},
        {10, {"C_FindObjects(101 max=10 -> 10)", "C_FindObjects(101 max=10 -> 0)"}},
        {25,
         {"C_FindObjects(101 max=10 -> 10)", "C_FindObjects(101 max=10 -> 10)",
          "C_FindObjects(101 max=10 -> 5)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.objects);
        fake::reset();
        fake::script().objects[1].assign(c.objects, fake::Object{CKO_CERTIFICATE, {}, {}});
        auto module = initialised();
        auto session = logged_in(module);
        CK_OBJECT_CLASS wanted = CKO_CERTIFICATE;
        const CK_ATTRIBUTE search[] = {{CKA_CLASS, &wanted, sizeof wanted}};
        auto found = token::find_objects(session, search);
        ASSERT_TRUE(found.has_value());
        std::vector<CK_OBJECT_HANDLE> expected;
        for (std::size_t i = 0; i < c.objects; ++i) {
            expected.push_back(fake::handle_of(1, i));
        }
        EXPECT_EQ(*found, expected);
        std::vector<std::string> calls = {"C_FindObjectsInit(101 [0x0=1])"};
        calls.insert(calls.end(), c.batches.begin(), c.batches.end());
        calls.push_back("C_FindObjectsFinal(101)");
        EXPECT_EQ(fake::calls(), calls);
    }
}

TEST_F(FakeModule, FailedSearchStepsEndTheSearch) {
    struct Case {
        std::string failing;
        bool final_called;
    };
    for (const Case& c : std::vector<Case>{{"C_FindObjectsInit", false},
                                           {"C_FindObjects", false},
                                           {"C_FindObjectsFinal", true}}) {
        SCOPED_TRACE(c.failing);
        fake::reset();
        auto module = initialised();
        auto session = logged_in(module);
        fake::script().returns[c.failing] = CKR_FUNCTION_FAILED;
        auto found = token::find_objects(session, {});
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().text(),
                  c.failing + ": PKCS11 error: The requested function could not be performed.");
        const auto names = fake::call_names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "C_FindObjectsFinal"), c.final_called);
    }
}

TEST_F(FakeModule, SensitiveAndInvalidAttributesAreAbsentNotErrors) {
    fake::Object object{CKO_CERTIFICATE, {{CKA_VALUE, {1, 2, 3}}, {CKA_ID, {7}}}, {CKA_ID}};
    fake::script().objects[1] = {object};
    auto module = initialised();
    auto session = logged_in(module);
    const CK_OBJECT_HANDLE handle = fake::handle_of(1, 0);

    const CK_ATTRIBUTE_TYPE types[] = {CKA_LABEL, CKA_VALUE, CKA_ID};
    auto read = token::read_attributes(session, handle, types);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].type, CKA_VALUE);
    EXPECT_THAT((*read)[0].value, ElementsAre(1, 2, 3));
    EXPECT_THAT(fake::calls(), ElementsAre("C_GetAttributeValue(101 obj=1001 [0x3=null])",
                                           "C_GetAttributeValue(101 obj=1001 [0x11=null])",
                                           "C_GetAttributeValue(101 obj=1001 [0x102=null])",
                                           "C_GetAttributeValue(101 obj=1001 [0x11=buf3])"));

    // Nothing available: the read is still made, with no entries.
    fake::clear_calls();
    const CK_ATTRIBUTE_TYPE hidden[] = {CKA_ID};
    auto none = token::read_attributes(session, handle, hidden);
    ASSERT_TRUE(none.has_value());
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_THAT(fake::calls(), ElementsAre("C_GetAttributeValue(101 obj=1001 [0x102=null])",
                                           "C_GetAttributeValue(101 obj=1001 [])"));
}

TEST_F(FakeModule, OtherAnswersToAnAttributeReadFailIt) {
    // The probe of the one type, then the read.
    for (const char* failing : {"C_GetAttributeValue#1", "C_GetAttributeValue#2"}) {
        SCOPED_TRACE(failing);
        fake::reset();
        fake::script().objects[1] = {fake::Object{CKO_CERTIFICATE, {{CKA_VALUE, {1}}}, {}}};
        auto module = initialised();
        auto session = logged_in(module);
        fake::script().returns = {{failing, CKR_OBJECT_HANDLE_INVALID}};
        const CK_ATTRIBUTE_TYPE types[] = {CKA_VALUE};
        auto failed = token::read_attributes(session, fake::handle_of(1, 0), types);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().function(), "C_GetAttributeValue");
        EXPECT_EQ(failed.error().rv(), CKR_OBJECT_HANDLE_INVALID);
    }
}

TEST_F(FakeModule, VendorReturnValueReadsAsGeneralError) {
    auto module = initialised();
    auto session = token::open_session(module, 1);
    ASSERT_TRUE(session.has_value());
    fake::script().returns["C_Login"] = CKR_VENDOR_DEFINED + 0x123;
    auto login = token::login_user(*session, "1234");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().text(),
              "C_Login: PKCS11 error: Some horrible, unrecoverable error has occurred.");
}

TEST_F(FakeModule, NullEntryFailsWithoutCallingTheModule) {
    fake::script().missing = {"C_Sign"};
    auto module = initialised();
    auto session = logged_in(module);
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const std::uint8_t data[] = {1, 2, 3};
    auto signature = token::sign(session, mechanism, 5, data);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().text(), "C_Sign: PKCS11 error: The requested function is not "
                                        "supported by this Cryptoki library.");
    EXPECT_THAT(fake::call_names(), ElementsAre("C_SignInit"));
}

TEST_F(FakeModule, ReleasedSessionLogsOutOnlyWhenLoggedInAndNothingFailed) {
    const CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    const std::uint8_t data[] = {1, 2, 3};
    struct Case {
        std::string name;
        bool login;
        std::string failing; // a call made to fail after the login; empty: none
        bool logout_first;   // C_Logout before C_CloseSession on release
    };
    const std::vector<Case> cases = {
        {"never logged in", false, "", false},
        {"logged in, every call succeeded", true, "", true},
        {"logged in, then a signature failed", true, "C_Sign", false},
        {"logged in, then a search failed", true, "C_FindObjectsInit", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        auto module = initialised();
        {
            auto session = token::open_session(module, 1);
            ASSERT_TRUE(session.has_value());
            if (c.login) {
                ASSERT_TRUE(token::login_user(*session, "1234").has_value());
            }
            if (!c.failing.empty()) {
                fake::script().returns[c.failing] = CKR_DEVICE_ERROR;
            }
            (void)token::sign(*session, mechanism, 5, data);
            (void)token::find_objects(*session, {});
            fake::clear_calls();
        }
        const auto names = fake::call_names();
        if (c.logout_first) {
            EXPECT_THAT(names, ElementsAre("C_Logout", "C_CloseSession"));
        } else {
            EXPECT_THAT(names, ElementsAre("C_CloseSession"));
        }
    }
}

} // namespace
} // namespace chancela::test
