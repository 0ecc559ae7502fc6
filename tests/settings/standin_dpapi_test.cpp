#include <filesystem>
#include <regex>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "support/dpapi_support.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

// The stand-in's DPAPI seals for one user profile (the folder of CHANCELA_STORE_DIR here): a PIN
// protected in one profile does not open in another, and the profile's key is the user's alone.
namespace chancela::test {
namespace {

class StandinProfiles : public ::testing::Test {
protected:
    // The PIN `settings` reads from a config.json holding `protected_pin`, in `profile`.
    settings::FilePin read_in(const std::string& profile, const std::string& protected_pin) {
        const ScopedEnvironment in_profile("CHANCELA_STORE_DIR", (dir.path() / profile).string());
        const auto file = dir.path() / "config.json";
        write_file(file,
                   boost::json::serialize(boost::json::object{{"pin_token_dpapi", protected_pin}}));
        return settings::read_settings(file).pin;
    }
    std::string protect_in(const std::string& profile, std::string_view pin) {
        const ScopedEnvironment in_profile("CHANCELA_STORE_DIR", (dir.path() / profile).string());
        return protect_for_current_user(pin).value_or("");
    }
    static std::string undecipherable(std::string_view code) {
        return "Não foi possível decifrar \"pin_token_dpapi\" do arquivo config.json do usuário (" +
               std::string(code) + ").";
    }
    TempDir dir;
};

TEST_F(StandinProfiles, APinOpensOnlyInTheProfileThatProtectedIt) {
    const std::string sealed = protect_in("titular", "2468");
    ASSERT_FALSE(sealed.empty());

    const auto same = read_in("titular", sealed);
    ASSERT_TRUE(same.has_value() && same->has_value()) << (same ? "" : same.error());
    EXPECT_EQ((*same)->text(), "2468");

    // A profile without a key yet: the key's state refuses it.
    const auto keyless = read_in("outro", sealed);
    ASSERT_FALSE(keyless.has_value());
    EXPECT_EQ(keyless.error(), undecipherable("0x8009000B"));

    // A profile with a key of its own: the blob does not authenticate under it.
    ASSERT_FALSE(protect_in("outro", "1357").empty());
    const auto other = read_in("outro", sealed);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), undecipherable("0x8007000D"));
}

TEST_F(StandinProfiles, TheProfileKeyIsMadeOnceAndIsTheUsersAlone) {
    const std::string first = protect_in("titular", "2468");
    const auto key = dir.path() / "titular" / "dpapi.key";
    ASSERT_TRUE(std::filesystem::is_regular_file(key));
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    // A second protection keeps the key: the first PIN still opens. Each blob has its own nonce.
    const std::string second = protect_in("titular", "2468");
    EXPECT_NE(first, second);
    const auto pin = read_in("titular", first);
    ASSERT_TRUE(pin.has_value() && pin->has_value()) << (pin ? "" : pin.error());
    EXPECT_EQ((*pin)->text(), "2468");

    // A key others may change is no key: nothing is protected or opened with it.
    std::filesystem::permissions(key, std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    EXPECT_EQ(protect_in("titular", "2468"), "");
    const auto refused = read_in("titular", first);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), undecipherable("0x8009000B"));
}

} // namespace
} // namespace chancela::test
