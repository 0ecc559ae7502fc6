#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/origin.hpp"

namespace chancela {
namespace {

using origin::AllowList;

TEST(OriginEntry, ReadsSchemeHostAndPortWithTheDefaultPortMadeExplicit) {
    struct Case {
        std::string text;
        std::string scheme, host;
        std::uint16_t port;
        bool subdomains;
    };
    const std::vector<Case> cases = {
        {"https://assinador.exemplo.gov.br", "https", "assinador.exemplo.gov.br", 443, false},
        {"http://localhost:3000", "http", "localhost", 3000, false},
        {"http://Portal.Exemplo.COM", "http", "portal.exemplo.com", 80, false},
        {"HTTPS://a.example:443", "https", "a.example", 443, false},
        {"http://a.example:443", "http", "a.example", 443, false},
        {"https://*.exemplo.gov.br", "https", "exemplo.gov.br", 443, true},
        {"https://*.exemplo.gov.br:8443", "https", "exemplo.gov.br", 8443, true},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, false},
        {"http://[::1]:8080", "http", "[::1]", 8080, false},
        {"http://[::1]", "http", "[::1]", 80, false},
        {"http://a:65535", "http", "a", 65535, false},
        {"http://[2001:DB8::1]:8443", "http", "[2001:db8::1]", 8443, false},
        {"http://[::FFFF:192.0.2.1]", "http", "[::ffff:192.0.2.1]", 80, false},
        {"https://x-1.a_b.example", "https", "x-1.a_b.example", 443, false},
        // names that start like an IPv4 address
        {"http://10.0.0.1.nip.io:8080", "http", "10.0.0.1.nip.io", 8080, false},
        {"https://*.192.0.2.1.example", "https", "192.0.2.1.example", 443, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto entry = origin::parse_entry(c.text);
        ASSERT_TRUE(entry.has_value()) << entry.error();
        EXPECT_EQ(entry->scheme, c.scheme);
        EXPECT_EQ(entry->host, c.host);
        EXPECT_EQ(entry->port, c.port);
        EXPECT_EQ(entry->subdomains, c.subdomains);
    }
}

TEST(OriginEntry, AnythingButABareOriginIsInvalidWithItsReason) {
    const std::vector<std::string> invalid = {
        "https://assinador.exemplo.gov.br/", // a final slash
        "https://assinador.exemplo.gov.br/assinar",
        "https://a.example?x=1",
        "https://a.example#f",
        "https://user@a.example",
        "null",
        "",
        "a.example",
        "//a.example",
        "ftp://a.example",
        "file://servidor/documento.pdf",
        "https://",
        "https://:443",
        "https://a.example:",
        "https://a.example:0",
        "https://a.example:65536",
        "https://a.example:+80",
        "https://a.example:8o",
        "https://a..example",
        "https://a.example.",
        "https://*",
        "https://*.",
        "https://a.*.example",
        "https://*.[::1]",
        "https://[::1",
        "https://exemplo .gov.br",
        "https://exemplo.gov.br\n",
        "https://ação.example",
        // IP literals that are none
        "http://[::::::::::]",
        "https://[.:.]:8443",
        "http://[1::2::3]",
        "http://[1:2:3:4:5:6:7:8:9]",
        "http://[12345::1]",
        "http://[::ffff:192.0.2]",
        "http://[::1]x",
        "http://[v1.fe]",
        "http://[fe80::1%25eth0]",
        "http://1.2.3",
        "http://192.0.2.256",
        "http://01.2.3.4",
        "https://*.192.0.2.1",
        "http://a%2e.example",
    };
    for (const auto& text : invalid) {
        const auto entry = origin::parse_entry(text);
        EXPECT_FALSE(entry.has_value()) << text;
        if (!entry) {
            EXPECT_NE(entry.error().find("não é uma origem"), std::string::npos) << entry.error();
            EXPECT_EQ(entry.error().find('\n'), std::string::npos) << "one line";
        }
    }
    EXPECT_EQ(origin::parse_entry("https://a.example/").error(),
              "\"https://a.example/\" não é uma origem: uma origem não tem usuário, caminho (nem "
              "\"/\" no fim), consulta ou fragmento.");
}

TEST(OriginEntry, TheReasonNamesThePartAtFault) {
    constexpr const char* no_scheme = "falta o esquema (http:// ou https://)";
    constexpr const char* scheme = "o esquema deve ser http ou https";
    constexpr const char* not_bare =
        "uma origem não tem usuário, caminho (nem \"/\" no fim), consulta ou fragmento";
    constexpr const char* port = "a porta deve ser um número de 1 a 65535";
    constexpr const char* host = "o nome do servidor é inválido";
    struct Case {
        std::string text;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a.example", no_scheme},
        {"https:a.example", no_scheme},
        {"//a.example", no_scheme},
        {"://a.example", scheme},
        {"ftp://a.example/x", scheme}, // the scheme before the path
        {"https://a.example?", not_bare},
        {"https://u:p@a.example", not_bare},
        {"https://a.example\\x", not_bare},
        {"https://[::1]/", not_bare},
        {"https://192.0.2.1.example/", not_bare},
        {"https://a.example:", port},
        {"https://a.example:+80", port},
        {"https://a.example:99999999999", port},
        {"https://[::1]:0", port},
        {"https://[::1]:8o", port},
        {"https://[.:.]:8443", host},
        {"http://[::1]x", host},
        {"https://[::1", host},
        {"https://*.192.0.2.1", host},
        {"https://a..example:8443", host},
    };
    for (const auto& c : cases) {
        const auto entry = origin::parse_entry(c.text);
        ASSERT_FALSE(entry.has_value()) << c.text;
        EXPECT_EQ(entry.error(), "\"" + c.text + "\" não é uma origem: " + c.reason + ".");
    }
}

TEST(OriginEntry, RequestOriginsHaveNoWildcardAndNullIsNone) {
    EXPECT_FALSE(origin::parse_request("null"));
    EXPECT_FALSE(origin::parse_request("https://*.exemplo.gov.br"));
    EXPECT_FALSE(origin::parse_request("https://a.example/"));
    for (const char* literal : {"http://[::::::::::]", "https://[.:.]:8443", "http://[1::2::3]"}) {
        EXPECT_FALSE(origin::parse_request(literal)) << literal;
    }
    EXPECT_TRUE(origin::parse_request("http://10.0.0.1.nip.io"));
    const auto parsed = origin::parse_request("https://A.example");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "a.example");
    EXPECT_EQ(parsed->port, 443);
}

AllowList list_of(const std::vector<std::string>& texts) {
    AllowList list{AllowList::State::list, {}, {}};
    for (const auto& text : texts) {
        list.entries.push_back(origin::parse_entry(text).value());
    }
    return list;
}

TEST(OriginAllowList, MatchesSchemeHostAndPort) {
    const AllowList list = list_of({"https://assinador.exemplo.gov.br", "http://localhost:3000",
                                    "https://*.servicos.example", "http://[::1]:8080"});
    struct Case {
        std::string origin;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"https://assinador.exemplo.gov.br", true},
        {"https://ASSINADOR.Exemplo.gov.br", true},
        {"https://assinador.exemplo.gov.br:443", true},
        {"HTTPS://assinador.exemplo.gov.br", true},
        {"http://assinador.exemplo.gov.br", false},       // another scheme
        {"https://assinador.exemplo.gov.br:8443", false}, // another port
        {"https://assinador.exemplo.gov.br.evil.example", false},
        {"https://evil-assinador.exemplo.gov.br", false},
        {"https://exemplo.gov.br", false},
        {"https://assinador.exemplo.gov.br/", false},
        {"http://localhost:3000", true},
        {"http://localhost", false},
        {"http://localhost:80", false},
        {"http://localhost:3001", false},
        {"https://localhost:3000", false},
        {"https://a.servicos.example", true},
        {"https://a.b.servicos.example", true},
        {"https://A.Servicos.Example:443", true},
        {"https://servicos.example", false}, // the domain itself is not its subdomain
        {"https://aservicos.example", false},
        {"https://evilservicos.example", false},
        {"http://a.servicos.example", false},
        {"https://a.servicos.example:444", false},
        {"https://a.servicos.example.evil", false},
        {"http://[::1]:8080", true},
        {"http://[::1]", false},
        {"null", false},
        {"", false},
        {"https://*.servicos.example", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list.admits(c.origin), c.admitted) << c.origin;
    }
}

TEST(OriginAllowList, AbsentAdmitsEveryOriginAndInvalidOrEmptyNone) {
    const AllowList absent;
    const AllowList invalid{AllowList::State::invalid, {}, "motivo"};
    const AllowList empty = list_of({});
    for (const std::string text : {"https://a.example", "null", "x"}) {
        EXPECT_TRUE(absent.admits(text)) << text;
        EXPECT_FALSE(invalid.admits(text)) << text;
        EXPECT_FALSE(empty.admits(text)) << text;
    }
}

} // namespace
} // namespace chancela
