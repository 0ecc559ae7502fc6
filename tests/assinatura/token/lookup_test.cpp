/*
 * Runs the token layer's certificate and key lookup, its login-free certificate reading and its
 * signing against the fake module, and judges them by result, printed lines and recorded calls.
 * The fixtures make real certificates that share one key, place them in scripted slots and run
 * each lookup on a newly initialised module. That module is kept in the fixture, because a match
 * carries an open session that still needs it. Between lookups a test lets go of the match first,
 * then of the module, and only then resets the script. Refused PINs are remembered beyond the life
 * of a module, so tokens are told apart by serial number.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "fake_fixture.hpp"
#include "support/captured_output.hpp"
#include "token_test_support.hpp"

namespace chancela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The two texts mark how far a lookup got: with the first no usable certificate was found and no
// login was tried, with the second the certificate was found and the login made, but no key had
// its CKA_ID.
constexpr const char* certificate_not_found = "Certificado com esse serial não encontrado.";
constexpr const char* key_not_found = "Chave privada correspondente não encontrada.";
// The answer to a later lookup on a token that refused the PIN before. The lookup that meets the
// refusal itself returns the C_Login error.
constexpr const char* refused_pin =
    "O PIN configurado foi recusado pelo token e não será tentado de novo, para não bloquear o "
    "token: corrija \"pin_token\" no arquivo config.json do usuário (ou a variável "
    "CHANCELA_PIN_TOKEN) e reinicie o chancela.";

// Objects are made by the static helpers and placed in the script by each test; lookup() then does
// the run. Tests of this class use default serial numbers, which change with each reset(), so a
// PIN refused in one case does not count against the next.
class Lookup : public FakeModule {
protected:
    // One key serves the whole suite, so it is generated once and certificates differ by serial.
    // release() hands over ownership, which TearDownTestSuite ends with EVP_PKEY_free.
    static void SetUpTestSuite() { key_ = make_key(0).release(); }
    static void TearDownTestSuite() { EVP_PKEY_free(key_); }

    // The serial is written in hexadecimal: "ABCDEF12" gives a certificate whose serial number is
    // 0xABCDEF12.
    static std::vector<std::uint8_t> der(std::string_view serial) {
        return make_certificate(key_, serial);
    }
    // Without an id the object has no CKA_ID at all, while an empty vector gives it one of zero
    // length. The lookup treats the two differently: the first certificate is passed over, the
    // second can match a key.
    static fake::Object certificate(std::vector<std::uint8_t> value,
                                    std::optional<std::vector<std::uint8_t>> id) {
        fake::Object object{CKO_CERTIFICATE, {{CKA_VALUE, std::move(value)}}, {}};
        if (id) {
            object.attributes[CKA_ID] = *id;
        }
        return object;
    }
    static fake::Object private_key(std::vector<std::uint8_t> id) {
        return fake::Object{CKO_PRIVATE_KEY, {{CKA_ID, std::move(id)}, {CKA_KEY_TYPE, {0}}}, {}};
    }

    // Runs the lookup on a fresh signing module and keeps what it printed.
    std::expected<token::TokenKeyMatch, std::string> lookup(std::string_view serial) {
        auto module = initialised();
        // A placeholder that the lambda overwrites; the result has to exist before stderr is
        // captured.
        std::expected<token::TokenKeyMatch, std::string> match = std::unexpected(std::string());
        printed = lines_of(stderr_of([&] {
            match = token::buscar_certificado_e_chave(module, token::PinToken("1234"), serial);
        }));
        // The match's session works through the module, so the module must outlive this function.
        // As a local it would be destroyed on return, with the session still open.
        module_ = std::move(module);
        return match;
    }

    // Called before the next lookup, since the fake module refuses a second C_Initialize while one
    // is in force. A match must be gone by then, because its session logs out and closes through
    // this module.
    void release_module() { module_.reset(); }

    std::vector<std::string> printed;

private:
    static EVP_PKEY* key_;
    std::optional<token::Module> module_;
};

EVP_PKEY* Lookup::key_ = nullptr;

// Slot 1's token takes another PIN: it is searched without a login, never offered the PIN, and
// closed before slot 2 is opened.
TEST_F(Lookup, FirstSlotIsClosedBeforeTheSecondHoldsTheMatch) {
    // The certificate's serial is given in capitals and looked up in small letters, so the
    // comparison has to ignore case.
    const auto matching = der("ABCDEF12");
    const auto other = der("0A1B");
    fake::script().slot_lists = {{1, 2}};
    fake::script().tokens[1].pin = "1111";
    fake::script().objects[1] = {certificate(other, std::vector<std::uint8_t>{1}),
                                 private_key({1})};
    // The key with another id comes first, so taking the first key found would give the wrong
    // handle.
    fake::script().objects[2] = {certificate(matching, std::vector<std::uint8_t>{2}),
                                 private_key({9}), private_key({2})};

    auto match = lookup("abcdef12");
    ASSERT_TRUE(match.has_value()) << match.error();
    // Slot 2 numbers its objects 2001 for the certificate, 2002 for the key with id 9 and 2003 for
    // the key with id 2; handle_of(2, 2) is 2003.
    EXPECT_EQ(match->key, fake::handle_of(2, 2));
    EXPECT_EQ(match->certificate, matching);
    // The reading made to match the serial goes along with the bytes.
    ASSERT_NE(match->decoded, nullptr);
    // ASN1_INTEGER_get returns a long, and 0xABCDEF12 is 2882400018, above the range of a 32-bit
    // one, so this check needs a 64-bit long.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(match->decoded.get())), 0xABCDEF12);
    EXPECT_THAT(printed,
                ElementsAre("Buscando slots com token...", "Abrindo sessão no slot 1",
                            "Buscando certificados no token...", "Abrindo sessão no slot 2",
                            "Buscando certificados no token...", "Fazendo login no token...",
                            "Serial corresponde ao solicitado! Procurando chave privada..."));

    // The three calls that read one certificate: the length of CKA_VALUE (0x11), the length of
    // CKA_ID (0x102), then both values at once into buffers of those sizes.
    const auto read = [](int session, int object, std::size_t length, int id_length) {
        const std::string prefix =
            "C_GetAttributeValue(" + std::to_string(session) + " obj=" + std::to_string(object);
        return std::vector<std::string>{prefix + " [0x11=null])", prefix + " [0x102=null])",
                                        prefix + " [0x11=buf" + std::to_string(length) +
                                            " 0x102=buf" + std::to_string(id_length) + "])"};
    };
    // The flags 0x6 are CKF_RW_SESSION (0x2) with CKF_SERIAL_SESSION (0x4). One result where ten
    // were allowed ends the search, so there is no second C_FindObjects. The list begins after
    // initialisation, so initialised() has to hand over an empty record.
    std::vector<std::string> expected = {"C_GetSlotList(present=1 list=null count=0)",
                                         "C_GetSlotList(present=1 list=buf count=2)",
                                         "C_OpenSession(slot=1 flags=0x6)",
                                         "C_FindObjectsInit(101 [0x0=1])",
                                         "C_FindObjects(101 max=10 -> 1)",
                                         "C_FindObjectsFinal(101)"};
    for (auto& call : read(101, 1001, other.size(), 1)) {
        expected.push_back(call);
    }
    // The close of session 101 stands before the opening of slot 2, so two tokens are not held
    // open at once.
    for (const char* call : {"C_CloseSession(101)", "C_OpenSession(slot=2 flags=0x6)",
                             "C_FindObjectsInit(102 [0x0=1])", "C_FindObjects(102 max=10 -> 1)",
                             "C_FindObjectsFinal(102)"}) {
        expected.push_back(call);
    }
    for (auto& call : read(102, 2001, matching.size(), 1)) {
        expected.push_back(call);
    }
    // The token's information is read before the login because its flags can forbid one, and the
    // key search follows the login because private keys stay hidden until then. Key 2002 is read
    // and does not match, so 2003 is read next.
    for (const char* call :
         {"C_GetTokenInfo(slot=2)", "C_Login(102 user=1 pin=1234)",
          "C_FindObjectsInit(102 [0x0=3])", "C_FindObjects(102 max=10 -> 2)",
          "C_FindObjectsFinal(102)", "C_GetAttributeValue(102 obj=2002 [0x102=null])",
          "C_GetAttributeValue(102 obj=2002 [0x102=buf1])",
          "C_GetAttributeValue(102 obj=2003 [0x102=null])",
          "C_GetAttributeValue(102 obj=2003 [0x102=buf1])"}) {
        expected.push_back(call);
    }
    EXPECT_THAT(fake::calls(), ElementsAreArray(expected));

    // The session stays open and logged in for the caller until it lets go of the match, which
    // logs out and closes it.
    EXPECT_TRUE(match->session.logged_in());
    fake::clear_calls();
    {
        // Moving the session out and ending the block destroys it here, so its two calls can be
        // checked. The emptied session left in the match must not repeat them.
        auto released = std::move(match->session);
    }
    EXPECT_THAT(fake::calls(), ElementsAre("C_Logout(102)", "C_CloseSession(102)"));
}

TEST_F(Lookup, FailingLogoutAndCloseChangeNothing) {
    fake::script().slot_lists = {{1, 2}};
    fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1})};
    fake::script().objects[2] = {certificate(der("02"), std::vector<std::uint8_t>{2}),
                                 private_key({2})};
    // The failing close is that of slot 1, in the middle of the walk, and the lookup must still go
    // on to slot 2. The failing logout comes when the match is destroyed at the end of the test,
    // where it must do no harm.
    fake::script().returns = {{"C_Logout", CKR_DEVICE_ERROR}, {"C_CloseSession", CKR_DEVICE_ERROR}};
    auto match = lookup("02");
    ASSERT_TRUE(match.has_value()) << match.error();
    EXPECT_EQ(match->key, fake::handle_of(2, 1));
}

TEST_F(Lookup, EmptyIdMatchesTheFirstKeyWithAnEmptyId) {
    // An empty CKA_ID is compared like any other value. The objects are 1001 for the certificate,
    // 1002 for the key with id 1, then 1003 and 1004 with empty ids, so the expected handle_of(1,
    // 2) is 1003.
    fake::script().objects[1] = {certificate(der("77"), std::vector<std::uint8_t>{}),
                                 private_key({1}), private_key({}), private_key({})};
    auto match = lookup("77");
    ASSERT_TRUE(match.has_value()) << match.error();
    EXPECT_EQ(match->key, fake::handle_of(1, 2));
}

// Every way a lookup ends without a match leaves no session of its own open, and only the token
// holding the certificate is asked for its information and offered the PIN.
TEST_F(Lookup, UnsuccessfulLookupsReleaseTheirSessions) {
    // Slot 1 holds the certificate "01" and its key.
    const auto holding_01 = [] {
        fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1}),
                                     private_key({1})};
    };
    // logins counts the C_Login calls, refused ones included, while logged_out tells whether a
    // login succeeded and had to be undone. A wrong PIN therefore has one login and no logout.
    struct Case {
        std::string name;
        std::function<void()> setup;
        std::string serial;
        std::string error;
        int logins;
        bool logged_out;
    };
    const std::vector<Case> cases = {
        {"no slot", [] { fake::script().slot_lists = {{}}; }, "01", certificate_not_found, 0,
         false},
        {"two tokens, neither holds the serial",
         [] {
             fake::script().slot_lists = {{1, 2}};
             fake::script().tokens[2].pin = "5678";
             fake::script().objects[1] = {certificate(der("0A"), std::vector<std::uint8_t>{1}),
                                          private_key({1})};
             fake::script().objects[2] = {certificate(der("0B"), std::vector<std::uint8_t>{1}),
                                          private_key({1})};
         },
         "0C", certificate_not_found, 0, false},
        {"certificates hidden until a login",
         [] {
             // A search without a login does not return these certificates, and the lookup does
             // not log in to look for more, so it reports that nothing was found.
             fake::script().private_classes.insert(CKO_CERTIFICATE);
             fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1}),
                                          private_key({1})};
         },
         "01", certificate_not_found, 0, false},
        {"certificate without CKA_ID",
         [] {
             // The key's id is empty and the certificate has none; they must not be taken for a
             // pair.
             fake::script().objects[1] = {certificate(der("01"), std::nullopt), private_key({})};
         },
         "01", certificate_not_found, 0, false},
        {"certificate value hidden",
         [] {
             auto object = certificate(der("01"), std::vector<std::uint8_t>{1});
             // Reading the value answers CKR_ATTRIBUTE_SENSITIVE, which makes the lookup pass over
             // this certificate, whereas a device error on the same read ends it.
             object.sensitive = {CKA_VALUE};
             fake::script().objects[1] = {object, private_key({1})};
         },
         "01", certificate_not_found, 0, false},
        {"value that is no certificate",
         [] {
             fake::script().objects[1] = {
                 certificate({0x30, 0x03, 1, 2, 3}, std::vector<std::uint8_t>{1})};
         },
         "01", certificate_not_found, 0, false},
        {"serial with a leading zero byte",
         [] {
             // The high bit of 9F makes DER store this number as 00 9F 11. The extra byte is no
             // part of the serial, so asking for "009F11" finds nothing.
             fake::script().objects[1] = {certificate(der("9F11"), std::vector<std::uint8_t>{1}),
                                          private_key({1})};
         },
         "009F11", certificate_not_found, 0, false},
        {"first of two equal serials has no key",
         [] {
             // The lookup settles on the first certificate, whose id 1 has no key, and does not
             // try the second, whose key is present. The login has been made by then, so it has to
             // be undone.
             fake::script().objects[1] = {certificate(der("05"), std::vector<std::uint8_t>{1}),
                                          certificate(der("05"), std::vector<std::uint8_t>{2}),
                                          private_key({2})};
         },
         "05", key_not_found, 1, true},
        {"wrong PIN ends the walk",
         [&] {
             holding_01();
             fake::script().tokens[1].pin = "9999";
             fake::script().slot_lists = {{1, 2}};
             // Slot 2 holds the same serial and takes the configured PIN, so a walk that went on
             // after the refusal would succeed and fail this case.
             fake::script().objects[2] = {certificate(der("01"), std::vector<std::uint8_t>{1}),
                                          private_key({1})};
         },
         "01",
         "C_Login: PKCS11 error: The specified PIN is incorrect, i.e., does not match the PIN "
         "stored on the token.",
         1, false},
        {"PIN locked: no login",
         [&] {
             holding_01();
             // Both flags are set, and the locked one has to decide: a low retry count by itself
             // allows the login.
             fake::script().token_flags = CKF_USER_PIN_LOCKED | CKF_USER_PIN_COUNT_LOW;
         },
         "01",
         "O PIN do token está bloqueado: o chancela não tenta o login. Desbloqueie o token com o "
         "programa do fabricante.",
         0, false},
        {"PIN on its final try: no login",
         [&] {
             holding_01();
             fake::script().token_flags = CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
         },
         "01",
         "O token está na última tentativa de PIN: o chancela não tenta o login, para não "
         "bloqueá-lo. Confira o PIN com o programa do fabricante e corrija \"pin_token\" se "
         "preciso.",
         0, false},
        {"token information fails",
         [&] {
             holding_01();
             // Without the token's flags nobody can tell whether a try would lock it, so the
             // failure ends the lookup before C_Login.
             fake::script().returns["C_GetTokenInfo"] = CKR_DEVICE_ERROR;
         },
         "01",
         "C_GetTokenInfo: PKCS11 error: Some problem has occurred with the token and/or slot.", 0,
         false},
        {"attribute read fails",
         [] {
             fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1})};
             fake::script().returns["C_GetAttributeValue"] = CKR_DEVICE_ERROR;
         },
         "01",
         "C_GetAttributeValue: PKCS11 error: Some problem has occurred with the token and/or slot.",
         0, false},
        {"key search fails",
         [] {
             fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1})};
             // The first C_FindObjectsInit searches for certificates and the second for keys. The
             // failure thus falls after the login, which still has to be undone.
             fake::script().returns["C_FindObjectsInit#2"] = CKR_DEVICE_ERROR;
         },
         "01",
         "C_FindObjectsInit: PKCS11 error: Some problem has occurred with the token and/or slot.",
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old module goes before reset() wipes the state it works on, and before the next
        // lookup initialises another.
        release_module();
        fake::reset();
        c.setup();
        auto match = lookup(c.serial);
        ASSERT_FALSE(match.has_value());
        EXPECT_EQ(match.error(), c.error);
        const auto names = fake::call_names();
        const auto count = [&](const char* name) {
            return std::count(names.begin(), names.end(), name);
        };
        // Holds at zero as well, as when there is no slot. The lookup failed, so there is no match
        // that could keep a session open.
        EXPECT_EQ(count("C_OpenSession"), count("C_CloseSession"));
        EXPECT_EQ(count("C_Login"), c.logins);
        EXPECT_EQ(count("C_Logout"), c.logged_out ? 1 : 0);
        if (c.error == certificate_not_found) {
            EXPECT_EQ(count("C_GetTokenInfo"), 0);
        }
        if (c.logged_out) {
            EXPECT_EQ(names.back(), "C_CloseSession");
            // The logout has to come before the close, which leaves it next to last in the record.
            EXPECT_EQ(names[names.size() - 2], "C_Logout");
        }
    }
}

// Two tokens: A holds "01" behind another PIN, B holds "02" behind the configured one.
class Refusal : public Lookup {
protected:
    // The serial numbers are fixed here because a refusal is remembered per token, and a default
    // serial would change with each reset(). A test added to this class that offers A the PIN
    // would meet a refusal left by an earlier test in the same process.
    void SetUp() override {
        Lookup::SetUp();
        fake::script().slot_lists = {{1, 2}};
        fake::script().tokens[1] = {"1111", "A", "0001"};
        fake::script().tokens[2] = {"1234", "B", "0002"};
        fake::script().objects[1] = {certificate(der("01"), std::vector<std::uint8_t>{1}),
                                     private_key({1})};
        fake::script().objects[2] = {certificate(der("02"), std::vector<std::uint8_t>{2}),
                                     private_key({2})};
    }

    // The C_Login calls of the last lookup.
    static std::size_t logins() {
        return static_cast<std::size_t>(std::ranges::count(fake::call_names(), "C_Login"));
    }
};

TEST_F(Refusal, APinTheTokenRefusedIsNeverOfferedAgain) {
    ::setenv("CHANCELA_PIN_TOKEN", "1234", 1);
    ASSERT_TRUE(token::copy_pin_token().has_value());
    // A low retry counter alone does not stop the login.
    fake::script().token_flags = CKF_USER_PIN_COUNT_LOW;
    // The match is a temporary, destroyed at the end of this statement, so its session is closed
    // before the module is released below.
    ASSERT_TRUE(lookup("02").has_value());
    fake::script().token_flags = 0;

    release_module();
    auto refused = lookup("01");
    ASSERT_FALSE(refused.has_value());
    // The first refusal is reported as the module gave it, after one real try.
    EXPECT_EQ(refused.error(), "C_Login: PKCS11 error: The specified PIN is incorrect, i.e., does "
                               "not match the PIN stored on the token.");
    EXPECT_EQ(logins(), 1u);

    // A is not offered the PIN again, however often it is asked; B still is.
    for (int i = 0; i < 2; ++i) {
        // Each round runs on a new module, so the refusal must be remembered outside it. No
        // C_Login may reach the token, as each wrong try brings it nearer to locking.
        release_module();
        auto again = lookup("01");
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), refused_pin);
        EXPECT_EQ(logins(), 0u);
        EXPECT_THAT(printed, ::testing::Not(::testing::Contains("Fazendo login no token...")));
    }
    release_module();
    {
        // The inner block ends the match, and with it the session, before the module is released
        // for the next lookup.
        auto other = lookup("02");
        ASSERT_TRUE(other.has_value()) << other.error();
        EXPECT_EQ(logins(), 1u);
    }
    // The refusal counts against token A alone; the configured PIN itself remains available.
    EXPECT_TRUE(token::copy_pin_token().has_value());

    // Another card with A's label is another token: its serial number tells them apart.
    release_module();
    // The label stays "A" and the PIN stays "1111", so the new card is offered the PIN once and
    // refuses it in its turn.
    fake::script().tokens[1].serial_number = "0003";
    EXPECT_FALSE(lookup("01").has_value());
    EXPECT_EQ(logins(), 1u);
}

TEST_F(Refusal, OnlyAnAnswerAboutThePinIsARefusal) {
    // Each case makes two lookups: one with C_Login forced to rv, then one with the forced value
    // gone. The number of logins in the second shows whether the first was remembered as a
    // refusal.
    struct Case {
        CK_RV rv;
        bool refusal;
    };
    for (const Case c :
         {Case{CKR_PIN_INCORRECT, true}, Case{CKR_PIN_INVALID, true}, Case{CKR_PIN_LEN_RANGE, true},
          Case{CKR_PIN_EXPIRED, false}, Case{CKR_DEVICE_ERROR, false}}) {
        SCOPED_TRACE(c.rv);
        // A token of another serial number each time, so that no earlier refusal counts.
        fake::script().tokens[2].serial_number = "rv " + std::to_string(c.rv);
        // Forced for every C_Login, so the token answers this value although the PIN is the right
        // one.
        fake::script().returns["C_Login"] = c.rv;
        release_module();
        auto failed = lookup("02");
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().starts_with("C_Login: PKCS11 error: ")) << failed.error();

        fake::script().returns.erase("C_Login");
        release_module();
        auto next = lookup("02");
        // With the forced value gone the login would succeed, so zero logins can only come from
        // the remembered refusal. An expired PIN or a device error says nothing against the PIN's
        // value, so the token is asked again.
        EXPECT_EQ(logins(), c.refusal ? 0u : 1u);
        if (c.refusal) {
            ASSERT_FALSE(next.has_value());
            EXPECT_EQ(next.error(), refused_pin);
        } else {
            EXPECT_TRUE(next.has_value()) << next.error();
        }
    }
}

// A slot without a token the module can open holds no certificate: the walk goes on past it,
// while any other failure to open a session ends the lookup with its text.
TEST_F(Lookup, ASlotWithoutAUsableTokenIsPassedOver) {
    struct Case {
        CK_RV rv;
        std::string serial;
        std::string error; // empty: the key of slot 2 is found
    };
    // The same text serves as the lookup's error and, after "Slot 1 ignorado: ", as the printed
    // reason for passing over the slot.
    const auto open_failure = [](CK_RV rv) {
        return "C_OpenSession: PKCS11 error: " + std::string(token::ckr_description(rv));
    };
    const std::vector<Case> cases = {
        {CKR_TOKEN_NOT_PRESENT, "02", ""},
        {CKR_TOKEN_NOT_PRESENT, "03", certificate_not_found},
        {CKR_TOKEN_NOT_RECOGNIZED, "02", ""},
        {CKR_TOKEN_NOT_RECOGNIZED, "03", certificate_not_found},
        {CKR_DEVICE_ERROR, "02", open_failure(CKR_DEVICE_ERROR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(open_failure(c.rv) + " serial " + c.serial);
        release_module();
        fake::reset();
        fake::script().slot_lists = {{1, 2}};
        fake::script().objects[2] = {certificate(der("02"), std::vector<std::uint8_t>{2}),
                                     private_key({2})};
        // Hits the opening of slot 1 alone, as slot 2 is the second call. With CKR_DEVICE_ERROR
        // slot 2 is not tried, although it holds the certificate "02".
        fake::script().returns["C_OpenSession#1"] = c.rv;
        auto match = lookup(c.serial);
        if (c.error.empty()) {
            ASSERT_TRUE(match.has_value()) << match.error();
            EXPECT_EQ(match->key, fake::handle_of(2, 1));
        } else {
            ASSERT_FALSE(match.has_value());
            EXPECT_EQ(match.error(), c.error);
        }
        const bool passed_over = c.rv != CKR_DEVICE_ERROR;
        EXPECT_EQ(std::ranges::count(printed, "Slot 1 ignorado: " + open_failure(c.rv)),
                  passed_over ? 1 : 0);
        EXPECT_EQ(std::ranges::count(printed, "Abrindo sessão no slot 2"), passed_over ? 1 : 0);
    }
}

TEST_F(Lookup, OnlyTheFirstMatchingCertificateIsRead) {
    fake::script().objects[1] = {certificate(der("05"), std::vector<std::uint8_t>{1}),
                                 certificate(der("05"), std::vector<std::uint8_t>{2}),
                                 private_key({2})};
    auto match = lookup("05");
    ASSERT_FALSE(match.has_value());
    for (const std::string& call : fake::calls()) {
        // 1002 is the second certificate with the serial. Once the first one matches, no attribute
        // of the other may be asked for.
        EXPECT_EQ(call.find("obj=1002"), std::string::npos) << call;
    }
}

TEST_F(FakeModule, DigestIsSignedAsSha256DigestInfo) {
    auto module = initialised();
    auto session = logged_in(module);
    const std::array<std::uint8_t, 32> digest{};
    // The fake module accepts 42 without any such object in the script; the number just has to
    // come back in the recorded call.
    auto signature = token::sign_digest_with_token(session, 42, digest);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->size(), 256u);
    // CKM_RSA_PKCS neither hashes nor names the hash, so the token layer must put the DigestInfo
    // header before the digest. The header is 19 bytes and ends in 04 20, an octet string of 32
    // bytes; with the digest, here 64 zero digits, the data is 51 bytes.
    const std::string data = "3031300d060960864801650304020105000420" + std::string(64, '0');
    // The first C_Sign asks for the length with a null buffer and leaves the signature active; the
    // second fills the 256 bytes.
    EXPECT_THAT(fake::calls(), ElementsAre("C_SignInit(101 mech=0x1 param=null/0 key=42)",
                                           "C_Sign(101 data=" + data + " out=null)",
                                           "C_Sign(101 data=" + data + " out=256)"));

    // The failure comes before any C_Sign, and its text must carry the signing prefix in front of
    // the module's error.
    fake::script().returns["C_SignInit"] = CKR_KEY_TYPE_INCONSISTENT;
    auto refused = token::sign_digest_with_token(session, 42, digest);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Erro ao assinar: C_SignInit: PKCS11 error: The specified key is "
                               "not the correct type of key to use with the specified mechanism.");
}

// The certificate the consent window names: the one the lookup would find, read without a
// login, its session closed; nothing for a serial no token holds.
TEST_F(Lookup, TheCertificateIsReadWithoutALogin) {
    const auto matching = der("ABCDEF12");
    fake::script().slot_lists = {{1, 2}};
    fake::script().objects[1] = {certificate(der("0A1B"), std::vector<std::uint8_t>{1})};
    fake::script().objects[2] = {certificate(matching, std::vector<std::uint8_t>{2}),
                                 private_key({2})};
    const auto module = initialised();
    std::optional<std::vector<std::uint8_t>> found;
    (void)stderr_of([&] { found = token::find_certificate_der(module, "abcdef12"); });
    EXPECT_EQ(found, matching);
    (void)stderr_of([&] { found = token::find_certificate_der(module, "77"); });
    // The second search must overwrite the certificate left by the first.
    EXPECT_EQ(found, std::nullopt);
    const auto& calls = fake::calls();
    // The record covers both searches, the one that finds the certificate and the one that does
    // not. The entries carry arguments, so they are matched by how they begin.
    EXPECT_EQ(std::ranges::count_if(calls,
                                    [](const std::string& call) {
                                        return call.starts_with("C_Login") ||
                                               call.starts_with("C_GetTokenInfo");
                                    }),
              0);
    // Each search opens slot 1 and then slot 2, since the match is in the second, so both counts
    // come to four.
    EXPECT_EQ(std::ranges::count_if(
                  calls, [](const std::string& call) { return call.starts_with("C_OpenSession"); }),
              std::ranges::count_if(calls, [](const std::string& call) {
                  return call.starts_with("C_CloseSession");
              }));
}

} // namespace
} // namespace chancela::test
