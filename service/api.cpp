#include "service/api.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "contacts/introduction_client.h"
#include "entry/voice_identity.h"
#include "service/envelope.h"
#include "service/introduction_issuer.h"
#include "service/introduction_key.h"
#include "service/pairing.h"
#include "service/releases.h"

namespace service_api {

namespace {

using namespace std::chrono_literals;

constexpr auto sweep_interval = 5s;
// Short enough that a stop (which waits for idle keep-alive connections) stays prompt,
// long enough to carry a seat's connection from one poll to the next.
constexpr time_t keep_alive_seconds = 2;
constexpr std::size_t keep_alive_requests = 100000;
constexpr time_t io_timeout_seconds = 10;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string error_body(std::string_view code) {
    return nlohmann::json{{"error", code}}.dump();
}

// A path as it goes into the log: printable ASCII only and bounded, since it comes from
// outside.
std::string loggable(const std::string& text) {
    std::string out;
    for (char c : text.substr(0, 200)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
    return out;
}

void log_request(const httplib::Request& request, const httplib::Response& response) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " " + loggable(request.remote_addr) + " " +
                       loggable(request.method) + " " + loggable(request.path) + " " +
                       std::to_string(response.status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_text(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void sweep(service_store::Store& store, const service_calls::Times& times) {
    std::int64_t now = unix_now();
    auto expired = store.transact(true, [&](service_store::Session& session) {
        return static_cast<bool>(session.expire_ringing(now - times.ring_expiry_seconds, now,
                                                        std::string(service_calls::reason_not_answered)));
    });
    if (!expired) log_text("sweep: " + expired.error().text());
    auto pruned = store.prune(now - 2 * service_envelope::max_clock_skew_seconds - 60,
                              now - times.ended_visible_seconds - 60, now - times.missed_retention_seconds);
    if (!pruned) log_text("prune: " + pruned.error().text());
}

}  // namespace

Reply serve(service_store::Store& store, const service_calls::Times& times, const std::string& path,
            const std::string& body, const std::string& device_key, std::int64_t now) {
    auto verified = service_envelope::verify(body, device_key, path, now);
    if (!verified) return {verified.error().status, error_body(verified.error().code)};
    const auto& request = *verified;

    service_calls::Reply reply;
    bool pairing = service_pairing::known_route(path);
    bool durable = service_pairing::changes_pairings(path) || service_calls::changes_calls(path);
    auto committed = store.transact(durable, [&](service_store::Session& session) {
        auto bound = session.seat_key(request.installation_id);
        if (bound && *bound != request.public_key_b64) {
            reply = {409, {{"error", "key_already_bound"}}};
            return false;
        }
        if (session.nonce_used(request.installation_id, request.nonce)) {
            reply = {409, {{"error", "nonce_reused"}}};
            return false;
        }
        if (!bound && !session.bind_seat(request.installation_id, request.public_key_b64, now)) return false;
        if (!session.record_nonce(request.installation_id, request.nonce, request.timestamp)) return false;
        if (pairing) {
            auto outcome =
                service_pairing::handle(session, times, path, request.installation_id, request.body, now);
            reply = std::move(outcome.reply);
            return outcome.commit;
        }
        reply = service_calls::handle(session, times, path, request.installation_id, request.body, now);
        return reply.status >= 200 && reply.status <= 299;
    });
    if (!committed) {
        log_text("store: " + committed.error().text());
        return {500, error_body("internal_error")};
    }
    return {reply.status, reply.body.dump()};
}

error::Result<std::unique_ptr<Server>> Server::start(const service_options::Options& options,
                                                     service_store::Store& store) {
    std::unique_ptr<Server> server(new Server());
    server->http_ = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!server->http_->is_valid())
        return error::fail("cannot use the certificate " + options.cert.string() + " and key " +
                           options.key.string());
    SSL_CTX* context = server->http_->ssl_context();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);

    auto& http = *server->http_;
    int workers = options.workers;
    http.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<std::size_t>(workers)); };
    // Headers and body go out in separate writes: without this, Nagle's algorithm and the
    // peer's delayed ACK add 40 ms to every reply.
    http.set_tcp_nodelay(true);
    http.set_payload_max_length(service_envelope::max_body_bytes);
    http.set_keep_alive_max_count(keep_alive_requests);
    http.set_keep_alive_timeout(keep_alive_seconds);
    http.set_read_timeout(io_timeout_seconds, 0);
    http.set_write_timeout(io_timeout_seconds, 0);
    http.set_logger(log_request);
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            std::string_view code = response.status == 413   ? "body_too_large"
                                    : response.status == 404 ? "not_found"
                                                             : "request_failed";
            response.set_content(error_body(code), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));

    service_calls::Times times = options.times;
    auto handler = [&store, times](const httplib::Request& request, httplib::Response& response) {
        Reply reply = serve(store, times, request.path, request.body,
                            request.get_header_value(std::string(voice_identity::device_key_header).c_str()),
                            unix_now());
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
    };
    for (auto route : {"/v2/poll", "/v2/call", "/v2/answer", "/v2/connected", "/v2/decline", "/v2/hangup",
                       "/v2/missed", "/v2/missed/clear", "/v2/pair/create", "/v2/pair/preview",
                       "/v2/pair/accept", "/v2/pair/status", "/v2/pair/revoke"})
        http.Post(route, handler);
    http.Get(std::string(service_releases::manifest_path),
             [releases = options.releases](const httplib::Request& request, httplib::Response& response) {
                 auto reply = service_releases::answer(releases, request.path);
                 response.status = reply.status;
                 response.set_content(reply.body, reply.content_type);
             });

    auto introduction_key = service_introduction_key::load_or_create(options.introduction_key);
    if (!introduction_key) return std::unexpected(introduction_key.error());
    auto issuer = std::make_shared<service_introduction_issuer::Issuer>(
        std::move(*introduction_key), options.introduction_lifetime_seconds);
    http.Post(std::string(introduction_client::route), [&store, issuer](const httplib::Request& request,
                                                                        httplib::Response& response) {
        auto reply = issuer->serve(
            store, request.body,
            request.get_header_value(std::string(voice_identity::device_key_header).c_str()), unix_now());
        response.status = reply.status;
        response.set_content(reply.body, "application/json");
    });

    const auto& listen = options.listen;
    if (listen.port == 0) {
        server->port_ = http.bind_to_any_port(listen.host);
        if (server->port_ <= 0) return error::fail("cannot listen on " + listen.host);
    } else {
        if (!http.bind_to_port(listen.host, listen.port))
            return error::fail("cannot listen on " + listen.host + ":" + std::to_string(listen.port));
        server->port_ = listen.port;
    }
    server->listener_ = task::Task([&http](std::stop_token) { http.listen_after_bind(); });
    server->sweeper_ = task::Task([&store, times](std::stop_token stop) {
        while (task::sleep_for(stop, sweep_interval)) sweep(store, times);
    });
    return server;
}

Server::~Server() {
    stop();
}

void Server::stop() {
    sweeper_.abort();
    if (http_) http_->stop();
    listener_.abort();
}

}  // namespace service_api
