#include "main/service.hpp"

#include <csignal>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/signal_set.hpp>

#include "comum/console.hpp"
#include "comum/log_text.hpp"
#include "comum/record_file.hpp"
#include "comum/text.hpp"
#include "comum/version.hpp"
#include "comum/wide.hpp"
#include "consent/gate.hpp"
#include "consent/window.hpp"
#include "main/command_line.hpp"
#include "main/server.hpp"
#include "plataforma/console_control.hpp"
#include "plataforma/sistema/files.hpp"
#include "plataforma/sistema/process.hpp"

namespace chancela {
namespace {

namespace asio = boost::asio;

// Where the console control handler finds the server to stop. The first stop asked for is
// carried out once: at once when the server runs, else as soon as it is attached.
class StopOnEvent {
public:
    // Created on first use and never freed: the handler may still run while the process ends.
    static StopOnEvent& instance() {
        static auto* stop = new StopOnEvent;
        return *stop;
    }

    void attach(Server::Handle server) {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        carry_out();
    }

    void request() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        carry_out();
    }

private:
    void carry_out() {
        if (requested_ && server_ && !done_) {
            done_ = true;
            console::out("Recebido sinal de desligamento, encerrando servidor PKI...");
            server_->stop(true);
        }
    }

    std::mutex mutex_;
    std::optional<Server::Handle> server_;
    bool requested_ = false;
    bool done_ = false;
};

// Called by the system on a thread of its own for each console control event.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;
    }
    console::out("Sistema está desligando...");
    StopOnEvent::instance().request();
    return TRUE;
}

// The end of the session, as the system layer hears of it where console control events do not
// carry it: the same handler call.
bool on_session_end(sistema::SessionEnd end) {
    return on_console_event(end == sistema::SessionEnd::logoff ? CTRL_LOGOFF_EVENT
                                                               : CTRL_SHUTDOWN_EVENT) != FALSE;
}

} // namespace

asio::ip::tcp::endpoint service_address() {
    return {asio::ip::make_address_v4("127.0.0.1"), 60320};
}

namespace {

// How the server's run ended.
struct Served {
    int status = 0;
    bool abandoned_work = false; // a back end was still running after the stop
};

Served serve(const http::Backends& backends, const asio::ip::tcp::endpoint& address,
             const ApplicationOptions& application) {
    std::optional<asio::io_context> runtime;
    std::optional<asio::signal_set> interrupt;
    try {
        runtime.emplace(1);
        interrupt.emplace(*runtime, SIGINT);
    } catch (const std::exception& e) {
        console::err(chancela::format("Failed building the Runtime: {}", e.what()));
        return {101};
    }

    (void)SetConsoleCtrlHandler(on_console_event, TRUE); // without it, no logoff/shutdown stop
    sistema::watch_session_end(on_session_end);

    ServerSettings settings;
    settings.address = address;
    Server server(*runtime, settings, make_application(backends, application));
    if (auto bound = server.bind(); !bound) {
        console::err(chancela::format("Error: {}", bound.error().message()));
        return {1};
    }

    try {
        server.start([&] { interrupt->cancel(); });
        StopOnEvent::instance().attach(server.handle());
    } catch (const std::exception& e) {
        console::err(chancela::format("Failed building the Runtime: {}", e.what()));
        return {101};
    }

    // Ctrl+C: stop at once, without the graceful wait.
    interrupt->async_wait([handle = server.handle()](boost::system::error_code ec, int) {
        if (!ec) {
            handle.stop(false);
        }
    });

    runtime->run();
    return {0, !server.end_workers()};
}

std::string shown(const origin::Origin& entry) {
    return entry.scheme + "://" + (entry.subdomains ? "*." : "") + entry.host + ":" +
           std::to_string(entry.port);
}

// The log's first line of a run: what the service is and what it will do.
std::string start_line(const asio::ip::tcp::endpoint& address, const ServiceOptions& options) {
    std::string modules;
    for (const auto& module : options.modules) {
        modules += (modules.empty() ? "" : ", ") + wide::path_text(module);
    }
    std::string origins;
    switch (options.origins.state) {
    case origin::AllowList::State::absent:
        origins = "sem lista de origens permitidas: toda origem é atendida";
        break;
    case origin::AllowList::State::list:
        origins = "lista de origens permitidas em vigor:";
        for (const auto& entry : options.origins.entries) {
            origins += " " + shown(entry);
        }
        if (options.origins.entries.empty()) {
            origins += " nenhuma (só requisições sem Origin são atendidas)";
        }
        break;
    case origin::AllowList::State::invalid:
        origins = "lista de origens permitidas inválida: toda requisição com Origin é recusada";
        break;
    }
    return chancela::format("chancela {} iniciando em {}:{}; módulos PKCS#11 a sondar: {}; {}; {}",
                            version(), address.address().to_string(), address.port(),
                            modules.empty() ? std::string("nenhum") : modules, origins,
                            options.consent_window.value_or(true)
                                ? "janela de consentimento ativa"
                                : "janela de consentimento desligada");
}

} // namespace

int run_service(const http::Backends& backends, const asio::ip::tcp::endpoint& address,
                const ServiceOptions& options) {
    sistema::settle_standard_streams();
    ApplicationOptions application{.origins = options.origins, .activity = {}, .consent = {}};
    consent::GateSettings consent{.window = options.consent_window.value_or(true),
                                  .allow_list =
                                      options.origins.state == origin::AllowList::State::list,
                                  .sites = std::nullopt};
    if (const auto folder = state_folder()) {
        if (const auto made = make_private_folder(*folder); !made) {
            console::err(made.error()); // no record and no log in a folder that is not the user's
        } else {
            // Bodies a run stopped abruptly left behind hold the user's documents.
            (void)sistema::sweep_scratch_files(*folder);
            consent.sites.emplace(*folder / consent::sites_file_name);
            const auto log_file = std::make_shared<RecordFile>(
                *folder / "chancela.log", log_rotation.limit, log_rotation.older_files);
            if (const auto started = log_file->append(
                    log_text::line(std::chrono::system_clock::now(), start_line(address, options)));
                !started) {
                console::err(started.error());
            }
            console::copy_to(log_file);
            application.activity = http::activity_to_file(std::make_shared<RecordFile>(
                *folder / "atividade.jsonl", activity_record_rotation.limit,
                activity_record_rotation.older_files));
        }
    }
    application.consent =
        std::make_shared<consent::Gate>(std::move(consent), consent::ask_in_window);
    if (!options.consent_window) {
        console::err(options.consent_window.error());
    }
    if (options.origins.state == origin::AllowList::State::invalid) {
        console::err(chancela::format(
            "Lista de origens permitidas inválida; toda requisição com Origin será recusada: {}",
            options.origins.reason));
    }

    const Served served = serve(backends, address, application);

    console::note(chancela::format("chancela encerrado (código de saída {})", served.status));
    console::copy_to(nullptr);
    sistema::service_stopped();
    if (served.abandoned_work) {
        // A back end is still running after the stop (a PIN window left open, say): end the
        // process without waiting for it.
        std::_Exit(0);
    }
    return served.status;
}

} // namespace chancela
