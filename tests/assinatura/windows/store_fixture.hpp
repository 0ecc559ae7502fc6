#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comum/openssl.hpp"
#include "support/temp_dir.hpp"
#include "utils/test_certificates.hpp"

namespace chancela::test {

// A "MY" store folder in a temporary folder, filled by the test.
class StoreFolder {
public:
    const std::filesystem::path& base() const { return dir_.path(); }
    std::filesystem::path my() const { return dir_.path() / "MY"; }

    // NAME.p12 with certificate and key.
    void add_pkcs12(const std::string& name, const Identity& identity) const;
    // NAME.crt (PEM), and NAME.key when `with_key`.
    void add_pem(const std::string& name, const Identity& identity, bool with_key) const;
    // Any file, as given.
    void add_file(const std::string& file_name, const std::string& bytes) const;

private:
    TempDir dir_;
};

// Runs each test on its own store folder, with the stand-in's controls reset, and checks that
// every handle the back end opened was released.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    StoreFolder store_;
};

// Whether `signature` (big-endian) is the PKCS #1 v1.5 signature of `digest` by `key`.
bool verifies(EVP_PKEY* key, const EVP_MD* md, const std::vector<std::uint8_t>& digest,
              const std::vector<std::uint8_t>& signature);

std::vector<std::uint8_t> digest_of(const EVP_MD* md, std::string_view data);
std::vector<std::uint8_t> reversed(std::vector<std::uint8_t> bytes);
std::vector<std::uint8_t> decoded(const std::string& base64_text);

// What assinar_frase_com_serial_windows writes to standard error when it signs with the
// certificate of the last of `store_serials` (the store serial texts it enumerates).
std::vector<std::string> challenge_lines(const std::string& serial, const std::string& frase,
                                         const std::vector<std::string>& store_serials,
                                         const std::string& assinatura);

} // namespace chancela::test
