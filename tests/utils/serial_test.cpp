#include <gtest/gtest.h>

#include "utils/certificado.hpp"
#include "utils/test_certificates.hpp"

namespace chancela {
namespace {

TEST(TextoSerial, WritesTheMagnitudeInUppercaseHexWithoutLeadingZeroBytes) {
    const struct {
        const char* serial;
        const char* texto;
    } cases[] = {
        {"05", "05"},
        {"0", "0"},
        {"9F11", "9F11"},
        {"0A1B", "0A1B"},
        {"-05", "-05"},
        {"00FF", "FF"},
        {"7fffffffffffffffffff", "7FFFFFFFFFFFFFFFFFFF"},
    };
    for (const auto& c : cases) {
        const auto identity = test::make_identity({.common_name = "X:1", .serial = c.serial});
        EXPECT_EQ(texto_serial(identity.certificate.get()), c.texto) << c.serial;
    }
    EXPECT_EQ(texto_serial(nullptr), std::nullopt);
}

TEST(TextoSerialStore, WritesEveryBlobByteFromLastToFirstInLowercase) {
    const struct {
        std::vector<std::uint8_t> blob;
        const char* texto;
    } cases[] = {
        {{}, ""},       {{0x05}, "05"},         {{0x00}, "00"}, {{0x11, 0x9F, 0x00}, "009f11"},
        {{0xFB}, "fb"}, {{0x1B, 0x0A}, "0a1b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(texto_serial_store(c.blob), c.texto);
    }
}

TEST(SerialConfere, LowercasesBothSidesAndComparesWholeTexts) {
    const struct {
        const char* pedido;
        const char* serial;
        bool confere;
    } cases[] = {
        {"9f11", "9F11", true},
        {"9F11", "9F11", true},
        {"ab12", "AB12", true},
        {"AB12", "ab12", true},
        {"009f11", "9F11", false},
        {"00AB12", "AB12", false},
        {"9F 11", "9F11", false},
        {"9F:11", "9F11", false},
        {"AB12 ", "AB12", false},
        {" AB12", "AB12", false},
        {"0x9F11", "9F11", false},
        {"", "", true},
        {"", "0", false},
        {"-05", "-05", true},
        // Unicode lowercase mapping, not only ASCII.
        {"ÀΣ", "àσ", true},
        {"İ", "i\u0307", true},
        {"\xFF\xFE", "\xFF\xFE", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serial_confere(c.pedido, c.serial), c.confere) << c.pedido << " / " << c.serial;
    }
}

} // namespace
} // namespace chancela
