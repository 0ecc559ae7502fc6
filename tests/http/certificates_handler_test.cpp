#include <stdexcept>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

CertificadoBruto bruto(std::string nome_comum, std::string serial) {
    return {std::move(nome_comum), "QkFTRTY0", std::move(serial), "31/12/2030"};
}

http::Backends listing(CertificateList result) {
    http::Backends backends;
    backends.listar_certificados = [result] { return result; };
    return backends;
}

TEST(CertificatesHandler, ListsTheUsableRecordsInBackEndOrder) {
    InProcessServer server(listing(std::vector<CertificadoBruto>{
                               bruto("ZULU:12345678901", "0B"),
                               bruto("SEM DOCUMENTO", "01"),
                               bruto("ALFA:12345678000199", "0A"),
                               bruto("", ""),
                               bruto("ZULU:12345678901", "0B"),
                           }),
                           1);
    const auto reply =
        send_request(server.port(), "GET", "/certificates?x=1", {{"X-Ignorado", "1"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const std::string zulu =
        R"({"nome":"ZULU","documento":"123.456.789-01","validade":"31/12/2030",)"
        R"("base64":"QkFTRTY0","serial":"0B"})";
    const std::string alfa = R"({"nome":"ALFA","documento":"12.345.678/0001-99",)"
                             R"("validade":"31/12/2030","base64":"QkFTRTY0","serial":"0A"})";
    EXPECT_EQ(reply.body, "[" + zulu + "," + alfa + "," + zulu + "]");
}

TEST(CertificatesHandler, AnswersErrorsAs500WithABareString) {
    const struct {
        http::Backends backends;
        int status;
        std::string body;
    } cases[] = {
        {listing(std::vector<CertificadoBruto>{bruto("SEM DOCUMENTO", "01")}), 200, "[]"},
        {listing(std::unexpected(
             std::string("Nenhum certificado encontrado no Windows Certificate Store"))),
         500, "\"Nenhum certificado encontrado no Windows Certificate Store\""},
        {listing(std::unexpected(std::string("diz \"não\""))), 500, R"("diz \"não\"")"},
        {[] {
             http::Backends b;
             b.listar_certificados = []() -> CertificateList {
                 throw std::runtime_error("falhou");
             };
             return b;
         }(),
         500, "\"Erro interno: Blocking thread pool is shut down unexpectedly\""},
    };
    for (const auto& c : cases) {
        InProcessServer server(c.backends, 1);
        const auto reply = send_request(server.port(), "GET", "/certificates");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
}

TEST(CertificatesHandler, OnlyGetIsAllowed) {
    InProcessServer server(listing(std::vector<CertificadoBruto>{}), 1);
    const auto reply = send_request(server.port(), "POST", "/certificates");
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("allow"), "GET");
}

} // namespace
} // namespace chancela::test
