#include "main/server.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "comum/allocator.hpp"
#include "plataforma/sistema/network.hpp"

namespace chancela {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t header_limit = 32 * 1024;
constexpr std::size_t body_read_size = 64 * 1024;

// How a body read that ended with `ec` failed: past its limit, or in the transport; nothing when
// it did not.
std::optional<http::BodyReadFault> body_fault(const error_code& ec) {
    using Fault = http::BodyReadFault;
    if (ec == bhttp::error::body_limit) {
        return Fault{Fault::Kind::too_large, http::Status::payload_too_large, {}};
    }
    if (ec) {
        return Fault{Fault::Kind::transport, http::Status::bad_request, ec.message()};
    }
    return std::nullopt;
}
// A body or reply from this size on leaves buffers worth giving back once the worker is idle.
constexpr std::size_t large_message = 256 * 1024;
constexpr std::chrono::milliseconds accept_retry{10};

// With Transfer-Encoding the body's length comes from the codings, never from Content-Length,
// and only a list ending in one "chunked" gives it: the parser then reads the chunks. Any other
// list leaves the end of the body unknown, and the bytes after the head could be read as a
// further request, so the request is refused and the connection closed (HTTP/1.0 knows no
// transfer codings; beside Content-Length the two lengths could be read either way). A body
// framed by chunks but under codings the service does not undo ("gzip, chunked") is not
// implemented. The parser itself refuses a second Transfer-Encoding line with "chunked" and
// "chunked" together with Content-Length.
std::optional<bhttp::status> transfer_coding_fault(const bhttp::request_header<>& head) {
    const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
    if (first == last) {
        return std::nullopt;
    }
    if (head.version() < 11 || head.count(bhttp::field::content_length) != 0) {
        return bhttp::status::bad_request;
    }
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool ends_chunked = false;
    for (auto field = first; field != last; ++field) {
        const std::string_view value = field->value();
        const bhttp::token_list list{value};
        const char* end = value.data();
        for (const std::string_view coding : list) {
            ++codings;
            ends_chunked = beast::iequals(coding, "chunked");
            chunked += ends_chunked ? 1 : 0;
            end = coding.data() + coding.size();
        }
        // The list stops at the first character it cannot read ("chunked;x", "gzip chunked"):
        // what follows the last coding must be separators only.
        const std::string_view rest = value.substr(static_cast<std::size_t>(end - value.data()));
        if (rest.find_first_not_of(" \t,") != std::string_view::npos) {
            return bhttp::status::bad_request;
        }
    }
    if (!ends_chunked || chunked != 1) {
        return bhttp::status::bad_request;
    }
    if (codings != 1) {
        return bhttp::status::not_implemented;
    }
    return std::nullopt;
}

} // namespace

class Session;

// One HTTP worker: a thread running its own event loop and blocking pool, serving the shared
// application.
class Worker {
public:
    Worker(const ServerSettings& settings, std::shared_ptr<const Application> app)
        : settings_(settings), app_(std::move(app)),
          pool_(settings.blocking_threads(), settings.pool_idle) {}

    ~Worker() { destroying_ = true; }

    void start(std::function<void()> on_end) {
        thread_ = std::thread([this, on_end = std::move(on_end)] {
            ioc_.run();
            on_end();
        });
    }

    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool full() const {
        return connections_.load(std::memory_order_relaxed) >= settings_.max_connections_per_worker;
    }
    asio::io_context& context() { return ioc_; }

    void adopt(tcp::socket socket);

    // Called from any thread.
    void stop(bool graceful) {
        asio::post(ioc_, [this, graceful] { graceful ? begin_graceful_stop() : ioc_.stop(); });
    }

    // After the thread ended: cancels waiting back-end tasks; false when one is still running.
    bool release_pool() { return pool_.shutdown(); }

    // Used by sessions, on the worker's thread.
    const ServerSettings& settings() const { return settings_; }
    const Application& app() const { return *app_; }
    http::BlockingPool& pool() { return pool_; }
    bool stopping() const { return stopping_; }
    void enter(Session* session) { sessions_.insert(session); }
    void leave(Session* session);
    void request_started() { ++serving_; }
    void request_finished(bool large);

private:
    void begin_graceful_stop();
    void finish() {
        stop_timer_.cancel();
        release_timer_.cancel();
        guard_.reset();
        ioc_.stop();
    }

    const ServerSettings& settings_;
    // Declared before the event loop: the loop's destruction ends sessions that still use them.
    // A worker left running a back end keeps its share.
    std::shared_ptr<const Application> app_;
    http::BlockingPool pool_;
    std::unordered_set<Session*> sessions_;
    bool stopping_ = false;
    bool destroying_ = false;
    std::atomic<std::size_t> connections_{0};
    std::size_t serving_ = 0; // requests between their head and the end of their reply
    bool large_since_release_ = false;

    asio::io_context ioc_{1};
    asio::steady_timer stop_timer_{ioc_};
    asio::steady_timer release_timer_{ioc_};
    asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
    std::thread thread_;

    friend class Session;
};

// One connection: reads requests one after the other and answers each.
class Session : public http::BodySource {
public:
    Session(Worker& worker, tcp::socket socket) : worker_(worker), stream_(std::move(socket)) {
        worker_.enter(this);
    }
    ~Session() override { worker_.leave(this); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool idle() const { return idle_; }
    void cancel() { stream_.socket().cancel(); }

    asio::awaitable<void> run();
    asio::awaitable<std::expected<std::string, http::BodyReadFault>>
    read(std::size_t limit) override;
    asio::awaitable<std::expected<std::uint64_t, http::BodyReadFault>>
    stream(std::uint64_t limit, const http::BodySink& sink) override;
    std::stop_token caller_gone() override;

private:
    // Watches the connection while a request's reply is being made: the caller is gone when the
    // socket turns readable with nothing to read (closed) or an error (reset). Bytes of a further
    // request end the watch without a verdict. `active` ends when the reply is ready, so a wait
    // that completes afterwards touches nothing.
    struct Watch {
        std::stop_source gone;
        bool active = true;
    };
    void end_watch();

    // Counts a request as being served from its head to the end of its reply.
    class Serving {
    public:
        explicit Serving(Worker& worker) : worker_(worker) { worker_.request_started(); }
        ~Serving() { worker_.request_finished(large); }
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;
        bool large = false;

    private:
        Worker& worker_;
    };

    // Before the body is read: the interim reply a client that asked for it waits for.
    asio::awaitable<error_code> answer_expect_continue();

    // Answers with an empty reply of that status that closes the connection.
    asio::awaitable<void> refuse(bhttp::status status);
    asio::awaitable<void> close();

    Worker& worker_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<http::AppendingStringBody>> parser_;
    std::size_t body_size_ = 0; // of the request being served, as read
    bool idle_ = true;
    std::shared_ptr<Watch> watch_;
};

void Worker::adopt(tcp::socket socket) {
    connections_.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(
        ioc_,
        [this, socket = std::move(socket)]() mutable -> asio::awaitable<void> {
            Session session(*this, std::move(socket));
            co_await session.run();
        },
        asio::detached);
}

void Worker::leave(Session* session) {
    sessions_.erase(session);
    connections_.fetch_sub(1, std::memory_order_relaxed);
    if (!destroying_ && stopping_ && sessions_.empty()) {
        finish();
    }
}

// Glibc keeps freed request-sized buffers for the next request (see reuse_large_buffers); once
// the large requests are over they are given back, so that a burst does not stay resident.
void Worker::request_finished(bool large) {
    --serving_;
    large_since_release_ = large_since_release_ || large;
    if (serving_ != 0 || !large_since_release_ || stopping_ || destroying_) {
        return;
    }
    // Re-arming cancels a wait already running: the release comes after the last request.
    release_timer_.expires_after(settings_.memory_release);
    release_timer_.async_wait([this](error_code ec) {
        if (!ec && serving_ == 0 && large_since_release_) {
            large_since_release_ = false;
            release_free_memory();
        }
    });
}

void Worker::begin_graceful_stop() {
    stopping_ = true;
    if (sessions_.empty()) {
        finish();
        return;
    }
    for (Session* session : sessions_) {
        if (session->idle()) {
            session->cancel();
        }
    }
    stop_timer_.expires_after(settings_.graceful_stop);
    stop_timer_.async_wait([this](error_code ec) {
        if (!ec) {
            ioc_.stop();
        }
    });
}

asio::awaitable<void> Session::run() {
    const ServerSettings& settings = worker_.settings();
    bool first = true;
    for (;;) {
        idle_ = true;
        if (worker_.stopping()) {
            break;
        }
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(boost::none);
        stream_.expires_after(first ? settings.request_head : settings.keep_alive);
        first = false;
        error_code ec;
        co_await bhttp::async_read_header(stream_, buffer_, *parser_,
                                          asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
                ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                ec != asio::error::eof) {
                co_await refuse(bhttp::status::bad_request);
            }
            break;
        }
        if (const auto fault = transfer_coding_fault(parser_->get())) {
            // What follows the head is never read as a request.
            co_await refuse(*fault);
            break;
        }
        idle_ = false;
        stream_.expires_never();
        Serving serving(worker_);
        body_size_ = 0;

        http::Response res = co_await worker_.app().serve(
            http::HandlerContext{parser_->get().base(), *this, worker_.pool()},
            settings.address.port());
        end_watch();

        const bool keep_alive = parser_->keep_alive() && parser_->is_done() && !worker_.stopping();
        res.version(parser_->get().version());
        res.keep_alive(keep_alive);
        res.prepare_payload();
        serving.large = body_size_ >= large_message || res.body().size() >= large_message;
        stream_.expires_after(settings.transfer);
        co_await bhttp::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !keep_alive) {
            break;
        }
    }
    co_await close();
}

asio::awaitable<std::expected<std::string, http::BodyReadFault>> Session::read(std::size_t limit) {
    if (!parser_->is_done()) {
        error_code ec = co_await answer_expect_continue();
        parser_->body_limit(limit);
        stream_.expires_after(worker_.settings().transfer);
        // Each read asks for what the buffer can hold: without room made here a body of a few
        // MiB would arrive in thousands of small reads.
        buffer_.reserve(body_read_size);
        if (!ec) {
            co_await bhttp::async_read(stream_, buffer_, *parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        buffer_.shrink_to_fit();
        stream_.expires_never();
        body_size_ = parser_->get().body().text.size();
        if (auto fault = body_fault(ec)) {
            co_return std::unexpected(std::move(*fault));
        }
    }
    co_return std::move(parser_->get().body().text);
}

asio::awaitable<error_code> Session::answer_expect_continue() {
    error_code ec;
    const auto& head = parser_->get();
    if (const auto expect = head.find(bhttp::field::expect);
        expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
        stream_.expires_after(worker_.settings().transfer);
        co_await bhttp::async_write(stream_, go_on, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
}

asio::awaitable<std::expected<std::uint64_t, http::BodyReadFault>>
Session::stream(std::uint64_t limit, const http::BodySink& sink) {
    using Fault = http::BodyReadFault;
    auto& body = parser_->get().body();
    std::uint64_t handed = 0;
    bool over_limit = false;
    // The parser checks its limit against a declared length only when the head ends, before
    // this limit is set: the limit is kept here, whatever the framing.
    const http::BodySink counting =
        [&](std::span<const char> piece) -> std::expected<void, std::string> {
        if (piece.size() > limit - handed) {
            over_limit = true;
            return std::unexpected(std::string());
        }
        handed += piece.size();
        return sink(piece);
    };
    if (parser_->is_done()) {
        // Read already (or empty): what was read goes on in pieces as a read would give them.
        std::span<const char> rest = body.text;
        while (!rest.empty()) {
            const std::size_t size = std::min(rest.size(), body_read_size);
            if (auto taken = counting(rest.first(size)); !taken) {
                if (over_limit) {
                    co_return std::unexpected(
                        Fault{Fault::Kind::too_large, http::Status::payload_too_large, {}});
                }
                co_return std::unexpected(
                    Fault{Fault::Kind::stopped, http::Status::bad_request, taken.error()});
            }
            rest = rest.subspan(size);
        }
        co_return handed;
    }

    error_code ec = co_await answer_expect_continue();
    parser_->body_limit(limit);
    body.sink = &counting;
    body.sink_fault.reset();
    // One piece read at a time, each given the transfer timeout: a long body may take as long as
    // it keeps coming. The parser hands each piece to the sink and keeps none of it.
    while (!ec && !parser_->is_done()) {
        stream_.expires_after(worker_.settings().transfer);
        buffer_.reserve(body_read_size);
        co_await bhttp::async_read_some(stream_, buffer_, *parser_,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    body.sink = nullptr;
    buffer_.shrink_to_fit();
    stream_.expires_never();
    if (over_limit) {
        co_return std::unexpected(
            Fault{Fault::Kind::too_large, http::Status::payload_too_large, {}});
    }
    if (body.sink_fault && ec != bhttp::error::body_limit) {
        co_return std::unexpected(
            Fault{Fault::Kind::stopped, http::Status::bad_request, std::move(*body.sink_fault)});
    }
    if (auto fault = body_fault(ec)) {
        co_return std::unexpected(std::move(*fault));
    }
    co_return handed;
}

std::stop_token Session::caller_gone() {
    if (!watch_) {
        watch_ = std::make_shared<Watch>();
        stream_.socket().async_wait(
            tcp::socket::wait_read, [this, watch = watch_](const error_code& ec) {
                if (ec || !watch->active) {
                    return;
                }
                // A look that never blocks the worker, even after a spurious wake-up. Asio
                // reports a closed connection as eof; bytes of a further request tell nothing.
                tcp::socket& socket = stream_.socket();
                error_code set;
                socket.non_blocking(true, set);
                if (set) {
                    return;
                }
                char next = 0;
                error_code peeked;
                (void)socket.receive(asio::buffer(&next, 1), tcp::socket::message_peek, peeked);
                socket.non_blocking(false, set);
                if (peeked && peeked != asio::error::would_block) {
                    watch->gone.request_stop();
                }
            });
    }
    return watch_->gone.get_token();
}

void Session::end_watch() {
    if (watch_) {
        watch_->active = false;
        watch_.reset();
        error_code ignored;
        stream_.socket().cancel(ignored);
    }
}

asio::awaitable<void> Session::refuse(bhttp::status status) {
    bhttp::response<bhttp::empty_body> res{status, 11};
    res.keep_alive(false);
    res.prepare_payload();
    stream_.expires_after(worker_.settings().transfer);
    error_code ec;
    co_await bhttp::async_write(stream_, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Half-closes, then gives the peer the disconnect timeout to close its side.
asio::awaitable<void> Session::close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
        stream_.expires_after(worker_.settings().disconnect);
        char sink[1024];
        for (;;) {
            co_await stream_.async_read_some(asio::buffer(sink),
                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                break;
            }
        }
    }
    stream_.socket().close(ec);
}

std::size_t ServerSettings::default_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : n;
}

void Server::Handle::stop(bool graceful) const {
    std::lock_guard lock(link_->mutex);
    if (link_->server != nullptr) {
        Server* server = link_->server;
        asio::post(server->control_, [server, graceful] { server->stop_now(graceful); });
    }
}

Server::Server(asio::io_context& control, ServerSettings settings, Application app)
    : control_(control), settings_(std::move(settings)),
      app_(std::make_shared<const Application>(std::move(app))), acceptor_(control) {
    handle_.link_ = std::make_shared<Handle::Link>();
    handle_.link_->server = this;
}

Server::~Server() {
    {
        std::lock_guard lock(handle_.link_->mutex);
        handle_.link_->server = nullptr;
    }
    (void)end_workers();
}

bool Server::end_workers() {
    bool all_ended = true;
    for (auto& worker : workers_) {
        worker->stop(false);
        worker->join();
        if (!worker->release_pool()) {
            // A back end still runs on this worker's pool and will post its result to the
            // worker's event loop: keep both alive until the process ends.
            all_ended = false;
            (void)worker.release();
        }
    }
    workers_.clear();
    return all_ended;
}

namespace {

// The boolean option the system layer names for a listening socket
// (sistema::listening_address_option), in the form Asio sets.
class AddressOption {
public:
    explicit AddressOption(bool on) : option_(sistema::listening_address_option()), value_(on) {}
    template <typename Protocol> int level(const Protocol&) const { return option_.level; }
    template <typename Protocol> int name(const Protocol&) const { return option_.name; }
    template <typename Protocol> const int* data(const Protocol&) const { return &value_; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof value_; }

private:
    sistema::SocketOption option_;
    int value_;
};

} // namespace

std::expected<void, error_code> Server::bind() {
    error_code ec;
    acceptor_.open(settings_.address.protocol(), ec);
    if (!ec) {
        acceptor_.set_option(AddressOption(true), ec);
    }
    if (!ec) {
        acceptor_.bind(settings_.address, ec);
    }
    if (!ec) {
        acceptor_.listen(settings_.backlog, ec);
    }
    if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        return std::unexpected(ec);
    }
    // From now on the settings name the address as bound (port 0 became the port given).
    settings_.address = local_endpoint();
    return {};
}

tcp::endpoint Server::local_endpoint() const {
    error_code ec;
    return acceptor_.local_endpoint(ec);
}

void Server::start(std::function<void()> on_finished) {
    on_finished_ = std::move(on_finished);
    running_guard_.emplace(control_.get_executor());
    workers_.reserve(settings_.workers);
    for (std::size_t i = 0; i < settings_.workers; ++i) {
        workers_.push_back(std::make_unique<Worker>(settings_, app_));
    }
    running_ = workers_.size();
    for (auto& worker : workers_) {
        worker->start([this] { asio::post(control_, [this] { worker_finished(); }); });
    }
    asio::co_spawn(control_, accept_loop(), asio::detached);
}

void Server::stop_now(bool graceful) {
    if (stopping_ && graceful) {
        return;
    }
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& worker : workers_) {
        worker->stop(graceful);
    }
}

void Server::worker_finished() {
    if (--running_ == 0) {
        running_guard_.reset();
        if (on_finished_) {
            on_finished_();
        }
    }
}

Worker* Server::next_worker() {
    for (std::size_t tried = 0; tried < workers_.size(); ++tried) {
        Worker* worker = workers_[next_].get();
        next_ = (next_ + 1) % workers_.size();
        if (!worker->full()) {
            return worker;
        }
    }
    return nullptr;
}

asio::awaitable<void> Server::accept_loop() {
    asio::steady_timer pause(control_);
    while (acceptor_.is_open()) {
        Worker* worker = next_worker();
        if (worker == nullptr) {
            // Every worker is at its connection limit: new connections wait in the backlog.
            pause.expires_after(accept_retry);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto [ec, socket] =
            co_await acceptor_.async_accept(worker->context(), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
            co_return;
        }
        if (ec) {
            pause.expires_after(accept_retry); // for example out of file descriptors
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        worker->adopt(std::move(socket));
    }
}

} // namespace chancela
