#include <fstream>

#include <gtest/gtest.h>

#include "assinatura/windows/windows.hpp"
#include "comum/base64.hpp"
#include "plataforma/kernel32.hpp"
#include "store_fixture.hpp"
#include "support/standin_controls.hpp"

namespace chancela::test {
namespace {

const std::string empty_store = "Nenhum certificado encontrado no Windows Certificate Store";

TEST(TextoErroWindows, GivesTheMessageAndTheHresult) {
    const struct {
        DWORD error;
        std::string text;
    } cases[] = {
        {5, "Access is denied. (0x80070005)"},
        {0x80070005, "Access is denied. (0x80070005)"},
        {0x80092004, "Cannot find object or property. (0x80092004)"},
        {0, "The operation completed successfully. (0x00000000)"},
        // Only the low 16 bits of a Win32 code count.
        {0x10005, "Access is denied. (0x80070005)"},
        // No message: the code alone.
        {0x1234, "0x80071234"},
        {0xC0000005, "0xC0000005"},
    };
    for (const auto& c : cases) {
        SetLastError(c.error);
        EXPECT_EQ(texto_erro_windows(), c.text) << c.error;
    }
}

using Listing = StoreTest;

TEST_F(Listing, ListsEveryEntryInByteOrderOfTheFileNames) {
    const auto titular = make_identity({.common_name = "TITULAR:12345678901", .serial = "9F11"});
    const auto outro = make_identity({.common_name = "OUTRO:1", .serial = "9F11"});
    const auto sem_nome = make_identity({.common_name = "SEM DOCUMENTO", .serial = "05"});
    store_.add_pkcs12("b", outro);
    store_.add_pem("B", titular, false);
    store_.add_pem("a", sem_nome, true);
    store_.add_file("c.der", "não é certificado");
    store_.add_file("d.pem", std::string(reinterpret_cast<const char*>(titular.der().data()),
                                         titular.der().size()));
    store_.add_file("notas.txt", "ignorado");
    store_.add_file("a.key", sem_nome.key_pem());

    const auto entries = listar_certificados_windows();
    ASSERT_TRUE(entries) << entries.error();
    const std::vector<std::string> expected = {
        base64::encode(titular.der()), base64::encode(sem_nome.der()), base64::encode(outro.der()),
        base64::encode(std::string_view("não é certificado")), base64::encode(titular.der())};
    ASSERT_EQ(entries->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*entries)[i].base64, expected[i]) << i;
    }
    EXPECT_EQ((*entries)[0].nome_comum, "TITULAR:12345678901");
    EXPECT_EQ((*entries)[0].serial, "9F11");
    EXPECT_EQ((*entries)[2].serial, "9F11");
    EXPECT_EQ((*entries)[3].nome_comum, "");
    EXPECT_EQ((*entries)[3].serial, "");
}

TEST_F(Listing, AStoreWithoutCertificatesIsAnError) {
    EXPECT_EQ(listar_certificados_windows().error(), empty_store); // no folder at all
    store_.add_file("leia.txt", "");
    store_.add_file("sozinha.key", make_identity({}).key_pem());
    EXPECT_EQ(listar_certificados_windows().error(), empty_store);
}

TEST_F(Listing, AStoreThatCannotBeOpenedGivesTheWindowsErrorText) {
    standin::fail({.call = standin::Call::open_store, .identity = "MY"});
    EXPECT_EQ(listar_certificados_windows().error(),
              "Erro ao abrir certificate store: Access is denied. (0x80070005)");
    standin::reset();

    std::ofstream(store_.my()) << "um arquivo, não uma pasta";
    EXPECT_EQ(listar_certificados_windows().error(),
              "Erro ao abrir certificate store: The directory name is invalid. (0x8007010B)");
}

} // namespace
} // namespace chancela::test
