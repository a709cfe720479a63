#include "service/http_server.h"

#include "platform/signed_envelope.h"

#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace service_http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr std::size_t max_header_bytes = 8 * 1024;
constexpr std::size_t idle_read_bytes = 4 * 1024;
// What a refused body may still send before the connection closes: reading it lets the
// reply reach a client that is still writing, instead of a reset.
constexpr std::size_t max_drain_bytes = 256 * 1024;
constexpr auto shutdown_deadline = 1s;
constexpr auto accept_retry = 50ms;
constexpr auto answer_wait = 5ms;

// Open connections per source address; taken at accept, given back when the connection
// object goes away.
class AddressCounts {
  public:
    bool take(const std::string& address, int limit) {
        std::lock_guard lock(mutex_);
        int& count = counts_[address];
        if (count >= limit) {
            if (count == 0) counts_.erase(address);
            return false;
        }
        ++count;
        return true;
    }
    void give_back(const std::string& address) {
        std::lock_guard lock(mutex_);
        auto found = counts_.find(address);
        if (found != counts_.end() && --found->second <= 0) counts_.erase(found);
    }

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, int> counts_;
};

struct Shared {
    Limits limits;
    Handler handler;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    std::atomic<int> open{0};
    // Requests read and not yet answered with their reply written.
    std::atomic<int> in_hand{0};
    std::atomic<bool> stopping{false};
    AddressCounts per_address;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, Shared& shared, std::string peer)
        : stream_(std::move(socket), shared.tls), shared_(shared), peer_(std::move(peer)) {}
    ~Connection() {
        shared_.per_address.give_back(peer_);
        --shared_.open;
    }

    void run() {
        deadline(shared_.limits.handshake);
        stream_.async_handshake(asio::ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    if (!ec) self->read_request();
                                });
    }

  private:
    void deadline(std::chrono::steady_clock::duration after) {
        beast::get_lowest_layer(stream_).expires_after(after);
    }
    void close() {
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().close(ignored);
    }

    // Between requests the connection may sit idle for longer than a request may take:
    // the first bytes of the next one start its own deadline.
    void wait_for_request() {
        if (shared_.stopping) return shut_down();
        if (buffer_.size() > 0) return read_request();
        deadline(shared_.limits.idle);
        stream_.async_read_some(buffer_.prepare(idle_read_bytes), [self = shared_from_this()](
                                                                      beast::error_code ec, std::size_t got) {
            if (ec) return ec == beast::error::timeout ? self->shut_down() : self->close();
            self->buffer_.commit(got);
            self->read_request();
        });
    }

    void read_request() {
        parser_.emplace();
        parser_->header_limit(max_header_bytes);
        parser_->body_limit(shared_.limits.max_body_bytes);
        deadline(shared_.limits.request);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::body_limit) {
            ++shared_.in_hand;
            Response refused{413, R"({"error":"body_too_large"})"};
            return reply(refused, 11, false, true);
        }
        if (ec) return close();
        ++shared_.in_hand;
        const auto& request = parser_->get();
        version_ = request.version();
        keep_alive_ = request.keep_alive();
        Request in{std::string(request.method_string()), std::string(request.target()), request.body(),
                   std::string(request[signed_envelope::device_key_header]), peer_};
        Respond respond = responder();
        try {
            shared_.handler(in, respond);
        } catch (...) {
            respond({500, R"({"error":"internal"})"});
        }
    }

    // The handler's way back: the first answer wins and goes out on this connection's
    // loop, whichever thread gave it. The connection lives until then.
    Respond responder() {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        return [self = shared_from_this(), answered](Response out) {
            if (answered->exchange(true)) return;
            asio::post(self->stream_.get_executor(), [self, out = std::move(out)] {
                self->reply(out, self->version_, self->keep_alive_ && !self->shared_.stopping, false);
            });
        };
    }

    void reply(const Response& out, unsigned version, bool keep_alive, bool drain) {
        response_ = {};
        response_.version(version);
        response_.result(static_cast<http::status>(out.status));
        response_.set(http::field::content_type, out.content_type);
        response_.body() = out.body;
        response_.keep_alive(keep_alive);
        response_.prepare_payload();
        deadline(shared_.limits.write);
        http::async_write(stream_, response_,
                          [self = shared_from_this(), drain](beast::error_code ec, std::size_t) {
                              --self->shared_.in_hand;
                              if (ec) return self->close();
                              if (drain) return self->drain(0);
                              if (!self->response_.keep_alive()) return self->shut_down();
                              self->parser_.reset();
                              self->wait_for_request();
                          });
    }

    void drain(std::size_t drained) {
        if (drained == 0) deadline(shutdown_deadline);
        if (drained > max_drain_bytes) return close();
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(16 * 1024),
                                [self = shared_from_this(), drained](beast::error_code ec, std::size_t got) {
                                    if (ec) return self->close();
                                    self->drain(drained + got);
                                });
    }

    void shut_down() {
        deadline(shutdown_deadline);
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    Shared& shared_;
    std::string peer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    http::response<http::string_body> response_;
};

// One thread, its event loop and its own listening socket on the shared port.
struct Loop {
    asio::io_context io{1};
    // A connection waiting for its answer has nothing pending on the loop; this keeps the
    // loop running for the answer even once the listener has closed.
    asio::executor_work_guard<asio::io_context::executor_type> busy{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    std::jthread thread;
};

void accept(Loop& loop, Shared& shared) {
    loop.acceptor.async_accept([&loop, &shared](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || shared.stopping) return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly rather than spin.
            loop.retry.expires_after(accept_retry);
            loop.retry.async_wait([&loop, &shared](beast::error_code waited) {
                if (!waited) accept(loop, shared);
            });
            return;
        }
        beast::error_code ignored;
        std::string peer = socket.remote_endpoint(ignored).address().to_string();
        if (shared.open.load() >= shared.limits.max_connections ||
            !shared.per_address.take(peer, shared.limits.max_connections_per_address)) {
            socket.close(ignored);
        } else {
            ++shared.open;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Connection>(std::move(socket), shared, std::move(peer))->run();
        }
        accept(loop, shared);
    });
}

error::Status configure_tls(asio::ssl::context& tls, const std::string& cert, const std::string& key) {
    beast::error_code ec;
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX* native = tls.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // Seats keep their connection open and never resume a session: tickets would cost
    // every handshake without saving one.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(native, 0);
    tls.use_certificate_chain_file(cert, ec);
    if (!ec) tls.use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec)
        return error::fail("cannot use the certificate " + cert + " and key " + key + ": " + ec.message());
    return {};
}

// Every loop's socket takes SO_REUSEPORT, and so would a second service of the same user on
// the same port: the kernel would then hand it half the connections. A plain socket bound
// first finds any listener already there; it is closed before the loops bind.
error::Status port_free(const tcp::endpoint& endpoint) {
    if (endpoint.port() == 0) return {};
    asio::io_context io;
    tcp::acceptor probe(io);
    beast::error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    if (ec) return error::fail(ec.message());
    return {};
}

error::Status listen(Loop& loop, const tcp::endpoint& endpoint) {
    beast::error_code ec;
    loop.acceptor.open(endpoint.protocol(), ec);
    if (!ec) loop.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    // Each loop listens on its own socket of the one port and the kernel spreads new
    // connections over them: one shared socket overflowed its accept queue at 10,000
    // connects.
    if (!ec) loop.acceptor.set_option(reuse_port(true), ec);
    if (!ec) loop.acceptor.bind(endpoint, ec);
    if (!ec) loop.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return error::fail(ec.message());
    return {};
}

}  // namespace

struct Server::Impl {
    Shared shared;
    std::vector<std::unique_ptr<Loop>> loops;
    int port = 0;
    bool accepting = true;
    bool stopped = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    stop();
}

error::Result<std::unique_ptr<Server>> Server::start(const service_options::Address& address,
                                                     const std::string& cert, const std::string& key,
                                                     int threads, Limits limits, Handler handler) {
    auto impl = std::make_unique<Impl>();
    impl->shared.limits = limits;
    impl->shared.handler = std::move(handler);
    if (auto configured = configure_tls(impl->shared.tls, cert, key); !configured)
        return std::unexpected(configured.error());
    beast::error_code ec;
    auto host = asio::ip::make_address(address.host, ec);
    if (ec) return error::fail("cannot listen on " + address.host + ": not a numeric address");
    tcp::endpoint endpoint(host, static_cast<unsigned short>(address.port));
    auto cannot_listen = [&](const error::Error& why) {
        return error::fail("cannot listen on " + address.host + ":" + std::to_string(endpoint.port()) + ": " +
                           why.text());
    };
    if (auto free = port_free(endpoint); !free) return cannot_listen(free.error());
    for (int i = 0; i < threads; ++i) {
        auto loop = std::make_unique<Loop>();
        if (auto listening = listen(*loop, endpoint); !listening) return cannot_listen(listening.error());
        // Port 0 picks a port for the first listener; the others join it.
        if (i == 0) endpoint.port(loop->acceptor.local_endpoint().port());
        impl->loops.push_back(std::move(loop));
    }
    impl->port = endpoint.port();
    for (auto& loop : impl->loops) {
        accept(*loop, impl->shared);
        loop->thread = std::jthread([&io = loop->io] { io.run(); });
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const {
    return impl_->port;
}

int Server::connections() const {
    return impl_->shared.open.load();
}

void Server::stop_accepting() {
    if (!impl_ || !impl_->accepting) return;
    impl_->accepting = false;
    impl_->shared.stopping = true;
    for (auto& loop : impl_->loops)
        asio::post(loop->io, [&acceptor = loop->acceptor] {
            beast::error_code ignored;
            acceptor.close(ignored);
        });
}

void Server::stop() {
    if (!impl_ || impl_->stopped) return;
    stop_accepting();
    impl_->stopped = true;
    // Answers still on their way (a write the writer thread finished) go out before the
    // loops stop; the connections still open close when their loop goes away.
    auto deadline = std::chrono::steady_clock::now() + impl_->shared.limits.write;
    while (impl_->shared.in_hand.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(answer_wait);
    for (auto& loop : impl_->loops) loop->io.stop();
    for (auto& loop : impl_->loops)
        if (loop->thread.joinable()) loop->thread.join();
    impl_->loops.clear();
}

}  // namespace service_http
