#include <string>
#include <vector>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_fixture.hpp"
#include "support/captured_output.hpp"

namespace chancela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* not_found = "Nenhuma biblioteca PKCS#11 válida encontrada.";

class Discovery : public FakeModule {
protected:
    // Runs discovery over `modules` and keeps what it printed.
    std::expected<std::filesystem::path, std::string>
    detect(const std::vector<std::filesystem::path>& modules) {
        std::expected<std::filesystem::path, std::string> found;
        printed = stderr_of([&] { found = token::detectar_biblioteca_pkcs11(modules); });
        return found;
    }
    std::string printed;
};

TEST_F(Discovery, NoModuleAtAnyPathMakesNoCall) {
    const auto dir = module_path().parent_path();
    auto found = detect({dir / "absent-1.so", dir / "absent-2.so"});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), not_found);
    EXPECT_EQ(printed, "Detectando biblioteca PKCS#11...\n");
    EXPECT_THAT(fake::calls(), IsEmpty());
}

TEST_F(Discovery, ChosenModuleIsProbedThenOpenedAgainForSigning) {
    auto found = detect({module_path().parent_path() / "absent.so", module_path()});
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, module_path());
    EXPECT_EQ(printed, "Detectando biblioteca PKCS#11...\nBiblioteca encontrada: " +
                           module_path().string() + "\n");

    auto module = token::inicializar_pkcs11(*found);
    ASSERT_TRUE(module.has_value());
    EXPECT_THAT(fake::call_names(),
                ElementsAre("C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_GetSlotList",
                            "C_Finalize", "C_GetFunctionList", "C_Initialize"));
}

TEST_F(Discovery, ModuleThatFailsItsProbeIsPassedOverAndReleased) {
    struct Case {
        std::string name;
        std::vector<std::vector<CK_SLOT_ID>> slots;
        std::map<std::string, CK_RV> returns;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"initialise fails",
         {{1}},
         {{"C_Initialize", CKR_GENERAL_ERROR}},
         {"C_GetFunctionList", "C_Initialize", "C_Finalize"}},
        {"reader without token",
         {{}},
         {},
         {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_Finalize"}},
        {"slot list fails",
         {{1}},
         {{"C_GetSlotList", CKR_DEVICE_ERROR}},
         {"C_GetFunctionList", "C_Initialize", "C_GetSlotList", "C_Finalize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        fake::script().slot_lists = c.slots;
        fake::script().returns = c.returns;
        auto found = detect({module_path()});
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error(), not_found);
        EXPECT_EQ(printed, "Detectando biblioteca PKCS#11...\n");
        EXPECT_EQ(fake::call_names(), c.calls);
    }
}

TEST_F(Discovery, EarlierModuleInTheListWins) {
    struct Case {
        std::vector<std::filesystem::path> modules;
        bool other_loaded;
    };
    // A library that is no module is passed over; once a module passes, later paths stay unloaded.
    for (const Case& c : {Case{{NO_EXPORT_MODULE_PATH, module_path()}, true},
                          Case{{module_path(), NO_EXPORT_MODULE_PATH}, false}}) {
        ::unsetenv("CHANCELA_NO_EXPORT_LOADED");
        auto found = detect(c.modules);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, module_path());
        EXPECT_EQ(std::getenv("CHANCELA_NO_EXPORT_LOADED") != nullptr, c.other_loaded);
    }
}

} // namespace
} // namespace chancela::test
