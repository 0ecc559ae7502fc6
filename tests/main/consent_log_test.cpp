// What a page's request leaves in the log on its way through the consent gate, with the service's
// own window (the stand-in's, which has no desktop here and answers with its first button): one
// bounded line whatever the page sends, and a remembered sites' file that cannot be trusted is
// said once and never fails the request.
#include <memory>

#include <gtest/gtest.h>

#include "comum/console.hpp"
#include "comum/record_file.hpp"
#include "consent/gate.hpp"
#include "consent/window.hpp"
#include "support/captured_output.hpp"
#include "support/fake_backends.hpp"
#include "support/http_client.hpp"
#include "support/in_process_server.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;

class ConsentLog : public ::testing::Test {
protected:
    void SetUp() override { console::copy_to(log_); }
    void TearDown() override { console::copy_to(nullptr); }

    std::unique_ptr<InProcessServer> serve() {
        ApplicationOptions options;
        options.consent = std::make_shared<consent::Gate>(
            consent::GateSettings{
                .window = true,
                .allow_list = false,
                .sites = consent::RememberedSites(folder_.path() / consent::sites_file_name),
                .timeout = 60s},
            consent::ask_in_window);
        return std::make_unique<InProcessServer>(fake_backends(), ServerSettings{},
                                                 std::move(options));
    }

    // A challenge to sign, sent by a page of `origin`.
    static HttpReply challenge(const InProcessServer& server, const std::string& origin) {
        return send_request(server.port(), "POST", "/sign_challenge",
                            {{"Content-Type", "application/json"}, {"Origin", origin}},
                            R"({"serial":"0A1B","frase":"desafio"})");
    }

    // The log's lines that hold `text`.
    std::vector<std::string> lines_with(std::string_view text) const {
        std::vector<std::string> found;
        for (std::string& line : lines_of(file_text(log_->path()))) {
            if (line.find(text) != std::string::npos) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }

    TempDir folder_;
    std::shared_ptr<RecordFile> log_ =
        std::make_shared<RecordFile>(folder_.path() / "chancela.log", 5U << 20U, 1);
};

TEST_F(ConsentLog, AHugeOriginAddsABoundedLine) {
    const auto server = serve();
    const std::string origin = "https://" + std::string(30'000, 'a') + ".exemplo";
    try {
        (void)challenge(*server, origin);
    } catch (const std::exception&) {
        // The reply's head echoes the origin, past what the test's client reads; the request
        // was decided and answered all the same.
    }
    // The whole request, each of its lines.
    EXPECT_LT(std::filesystem::file_size(log_->path()), 2048U);
    const auto window = lines_with("Esta plataforma não tem janela: \"O site https://aaaa");
    ASSERT_EQ(window.size(), 1U);
    EXPECT_NE(window[0].find("bytes, sha256 "), std::string::npos) << window[0];
    EXPECT_NE(window[0].find("respondida com \"Permitir uma vez\"."), std::string::npos)
        << window[0];
}

TEST_F(ConsentLog, AFolderInTheSitesFilesPlaceIsSaidOnceAndEveryPageIsAsked) {
    std::filesystem::create_directory(folder_.path() / consent::sites_file_name);
    const auto server = serve();
    const std::string err = stderr_of([&] {
        for (int request = 0; request < 3; ++request) {
            EXPECT_EQ(challenge(*server, "https://a.exemplo").status, 200);
        }
    });
    const std::string fault = "sites_permitidos.json não foi usado: não é um arquivo comum; "
                              "nenhum site é permitido sem a janela de consentimento.";
    EXPECT_EQ(lines_with(fault).size(), 1U);
    EXPECT_EQ(lines_with("Esta plataforma não tem janela: \"O site https://a.exemplo:443").size(),
              3U);
    // Standard error was told the same.
    EXPECT_NE(err.find(fault), std::string::npos) << err;
    EXPECT_EQ(err.find(fault), err.rfind(fault)) << err;
}

} // namespace
} // namespace chancela::test
