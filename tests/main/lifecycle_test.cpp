#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include <sys/stat.h>

#include "support/environment.hpp"
#include "support/http_client.hpp"
#include "support/network.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace chancela::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t service_port = 60320;
const std::string stopping = "Sistema está desligando...\n";
const std::string watcher = "Recebido sinal de desligamento, encerrando servidor PKI...\n";

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        (void)isolate_network();
        // The services the tests start keep their record and log here, never in the user's folder.
        set_environment("XDG_STATE_HOME", state_home_.path().string());
    }

    // Sends a request whose back end takes a second; it is in flight when this returns.
    static std::future<HttpReply> slow_request() {
        auto reply = std::async(std::launch::async, [] {
            return post_json(service_port, "/sign_bytes", R"({"serial":"lento","frase":"f"})");
        });
        std::this_thread::sleep_for(200ms);
        return reply;
    }

private:
    TempDir state_home_;
};

TEST_F(Lifecycle, CommandLineAnswersWithoutStartingTheService) {
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage_on_stdout; // else on stderr, after the line that names the wrong argument
        std::string wrong;
    };
    const Case cases[] = {
        {{"--help"}, 0, true, ""},
        {{"--version"}, 0, true, ""},
        {{"--port"}, 2, false, "--port"},
        {{"-h"}, 2, false, "-h"},
        {{"--help", "--version"}, 2, false, "--version"},
        {{"--sites", "--all"}, 2, false, "--all"},
        {{"--revoke", "https://a.exemplo", "https://b.exemplo"}, 2, false, "https://b.exemplo"},
        {{""}, 2, false, ""},
    };
    for (const auto& c : cases) {
        const std::string name = c.args.front();
        ChildProcess child(CHANCELA_EXE, c.args);
        EXPECT_EQ(child.wait(10s), c.status) << name;
        const bool version = c.args == std::vector<std::string>{"--version"};
        if (version) {
            EXPECT_EQ(child.out(), std::string("chancela ") + CHANCELA_VERSION + "\n");
        } else {
            const std::string& usage = c.usage_on_stdout ? child.out() : child.err();
            const std::string named =
                c.usage_on_stdout ? "" : "chancela: unknown argument '" + c.wrong + "'\n";
            EXPECT_EQ(usage.rfind(named + "Usage: chancela [--help | --version | --sites | "
                                          "--revoke ORIGIN]\n",
                                  0),
                      0u)
                << name;
            // Where the settings, the record and the log are, and what the environment changes.
            for (const char* mention :
                 {"config.json", "servidor_de_carimbo_de_tempo", "raizes_carimbo_de_tempo",
                  "janela_de_consentimento", "atividade.jsonl", "sites_permitidos.json",
                  "CHANCELA_PIN_TOKEN"}) {
                EXPECT_NE(usage.find(mention), std::string::npos) << name << ": " << mention;
            }
            EXPECT_EQ(c.usage_on_stdout ? child.err() : child.out(), "") << name;
        }
    }
    // None of them took the port.
    EXPECT_FALSE(wait_for_port(service_port, 0ms));
}

TEST_F(Lifecycle, SecondInstanceFailsToBindAndTheFirstKeepsServing) {
    ChildProcess first(CHANCELA_EXE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));

    ChildProcess second(CHANCELA_EXE, {});
    EXPECT_EQ(second.wait(10s), 1);
    EXPECT_EQ(second.err().rfind("Error: ", 0), 0u) << second.err();
    EXPECT_EQ(second.out(), "");

    EXPECT_EQ(send_request(service_port, "GET", "/nada").status, 404);
    EXPECT_FALSE(first.wait(0ms));
}

TEST_F(Lifecycle, ShutdownAndLogoffStopGracefullyWithTheTwoLinesInOrder) {
    for (int sig : {SIGTERM, SIGHUP}) {
        ChildProcess service(CHANCELA_EXE, {});
        ASSERT_TRUE(wait_for_port(service_port, 10s));
        service.signal(sig);
        EXPECT_EQ(service.wait(10s), 0) << sig;
        EXPECT_EQ(service.out(), stopping + watcher) << sig;
        EXPECT_EQ(service.err(), "") << sig;
    }
}

TEST_F(Lifecycle, EventArrivingTwiceIsPrintedTwiceAndStopsOnce) {
    // A request in flight keeps the service alive long enough for both events to arrive.
    ChildProcess service(CHANCELA_FAKE_SERVICE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    auto in_flight = slow_request();
    service.signal(SIGTERM);
    std::this_thread::sleep_for(100ms);
    service.signal(SIGHUP);
    EXPECT_EQ(in_flight.get().status, 200);
    EXPECT_EQ(service.wait(10s), 0);
    const std::string out = service.out();
    EXPECT_EQ(out.rfind(stopping, 0), 0u) << out;
    EXPECT_EQ(out.size(), 2 * stopping.size() + watcher.size()) << out;
    EXPECT_NE(out.find(watcher), std::string::npos) << out;
}

TEST_F(Lifecycle, RunsWithoutStandardStreamsAndLosesItsLinesSilently) {
    ChildProcess service("/bin/sh", {"-c", "exec \"$0\" >&- 2>&-", CHANCELA_FAKE_SERVICE});
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    const auto reply = post_json(service_port, "/sign_challenge", R"({"serial":"s","frase":"f"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"assinatura":"s","certificado":"f"})");
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0);
}

TEST_F(Lifecycle, InterruptStopsAtOnceAndPrintsNothing) {
    ChildProcess service(CHANCELA_EXE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.out(), "");
    EXPECT_EQ(service.err(), "");
}

TEST_F(Lifecycle, InterruptLeavesABackEndStillRunningAndExitsCleanly) {
    // The back end's thread cannot be joined: the process ends at once without it.
    ChildProcess service(CHANCELA_FAKE_SERVICE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    auto in_flight = slow_request();
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.out(), "");
    EXPECT_EQ(service.err(), "");
    EXPECT_ANY_THROW(in_flight.get()); // the connection closes without a reply
}

TEST_F(Lifecycle, GracefulStopLetsTheRequestInFlightFinish) {
    ChildProcess service(CHANCELA_FAKE_SERVICE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    auto in_flight = slow_request();
    service.signal(SIGTERM);

    const auto reply = in_flight.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"assinatura":"lento","certificado":"f"})");
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.out(), stopping + watcher);
}

TEST_F(Lifecycle, BackEndThatThrowsGetsTheInternalErrorAndServiceGoesOn) {
    ChildProcess service(CHANCELA_FAKE_SERVICE, {});
    ASSERT_TRUE(wait_for_port(service_port, 10s));

    auto reply = post_json(service_port, "/sign_challenge", R"({"serial":"falha","frase":"f"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"("Erro interno: Blocking thread pool is shut down unexpectedly")");

    reply = post_json(service_port, "/sign_challenge", R"({"serial":"s","frase":"f"})");
    EXPECT_EQ(reply.status, 200);

    // A malformed body never reaches the handler: nothing is printed for it.
    reply = send_request(service_port, "POST", "/sign_challenge", {{"Content-Type", "text/plain"}},
                         "{}");
    EXPECT_EQ(reply.status, 400);

    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.err(), "Iniciando função de assinatura...\nconsultou...\n"
                             "Iniciando função de assinatura...\nconsultou...\n");
}

// A per-user config.json (mode 0600) in a folder of its own, for XDG_CONFIG_HOME.
class UserConfig {
public:
    explicit UserConfig(const std::string& content) {
        std::filesystem::create_directory(home_.path() / "chancela");
        write(content);
    }
    void write(const std::string& content) const {
        const auto file = home_.path() / "chancela" / "config.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
        ::chmod(file.c_str(), 0600);
    }
    std::map<std::string, std::string> env() const {
        return {{"XDG_CONFIG_HOME", home_.path().string()}};
    }

private:
    TempDir home_;
};

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::ranges::count(text, '\n'));
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The lines of chancela.log in `state`, each without its time, which must be UTC to the
// millisecond.
std::vector<std::string> log_lines(const std::filesystem::path& state) {
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z )");
    std::vector<std::string> lines;
    std::istringstream in(file_text(state / "chancela" / "chancela.log"));
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(
            std::regex_search(line.substr(0, 25), stamp, std::regex_constants::match_continuous))
            << line;
        lines.push_back(line.size() > 25 ? line.substr(25) : "");
    }
    return lines;
}

// The elements of `wanted` found in `lines` one after the other, in order.
std::vector<std::string> subsequence(const std::vector<std::string>& lines,
                                     const std::vector<std::string>& wanted) {
    std::vector<std::string> found;
    auto at = lines.begin();
    for (const auto& line : wanted) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end()) {
            break;
        }
        found.push_back(*at++);
    }
    return found;
}

int status_with_origin(const std::string& origin) {
    return send_request(service_port, "GET", "/nada", {{"Origin", origin}}).status;
}

TEST_F(Lifecycle, OriginListOfTheUserConfigIsReadOnceAtStart) {
    const UserConfig config(R"({"origens_permitidas": ["https://assinador.exemplo.gov.br"]})");
    ChildProcess service(CHANCELA_EXE, {}, config.env());
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    EXPECT_EQ(status_with_origin("https://assinador.exemplo.gov.br"), 404);
    EXPECT_EQ(status_with_origin("https://evil.example"), 403);
    EXPECT_EQ(send_request(service_port, "GET", "/nada").status, 404);
    // A change of the file takes effect at the next start only.
    config.write("{}");
    EXPECT_EQ(status_with_origin("https://evil.example"), 403);
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.err(), "");
}

TEST_F(Lifecycle, InvalidOriginListRefusesEveryOriginAndSaysWhyOnce) {
    const UserConfig config(R"({"origens_permitidas": ["https://assinador.exemplo.gov.br/"]})");
    const TempDir state;
    auto env = config.env();
    env["XDG_STATE_HOME"] = state.path().string();
    ChildProcess service(CHANCELA_EXE, {}, env);
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    EXPECT_EQ(status_with_origin("https://assinador.exemplo.gov.br"), 403);
    EXPECT_EQ(status_with_origin("https://evil.example"), 403);
    EXPECT_EQ(send_request(service_port, "GET", "/nada").status, 404);
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);
    EXPECT_EQ(service.err(),
              "Lista de origens permitidas inválida; toda requisição com Origin será recusada: "
              "Configuração inválida em \"origens_permitidas\" no arquivo config.json do usuário: "
              "\"https://assinador.exemplo.gov.br/\" não é uma origem: uma origem não tem usuário, "
              "caminho (nem \"/\" no fim), consulta ou fragmento.\n");
    EXPECT_EQ(service.out(), "");
    // The log has the same line, after its start line.
    const auto log = log_lines(state.path());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("lista de origens permitidas inválida"), std::string::npos) << log[0];
    EXPECT_EQ(log[1] + "\n", service.err());
}

// Without a desktop (the stand-in), a page's request is allowed once with a line that says so;
// a remembered site, the switch and the list decide without one, and the record tells which.
TEST_F(Lifecycle, APagesRequestIsDecidedAndTheRecordSaysHow) {
    const std::string no_window =
        "Esta plataforma não tem janela: \"O site https://a.exemplo:443 quer ver a lista dos seus "
        "certificados digitais (nomes, CPF ou CNPJ, validade).\" respondida com \"Permitir uma "
        "vez\".\n";
    const std::string invalid =
        "Configuração inválida: \"janela_de_consentimento\" no arquivo config.json do usuário deve "
        "ser true ou false; a janela de consentimento continua ativa.\n";
    struct Case {
        std::string config;
        bool remembered;
        std::string consent;
        std::string err;
    };
    const Case cases[] = {
        {"{}", false, R"({"by":"window","answer":"once"})", no_window},
        {"{}", true, R"({"by":"remembered","answer":"always"})", ""},
        {R"({"janela_de_consentimento": false})", false, R"({"by":"off","answer":"allowed"})", ""},
        {R"({"janela_de_consentimento": "não"})", false, R"({"by":"window","answer":"once"})",
         invalid + no_window},
        {R"({"origens_permitidas": ["https://a.exemplo"]})", false,
         R"({"by":"list","answer":"allowed"})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + (c.remembered ? " remembered" : ""));
        const UserConfig config(c.config);
        const TempDir state;
        if (c.remembered) {
            std::filesystem::create_directory(state.path() / "chancela");
            write_file(state.path() / "chancela" / "sites_permitidos.json",
                       R"({"sempre_permitir":["https://a.exemplo:443"]})");
        }
        auto env = config.env();
        env["XDG_STATE_HOME"] = state.path().string();
        env["CHANCELA_STORE_DIR"] = state.path().string();
        ChildProcess service(CHANCELA_EXE, {}, env);
        ASSERT_TRUE(wait_for_port(service_port, 10s));
        // The empty store answers 500 once the page is allowed.
        EXPECT_EQ(
            send_request(service_port, "GET", "/certificates", {{"Origin", "https://a.exemplo"}})
                .status,
            500);
        EXPECT_EQ(send_request(service_port, "GET", "/certificates").status, 500);
        service.signal(SIGINT);
        EXPECT_EQ(service.wait(10s), 0);
        EXPECT_EQ(service.err(), c.err);
        // The request without Origin was not asked about: its line has no consent.
        const std::string record = file_text(state.path() / "chancela" / "atividade.jsonl");
        EXPECT_EQ(count_lines(record), 2u);
        EXPECT_EQ(record.find("consent"), record.rfind("consent")) << record;
        EXPECT_NE(record.find(",\"consent\":" + c.consent + "}\n"), std::string::npos) << record;
    }
}

TEST_F(Lifecycle, TheSitesAlwaysAllowedAreListedAndRevokedFromTheCommandLine) {
    const TempDir state;
    const std::map<std::string, std::string> env{{"XDG_STATE_HOME", state.path().string()}};
    const auto run = [&](const std::vector<std::string>& args) {
        ChildProcess child(CHANCELA_EXE, args, env);
        const auto status = child.wait(10s);
        return std::tuple{status.value_or(-1), child.out(), child.err()};
    };
    EXPECT_EQ(run({"--sites"}), std::tuple(0, std::string("No site is always allowed.\n"), ""));
    std::filesystem::create_directory(state.path() / "chancela");
    const auto file = state.path() / "chancela" / "sites_permitidos.json";
    write_file(file, R"({"sempre_permitir":["https://a.exemplo:443","http://localhost:3000"]})");
    EXPECT_EQ(run({"--sites"}),
              std::tuple(0, std::string("https://a.exemplo:443\nhttp://localhost:3000\n"), ""));
    // The origin as a page names it: the default port is implied, the host in any case.
    EXPECT_EQ(
        run({"--revoke", "https://A.exemplo"}),
        std::tuple(0, std::string("https://a.exemplo:443 is no longer always allowed.\n"), ""));
    EXPECT_EQ(file_text(file), "{\"sempre_permitir\":[\"http://localhost:3000\"]}\n");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(run({"--revoke", "https://a.exemplo"}),
              std::tuple(1, std::string(),
                         std::string("chancela: https://a.exemplo:443 is not among the sites "
                                     "always allowed\n")));
    EXPECT_EQ(run({"--revoke", "a.exemplo"}),
              std::tuple(2, std::string(),
                         std::string("chancela: 'a.exemplo' is no origin (https://site or "
                                     "https://site:port)\n")));
    write_file(file, "[]");
    const auto [status, out, err] = run({"--sites"});
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("não está no formato esperado"), std::string::npos) << err;
}

TEST_F(Lifecycle, LeavesItsLogAndActivityRecordInTheStateFolder) {
    const std::string pin = "pin-secreto-8642";
    const TempDir state;
    const TempDir store;
    const UserConfig config("{}");
    auto env = config.env();
    env["XDG_STATE_HOME"] = state.path().string();
    env["CHANCELA_STORE_DIR"] = store.path().string();
    env["CHANCELA_PIN_TOKEN"] = pin;
    env["SOFTHSM2_CONF"] = (state.path() / "nenhum.conf").string();
    // A request's body a run stopped abruptly left behind.
    const auto folder = state.path() / "chancela";
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::ofstream(folder / "corpo-0123456789abcdef0123456789abcdef") << "%PDF-1.7 deixado";
    ChildProcess service(CHANCELA_EXE, {}, env);
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    EXPECT_FALSE(std::filesystem::exists(folder / "corpo-0123456789abcdef0123456789abcdef"));

    EXPECT_EQ(
        send_request(service_port, "GET", "/certificates", {{"Origin", "https://loja.example"}})
            .status,
        500);
    EXPECT_EQ(post_json(service_port, "/sign_challenge", R"({"serial":"0A","frase":"f"})").status,
              400);
    EXPECT_EQ(post_json(service_port, "/sign_pdf", R"({"serial":"0A","frase":"JVBERi0="})").status,
              400);
    EXPECT_EQ(send_request(service_port, "GET", "/nada").status, 404); // no back end: no record
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0);

    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "chancela.log"), 0600u);
    EXPECT_EQ(mode_of(folder / "atividade.jsonl"), 0600u);

    // Start line, every console line of both streams as printed and in its order, stop line.
    const auto log = log_lines(state.path());
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front().rfind("chancela " CHANCELA_VERSION " iniciando em 127.0.0.1:60320; "
                                "módulos PKCS#11 a sondar: ",
                                0),
              0u)
        << log.front();
    EXPECT_NE(log.front().find("/usr/lib/softhsm/libsofthsm2.so"), std::string::npos);
    EXPECT_NE(log.front().find("; sem lista de origens permitidas: toda origem é atendida"),
              std::string::npos);
    EXPECT_EQ(log.back(), "chancela encerrado (código de saída 0)");
    const std::vector<std::string> printed(log.begin() + 1, log.end() - 1);
    const auto in_order = [&printed](const std::string& stream) {
        std::vector<std::string> lines;
        std::istringstream in(stream);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return subsequence(printed, lines) == lines;
    };
    EXPECT_TRUE(in_order(service.out())) << service.out();
    EXPECT_TRUE(in_order(service.err())) << service.err();
    EXPECT_EQ(printed.size(), count_lines(service.out()) + count_lines(service.err()));
    EXPECT_NE(service.err().find("Iniciando função de assinatura...\n"), std::string::npos);
    EXPECT_NE(service.err().find("Detectando biblioteca PKCS#11...\n"), std::string::npos);
    EXPECT_TRUE(service.out().ends_with(stopping + watcher)) << service.out();

    // One record line per request that reached a back end; the PIN in neither file.
    const std::string record = file_text(folder / "atividade.jsonl");
    EXPECT_EQ(count_lines(record), 3u) << record;
    EXPECT_NE(record.find(R"("origin":"https://loja.example","route":"/certificates")"),
              std::string::npos);
    EXPECT_NE(record.find(R"("route":"/sign_challenge","serial":"0A","status":400)"),
              std::string::npos);
    EXPECT_NE(record.find(R"("route":"/sign_pdf","serial":"0A","status":400)"), std::string::npos);
    EXPECT_EQ(record.find(pin), std::string::npos);
    EXPECT_EQ(file_text(folder / "chancela.log").find(pin), std::string::npos);
}

// Another user who could write in the state folder plants links to the user's files in place of
// the log and the record: neither is followed, and the folder is narrowed to the user.
TEST_F(Lifecycle, NeitherLogNorRecordIsWrittenThroughAPlantedLink) {
    const TempDir state;
    const auto folder = state.path() / "chancela";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    const auto target = state.path() / "arquivo-do-usuario";
    std::ofstream(target) << "conteúdo\n";
    ::chmod(target.c_str(), 0644);
    std::filesystem::create_symlink(target, folder / "chancela.log");
    std::filesystem::create_symlink(target, folder / "atividade.jsonl");

    const UserConfig config("{}");
    auto env = config.env();
    env["XDG_STATE_HOME"] = state.path().string();
    ChildProcess service(CHANCELA_EXE, {}, env);
    ASSERT_TRUE(wait_for_port(service_port, 10s));
    EXPECT_EQ(post_json(service_port, "/sign_bytes", R"({"serial":"0A","frase":"x"})").status, 400);
    service.signal(SIGINT);
    EXPECT_EQ(service.wait(10s), 0);

    EXPECT_EQ(file_text(target), "conteúdo\n");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(folder), 0700u);
    const std::string refused = ": é um link simbólico\n";
    EXPECT_NE(service.err().find("Não foi possível gravar em " +
                                 (folder / "chancela.log").string() + refused),
              std::string::npos)
        << service.err();
    EXPECT_NE(service.err().find("Registro de atividade não gravado: Não foi possível gravar em " +
                                 (folder / "atividade.jsonl").string() + refused),
              std::string::npos)
        << service.err();
}

// config.json names libraries the service loads: a file that other users may change is not read,
// and the service says so once, on standard error and in its log.
TEST_F(Lifecycle, AConfigOthersMayChangeIsRefusedWithALineOfItsOwn) {
    const std::string refused = "Configuração recusada: o arquivo config.json do usuário pode ser "
                                "alterado por outros usuários; restrinja suas permissões "
                                "(chmod 600).";
    for (const mode_t mode : {0620, 0602}) {
        SCOPED_TRACE(mode);
        const TempDir state;
        const UserConfig config(R"({"modulos_pkcs11": ["/opt/outro/libplantada.so"]})");
        const auto file =
            std::filesystem::path(config.env().at("XDG_CONFIG_HOME")) / "chancela" / "config.json";
        ::chmod(file.c_str(), mode);
        auto env = config.env();
        env["XDG_STATE_HOME"] = state.path().string();
        ChildProcess service(CHANCELA_EXE, {}, env);
        ASSERT_TRUE(wait_for_port(service_port, 10s));
        service.signal(SIGINT);
        EXPECT_EQ(service.wait(10s), 0);

        EXPECT_NE(service.err().find(refused), std::string::npos) << service.err();
        const auto log = log_lines(state.path());
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0].find("libplantada"), std::string::npos) << log[0];
        EXPECT_EQ(std::ranges::count_if(log,
                                        [&refused](const std::string& line) {
                                            return line.find(refused) != std::string::npos;
                                        }),
                  1);
    }
}

} // namespace
} // namespace chancela::test
