#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "assinatura/token/token.hpp"
#include "fake_module/fake_pkcs11.hpp"

namespace chancela::test {

namespace fake = chancela::fake_pkcs11;

// Each case starts from a clean fake module with one slot (1) and the PIN "1234".
class FakeModule : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    static std::filesystem::path module_path() { return FAKE_PKCS11_PATH; }

    // A loaded and initialised module, with the record cleared.
    static token::Module initialised() {
        auto module = token::load_module(module_path());
        EXPECT_TRUE(module.has_value());
        fake::clear_calls();
        return std::move(*module);
    }

    // A session on slot 1 of `module`, logged in, with the record cleared.
    static token::TokenSession logged_in(const token::Module& module) {
        auto session = token::open_session(module, 1);
        EXPECT_TRUE(session.has_value());
        EXPECT_TRUE(token::login_user(*session, "1234").has_value());
        fake::clear_calls();
        return std::move(*session);
    }
};

} // namespace chancela::test
