/*
 * Runs the HTTP server in the test process over fake back ends and checks what a client gets back:
 * status, body and, where it matters, headers. Each HandlerFrame test builds the back ends first,
 * hands them to an InProcessServer, then sends requests to that server's port. Where a test needs
 * to know what reached a back end, it sets its own lambda, which shares a counter or a list with
 * the test through a shared_ptr. The RouteTable test needs no server and walks the route table
 * directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "comum/digest.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"

namespace chancela::test {
namespace {

// Neither this text nor the next holds a quote or a backslash, so the tables below can paste both
// into JSON replies without escaping.
const std::string internal = "Erro interno: Blocking thread pool is shut down unexpectedly";
// The text names the serial "erro", so it fits only cases that send that serial.
const std::string not_found = "Certificado com serial erro não encontrado";

struct FrameCase {
    std::string route;
    std::string serial;
    int status;
    // Compared with the whole body as text, so member order and spacing count, not just the JSON
    // meaning.
    std::string reply;
};

// The same failure takes two shapes: /sign_challenge answers with a bare JSON string, the other
// two routes with an object holding "error". The serial picks the outcome: "s" succeeds, "erro"
// gives 400 and "falha" gives 500.
TEST(HandlerFrame, ShapesEachOutcomeAsItsRouteDoes) {
    InProcessServer server(fake_backends(), 1);
    const std::vector<FrameCase> cases = {
        {"/sign_challenge", "s", 200, R"({"assinatura":"s","certificado":"Zg=="})"},
        {"/sign_challenge", "erro", 400, "\"" + not_found + "\""},
        {"/sign_challenge", "falha", 500, "\"" + internal + "\""},
        {"/sign_bytes", "s", 200, R"({"assinatura":"s","certificado":"Zg=="})"},
        {"/sign_bytes", "erro", 400, R"({"error":")" + not_found + "\"}"},
        {"/sign_bytes", "falha", 500, R"({"error":")" + internal + "\"}"},
        {"/sign_pdf", "s", 200, R"({"pdf_assinado":"Zg=="})"},
        {"/sign_pdf", "erro", 400, R"({"error":")" + not_found + "\"}"},
        {"/sign_pdf", "falha", 500, R"({"error":")" + internal + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route + " " + c.serial);
        // The serial is pasted in unescaped, so a new case must use one that needs no JSON
        // escaping.
        const auto reply =
            post_json(server.port(), c.route, R"({"serial":")" + c.serial + R"(","frase":"Zg=="})");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
}

// A route that reaches a back end touches the user's certificates, so a page is asked about it:
// only a route without a back end (a fixed reply) goes without a consent operation.
TEST(RouteTable, EveryRouteWithABackEndNamesWhatTheConsentWindowAsks) {
    for (const http::Route& route : http::routes()) {
        SCOPED_TRACE(route.path);
        // Checked one way only: a route with no back end passes whether or not it names an
        // operation.
        if (route.served != nullptr) {
            EXPECT_TRUE(route.operation.has_value());
        }
    }
}

// The back end's error holds plain quotes and one backslash; the reply must carry each with a
// backslash before it, or the bare string would not be valid JSON. The body is an array, so the
// two values are given by position, not by name.
TEST(HandlerFrame, ErrorStringEscapesQuotesAndBackslashes) {
    http::Backends backends;
    backends.assinar_frase = [](const std::string&, const std::string&) -> StoreSignature {
        return std::unexpected(std::string("diz \"não\" \\ fim"));
    };
    InProcessServer server(backends, 1);
    const auto reply = post_json(server.port(), "/sign_challenge", R"(["a","b"])");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"("diz \"não\" \\ fim")");
}

// A request the route turns away before any back end runs: a body it cannot read gets the
// reader's plain text, a value it does not take gets the text in the route's error shape.
TEST(HandlerFrame, ARequestTurnedAwayIsAnsweredInPlainTextOrInTheRoutesShape) {
    // The backslashes are literal characters in these raw strings: the text is already escaped as
    // it stands inside the "error" member.
    const std::string perfil =
        R"(Perfil de assinatura inválido: \"perfil\" deve ser \"PAdES-B-B\", \"PAdES-B-T\", )"
        R"(\"AD-RB\" ou \"AD-RT\" (sem \"perfil\", a assinatura padrão))";
    // Columns count from 1. In {"serial":"s"} the missing field is noticed at the closing brace,
    // column 14. In the duplicate case the second "perfil" key ends at column 48, so the repeat is
    // reported before its value is read.
    const struct {
        std::string route;
        std::string content_type;
        std::string body;
        int status;
        std::string reply;
        std::string reply_type;
    } cases[] = {
        {"/sign_pdf", "text/plain", R"(["s","Zg=="])", 400, "Content type error",
         "text/plain; charset=utf-8"},
        {"/sign_bytes", "application/json", R"({"serial":"s"})", 400,
         "Json deserialize error: missing field `frase` at line 1 column 14",
         "text/plain; charset=utf-8"},
        {"/sign_pdf", "application/json", R"({"serial":"s","frase":"Zg==","perfil":1,"perfil":2})",
         400, "Json deserialize error: duplicate field `perfil` at line 1 column 48",
         "text/plain; charset=utf-8"},
        {"/sign_pdf", "application/json", R"({"serial":"s","frase":"Zg==","perfil":"pades"})", 400,
         R"({"error":")" + perfil + "\"}", "application/json"},
        {"/sign_pdf", "application/json",
         R"({"serial":"s","frase":"Zg==","perfil":"AD-RB","aparencia":{"pagina":0}})", 400,
         R"({"error":"Aparência inválida: \"pagina\" deve ser um número inteiro diferente de 0. )"
         R"(\"aparencia\" é {\"pagina\": n}, com n = 1 para a primeira página e -1 para a )"
         R"(última, e, se quiser, \"retangulo\": [x1, y1, x2, y2] em pontos nas coordenadas da )"
         R"(página"})",
         "application/json"},
    };
    const auto calls = std::make_shared<std::atomic<int>>(0);
    http::Backends backends = fake_backends();
    // The capture copies the present back end before the assignment replaces it, so the wrapper
    // counts the call and then passes it to the fake instead of calling itself.
    backends.assinar_dados = [calls, sign = backends.assinar_dados](std::string s, std::string f) {
        ++*calls;
        return sign(std::move(s), std::move(f));
    };
    backends.assinar_pdf = [calls, sign = backends.assinar_pdf](http::PdfToSign request) {
        ++*calls;
        return sign(std::move(request));
    };
    InProcessServer server(backends, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = send_request(server.port(), "POST", c.route,
                                        {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(reply.header("content-type"), c.reply_type);
    }
    // Holds for the whole table: a single case reaching either wrapped back end makes the count
    // nonzero.
    EXPECT_EQ(*calls, 0);
}

// The document route reads its body once into the request its back end takes, the document
// decoded with its digest; members the request does not name are ignored.
TEST(HandlerFrame, TheDocumentRouteHandsItsBackEndTheRequestAsRead) {
    // The back end lambda writes the list and the test reads it, possibly on different threads, so
    // both take the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<http::PdfToSign> requests;
    };
    const auto seen = std::make_shared<Seen>();
    http::Backends backends;
    backends.assinar_pdf = [seen](http::PdfToSign request) -> http::Backends::Pdf {
        const std::lock_guard lock(seen->mutex);
        seen->requests.push_back(std::move(request));
        return {http::SignedPdf{"UERGIGFzc2luYWRv"}};
    };
    InProcessServer server(backends, 1);
    const auto reply = post_json(
        server.port(), "/sign_pdf",
        R"({"perfil":"PAdES-B-B","serial":"4A3F01","aparencia":{"pagina":-1,"frase":"x"},)"
        R"("frase":"JVBERi0="})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"pdf_assinado":"UERGIGFzc2luYWRv"})");
    const std::lock_guard lock(seen->mutex);
    // Stops the test here on a wrong count, since the lines below index the first element.
    ASSERT_EQ(seen->requests.size(), 1u);
    EXPECT_EQ(seen->requests[0].serial, "4A3F01");
    const auto& document = seen->requests[0].document;
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->bytes, "%PDF-");
    // The digest must be that of the five decoded bytes, not of the base64 text in the body.
    EXPECT_EQ(document->sha256(), sha256(std::string_view("%PDF-")));
    EXPECT_EQ(seen->requests[0].perfil, SignatureProfile::pades_b_b);
    ASSERT_TRUE(seen->requests[0].aparencia);
    EXPECT_EQ(seen->requests[0].aparencia->page, -1);
}

TEST(HandlerFrame, SlowBackEndDoesNotHoldUpItsWorker) {
    InProcessServer server(fake_backends(), 1);
    // The async policy matters: a deferred call would not start until get(), and wait_for would
    // report deferred instead of timeout. The future is declared after the server, so it is
    // destroyed first and waits for its thread while the server still exists.
    auto slow = std::async(std::launch::async, [&] {
        return post_json(server.port(), "/sign_bytes", R"({"serial":"lento","frase":"f"})");
    });
    // Gives the slow request time to reach its back end first; if the quick one overtook it, the
    // test would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto quick = post_json(server.port(), "/sign_bytes", R"({"serial":"s","frase":"f"})");
    EXPECT_EQ(quick.status, 200);
    // The quick reply came while the slow back end (a second) was still at work.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(slow.get().status, 200);
}

TEST(HandlerFrame, KeepAliveConnectionServesSeveralRequests) {
    InProcessServer server(fake_backends(), 1);
    // Content-Length must equal the byte count of the body, 26 here and in the second request. A
    // wrong length would shift where the server looks for the next request on the connection.
    const std::string request =
        "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 26\r\n\r\n"
        R"({"serial":"a","frase":"b"})";
    // Two requests on one connection, the second closing it: both get answers.
    const std::string closing =
        "POST /sign_bytes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: 26\r\n\r\n"
        R"({"serial":"c","frase":"d"})";
    // Both requests go out as one string, so the second may arrive before the first is answered;
    // the replies must still come in request order, which the differing values show.
    const auto replies = send_raw(server.port(), request + closing, 2);
    EXPECT_EQ(replies[0].body, R"({"assinatura":"a","certificado":"b"})");
    EXPECT_EQ(replies[1].body, R"({"assinatura":"c","certificado":"d"})");
    EXPECT_EQ(replies[1].header("connection"), "close");
}

} // namespace
} // namespace chancela::test
