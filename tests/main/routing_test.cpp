#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

http::Backends with_listing() {
    http::Backends backends = fake_backends();
    backends.listar_certificados = [] { return CertificateList(std::vector<CertificadoBruto>{}); };
    return backends;
}

// Replaces each "{port}" of `text` with the port.
std::string at_port(std::string text, std::uint16_t port) {
    for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}")) {
        text.replace(at, 6, std::to_string(port));
    }
    return text;
}

// A request target is routed by its path, in origin form or in absolute form; the authority of
// an absolute-form target stands for Host, so that the Host check applies to it.
TEST(RequestTarget, IsRoutedByItsPathAndAnAbsoluteFormNamesTheService) {
    struct Case {
        std::string method;
        std::string target;
        std::string host; // the Host line's value; empty: none
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"GET", "http://127.0.0.1:{port}/certificates", "127.0.0.1:{port}", 200, "[]"},
        {"GET", "HTTP://LOCALHOST/certificates", "", 200, "[]"},
        {"GET", "http://localhost:{port}/certificates?x=1&y=|#frag", "localhost", 200, "[]"},
        {"GET", "/certificates?x={1}#frag", "127.0.0.1", 200, "[]"},
        // The target's authority replaces Host, whatever Host says.
        {"GET", "http://127.0.0.1:{port}/certificates", "evil.example", 200, "[]"},
        {"POST", "http://127.0.0.1:{port}/certificates", "", 405, ""},
        {"GET", "http://127.0.0.1:{port}/nada", "", 404, ""},
        {"GET", "http://127.0.0.1:{port}", "", 404, ""}, // no path: "/"
        {"GET", "http://127.0.0.1:{port}/sign%5Fbytes", "", 404, ""},
        // Any other authority is refused as another Host is, even with the service's Host.
        {"GET", "http://evil.example/certificates", "127.0.0.1:{port}", 403, ""},
        {"GET", "http://127.0.0.1:1/certificates", "", 403, ""},
        {"GET", "http://user@127.0.0.1:{port}/certificates", "", 403, ""},
        {"GET", "https://evil.example/certificates", "", 403, ""},
        // Forms that name no path of this service.
        {"GET", "https://127.0.0.1:{port}/certificates", "", 404, ""},
        {"GET", "//127.0.0.1:{port}/certificates", "", 404, ""},
        {"CONNECT", "127.0.0.1:{port}", "127.0.0.1:{port}", 404, ""},
        {"OPTIONS", "*", "", 404, ""},
    };
    InProcessServer server(with_listing(), 1);
    for (const Case& c : cases) {
        const std::string target = at_port(c.target, server.port());
        SCOPED_TRACE(c.method + " " + target + " Host: " + c.host);
        std::string request = c.method + " " + target + " HTTP/1.1\r\n";
        if (!c.host.empty()) {
            request += "Host: " + at_port(c.host, server.port()) + "\r\n";
        }
        const HttpReply reply = send_raw(server.port(), request + "Connection: close\r\n\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
}

} // namespace
} // namespace chancela::test
