#include "service/api.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "contacts/introduction_client.h"
#include "platform/signed_envelope.h"
#include "service/envelope.h"
#include "service/introduction_issuer.h"
#include "service/introduction_key.h"
#include "service/pairing.h"
#include "service/releases.h"

namespace service_api {

namespace {

using namespace std::chrono_literals;

constexpr auto sweep_interval = 5s;
// A nonce is kept while its request's timestamp can still pass, and a minute longer in
// case the clock steps back.
constexpr std::int64_t nonce_keep_seconds = service_envelope::max_clock_skew_seconds + 60;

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

void log_request(const std::string& peer, const std::string& method, const std::string& target, int status) {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " " + loggable(peer) + " " + loggable(method) + " " +
                       loggable(target) + " " + std::to_string(status) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_text(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void sweep(Context& context) {
    std::int64_t now = unix_now();
    const auto& times = context.times;
    auto expired = context.store.transact(true, [&](service_store::Session& session) {
        return static_cast<bool>(session.expire_ringing(now - times.ring_expiry_seconds, now,
                                                        std::string(service_calls::reason_not_answered)));
    });
    if (!expired) log_text("sweep: " + expired.error().text());
    auto pruned =
        context.store.prune(now - 2 * service_envelope::max_clock_skew_seconds - 60,
                            now - times.ended_visible_seconds - 60, now - times.missed_retention_seconds);
    if (!pruned) log_text("prune: " + pruned.error().text());
    context.calls.prune(now);
    context.new_seats.prune(now);
    context.nonces.prune(now - nonce_keep_seconds);
}

Reply store_failure(const error::Error& failure) {
    log_text("store: " + failure.text());
    return {500, error_body("internal_error")};
}

Reply write(Context& context, const service_envelope::Signed& request, const std::string& path,
            std::int64_t now) {
    service_calls::Reply reply;
    bool pairing = service_pairing::known_route(path);
    bool durable = service_pairing::changes_pairings(path) || service_calls::changes_calls(path);
    auto committed = context.store.transact(durable, [&](service_store::Session& session) {
        // Checked again under the writer's lock: two first requests may race to bind.
        auto bound = session.seat_key(request.installation_id);
        if (bound && *bound != request.public_key_b64) {
            reply = {409, {{"error", "key_already_bound"}}};
            return false;
        }
        if (!bound && !session.bind_seat(request.installation_id, request.public_key_b64, now)) return false;
        if (pairing) {
            auto outcome = service_pairing::handle(session, context.times, path, request.installation_id,
                                                   request.body, now);
            reply = std::move(outcome.reply);
            return outcome.commit;
        }
        reply =
            service_calls::handle(session, context.times, path, request.installation_id, request.body, now);
        return reply.status >= 200 && reply.status <= 299;
    });
    if (!committed) return store_failure(committed.error());
    return {reply.status, reply.body.dump()};
}

// A fault inside `work` is a plain 500; what went wrong stays in the log, since its text may
// name internals no client should see.
template <typename Work>
Reply guarded(Work&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        log_text(std::string("request failed: ") + e.what());
    } catch (...) {
        log_text("request failed");
    }
    return {500, error_body("internal")};
}

// What a loop leaves for the writer: the rest of a request, which makes its reply.
using Write = std::function<Reply()>;

// Runs `on_loop` (Reply(Write&)) on the calling thread. Its reply is the answer, unless it
// left a write: that goes to the writer thread, which answers once it has run it.
template <typename OnLoop>
void answer_or_queue(Context& context, OnLoop&& on_loop, const Answer& answer) {
    Write write;
    Reply reply = guarded([&] { return on_loop(write); });
    if (!write) return answer(std::move(reply));
    bool queued = context.writer.submit([write = std::move(write), answer] { answer(guarded(write)); });
    if (!queued) answer({503, error_body(service_busy)});
}

Reply checked_on_loop(Context& context, const Request& http, Write& then) {
    auto verified = service_envelope::verify(http.body, http.device_key, http.path, http.now);
    if (!verified) return {verified.error().status, error_body(verified.error().code)};
    const auto& request = *verified;
    const std::int64_t now = http.now;

    // One read transaction finds the seat's key and, for a read-only route, its reply too;
    // the reply goes out only once the key and the nonce hold.
    std::optional<std::string> bound;
    std::optional<service_calls::Reply> ready;
    bool read_only = service_calls::read_only(http.path);
    auto read = context.store.read([&](service_store::Session& session) {
        bound = session.seat_key(request.installation_id);
        if (bound && *bound == request.public_key_b64 && read_only)
            ready = service_calls::read(session, context.times, http.path, request.installation_id,
                                        request.body, now);
    });
    if (!read) return store_failure(read.error());
    if (bound && *bound != request.public_key_b64) return {409, error_body("key_already_bound")};
    auto fresh = context.nonces.record(request.installation_id, request.nonce, request.timestamp);
    if (!fresh) return store_failure(fresh.error());
    if (!*fresh) return {409, error_body("nonce_reused")};
    // Counted only once the sender has shown it holds the seat's key, so nobody can spend
    // another seat's share.
    if (!bound && !context.new_seats.allow(http.peer, now))
        return {429, error_body("registration_rate_limited")};
    if (http.path == "/v2/call" && !context.calls.allow(request.installation_id, now))
        return {429, error_body("rate_limited")};
    if (ready) return {ready->status, ready->body.dump()};
    then = [&context, signed_request = std::move(*verified), path = http.path, now] {
        return write(context, signed_request, path, now);
    };
    return {};
}

Reply introduction_on_loop(Context& context, const service_introduction_issuer::Issuer& issuer,
                           const service_http::Request& request, Write& then) {
    std::int64_t now = unix_now();
    auto credential = service_introduction_issuer::Issuer::check(request.body, request.device_key, now);
    if (!credential) return {credential.error().status, std::move(credential.error().body)};
    then = [&context, &issuer, credential = std::move(*credential), now] {
        auto granted = issuer.grant(context.store, credential, now);
        return Reply{granted.status, std::move(granted.body)};
    };
    return {};
}

// The routes of the HTTPS front. Paths are matched without their query. Each reply is
// logged as it goes out.
void route(Context& context, const service_introduction_issuer::Issuer& issuer,
           const std::optional<std::filesystem::path>& releases, const service_http::Request& request,
           service_http::Respond respond) {
    std::string path = request.target.substr(0, request.target.find('?'));
    Answer answer = [respond = std::move(respond), peer = request.peer, method = request.method,
                     target = request.target](Reply reply) {
        log_request(peer, method, target, reply.status);
        respond({reply.status, std::move(reply.body)});
    };
    if (request.method == "GET" && path == service_releases::manifest_path) {
        auto manifest = service_releases::answer(releases, path);
        answer({manifest.status, std::move(manifest.body)});
    } else if (request.method == "POST" && path == introduction_client::route) {
        answer_or_queue(
            context, [&](Write& then) { return introduction_on_loop(context, issuer, request, then); },
            answer);
    } else if (request.method == "POST" && path.starts_with("/v2/")) {
        serve(context, {path, request.body, request.device_key, request.peer, unix_now()}, answer);
    } else {
        answer({404, error_body("not_found")});
    }
}

}  // namespace

void serve(Context& context, const Request& request, Answer answer) {
    answer_or_queue(
        context, [&](Write& then) { return checked_on_loop(context, request, then); }, answer);
}

int thread_count(const service_options::Options& options) {
    if (options.workers > 0) return options.workers;
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

error::Result<std::unique_ptr<Server>> Server::start(const service_options::Options& options,
                                                     Context& context) {
    std::unique_ptr<Server> server(new Server());
    auto introduction_key = service_introduction_key::load_or_create(options.introduction_key);
    if (!introduction_key) return std::unexpected(introduction_key.error());
    server->issuer_ = std::make_unique<service_introduction_issuer::Issuer>(
        std::move(*introduction_key), options.introduction_lifetime_seconds);
    service_http::Limits limits;
    limits.max_body_bytes = service_envelope::max_body_bytes;
    limits.max_connections = options.max_connections;
    limits.max_connections_per_address = options.max_connections_per_address;
    auto http = service_http::Server::start(
        options.listen, options.cert.string(), options.key.string(), thread_count(options), limits,
        [&context, &issuer = *server->issuer_, releases = options.releases](
            const service_http::Request& request, service_http::Respond respond) {
            route(context, issuer, releases, request, std::move(respond));
        });
    if (!http) return std::unexpected(http.error());
    server->http_ = std::move(*http);
    server->context_ = &context;
    server->sweeper_ = task::Task([&context](std::stop_token stop) {
        while (task::sleep_for(stop, sweep_interval)) sweep(context);
    });
    return server;
}

Server::~Server() {
    stop();
}

void Server::stop() {
    sweeper_.abort();
    if (http_) http_->stop_accepting();
    // Every write already queued runs and is answered before the loops that carry the
    // answers stop.
    if (context_) context_->writer.stop();
    if (http_) http_->stop();
}

}  // namespace service_api
