// Identity::send against an endpoint that misbehaves: redirects, error pages, replies over
// the cap, and a transfer stopped by its task.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "calling/voice_call_signalling.h"
#include "entry/voice_identity.h"
#include "platform/crypto.h"
#include "platform/https_client.h"
#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;

// Taken from the client's own limit, so the routes on both sides of the boundary move with it.
constexpr std::size_t cap = voice_identity::reply_cap_bytes;

// A JSON string exactly `size` bytes long.
std::string json_text_of_size(std::size_t size) {
    // The two quotes count towards the size, so it must be at least 2, or the unsigned subtraction
    // would wrap around.
    return "\"" + std::string(size - 2, 'a') + "\"";
}

// An HTTPS server on the loopback address with its own certificates, running in a thread of its
// own. The constructor ends by pointing the client's environment variables at it, so a test only
// needs an Endpoint alive while it sends. Handlers run on server threads; what they share with the
// test is atomic or guarded by mutex_.
class Endpoint {
  public:
    Endpoint() : certificates_(service_fixture::make_certificates(dir_.path())) {
        server_ = std::make_unique<httplib::SSLServer>(certificates_.cert.c_str(), certificates_.key.c_str());
        auto& s = *server_;
        // The redirect carries an error body of its own. A client that does not follow reports
        // "moved"; one that does lands on /elsewhere and raises followed.
        s.Post("/redirect", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/elsewhere");
            res.set_content(R"({"error":"moved"})", "application/json");
        });
        // Without an error member in the body the client has to fall back to its general text,
        // even though the status is a redirect.
        s.Post("/redirect-bare", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/elsewhere");
            res.set_content("{}", "application/json");
        });
        s.Post("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            ++followed;
            res.set_content("{}", "application/json");
        });
        s.Post("/html502", [](const httplib::Request&, httplib::Response& res) {
            res.status = 502;
            res.set_content("<html><body>Bad gateway</body></html>", "text/html");
        });
        reply("/empty200", 200, "");
        reply("/bound409", 409, R"({"error":"key_already_bound"})");
        reply("/message500", 500, R"({"message":"x"})");
        reply("/number400", 400, R"({"error":7})");
        // set_content announces the length in a header, so the client can refuse this reply before
        // reading the body.
        reply("/declared-over", 200, json_text_of_size(cap + 1));
        reply("/exact", 200, json_text_of_size(cap));
        // Chunked replies announce no length, so here the client must count what arrives. The
        // different error text in the cases below tells the two refusals apart.
        chunked("/chunked-over", cap + 1);
        chunked("/chunked-exact", cap);
        // Returns the request as the server saw it, so that tests can examine headers and body
        // from the receiving side.
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json seen = {{"content_type", req.get_header_value("Content-Type")},
                                   {"device_key", req.get_header_value("X-Ferrolin-Device-Key")},
                                   {"body", req.body}};
            res.set_content(seen.dump(), "application/json");
        });
        s.Post("/v2/call", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(call_reply_, "application/json");
        });
        // Reports that the request has arrived, then holds the reply back until the destructor
        // sets released_, or for 20 seconds at most. The wait gives up the mutex, so the test can
        // still take it meanwhile.
        s.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            hanging = true;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [this] { return released_; });
            res.set_content("{}", "application/json");
        });
        // Binding comes before the thread starts, because the port chosen by the system is needed
        // for the address below.
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_->listen_after_bind(); });
        env_url_.emplace("FERROLIN_SERVICE_URL", "https://127.0.0.1:" + std::to_string(port_));
        env_ca_.emplace("FERROLIN_CA_FILE", certificates_.ca.string());
    }
    ~Endpoint() {
        {
            // The flag is set before the server is stopped: a handler still waiting in /hang would
            // otherwise keep its worker busy until its 20 seconds are over.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_->stop();
    }

    // Returns false if no request reaches /hang within 20 seconds, so a broken client fails the
    // test instead of blocking it.
    bool wait_until_hanging() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return hanging; });
    }

    void set_call_reply(std::string body) {
        std::lock_guard lock(mutex_);
        call_reply_ = std::move(body);
    }

    std::atomic<int> followed{0};
    // Guarded by mutex_; tests read it through wait_until_hanging.
    bool hanging = false;

  private:
    void reply(const char* path, int status, std::string body) {
        server_->Post(path, [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        });
    }
    // Sends the same text as json_text_of_size, but in pieces. The library calls the provider
    // again with the offset reached so far until done() is called.
    void chunked(const char* path, std::size_t size) {
        server_->Post(path, [size](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/json", [size](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= size) {
                        sink.done();
                        return true;
                    }
                    std::string piece;
                    // Quotes go at the first and last position of the whole text, not of each
                    // piece. For a size of 100000 the first call covers positions 0 to 65535 and
                    // opens the string, the second covers 65536 to 99999 and closes it.
                    for (std::size_t p = offset; p < std::min(size, offset + 64 * 1024); ++p)
                        piece += (p == 0 || p == size - 1) ? '"' : 'a';
                    sink.write(piece.data(), piece.size());
                    return true;
                });
        });
    }

    // Stands before certificates_ because members are initialised in this order and the
    // certificates are written into this directory.
    fixtures::TempDir dir_;
    service_fixture::Certificates certificates_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::jthread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::string call_reply_ = "{}";
    // Optional because their values, the port and the certificate path, are known only in the
    // constructor's body.
    std::optional<fixtures::ScopedEnv> env_url_, env_ca_;
};

// The order of the members is the order of the setup: the profile first, as prepare creates the
// identity files inside it, then the server, then the identity that sends to it.
class ClientAgainstEndpoint : public ::testing::Test {
  protected:
    fixtures::Profile profile;
    Endpoint endpoint;
    // The identity is moved out of the temporary result, as it cannot be copied.
    voice_identity::Identity identity = *voice_identity::Identity::prepare();
};

TEST_F(ClientAgainstEndpoint, RepliesBecomeValuesOrTheRightErrors) {
    struct Case {
        const char* route;
        error::Kind kind;
        std::string_view text;
    };
    // An error member that is a string becomes the error's text; a missing one or a number gives
    // request_failed. The code key_already_bound is replaced by a sentence for the user. Replies
    // over the cap are of kind other, not api, although their status is 200.
    const Case cases[] = {
        {"/redirect", error::Kind::api, "moved"},
        {"/redirect-bare", error::Kind::api, "request_failed"},
        {"/bound409", error::Kind::api,
         "Calling is bound to another device key. Restore the original Windows profile; your identity will "
         "not "
         "be replaced."},
        {"/message500", error::Kind::api, "request_failed"},
        {"/number400", error::Kind::api, "request_failed"},
        {"/declared-over", error::Kind::other, voice_identity::reply_declared_too_large},
        {"/chunked-over", error::Kind::other, voice_identity::reply_too_large},
    };
    for (const auto& c : cases) {
        auto reply = identity.send(c.route, nlohmann::json::object());
        ASSERT_FALSE(reply) << c.route;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.route;
        EXPECT_EQ(reply.error().text(), c.text) << c.route;
    }
    // Read after both redirect routes were called, so it covers the two together.
    EXPECT_EQ(endpoint.followed, 0);
    // Error pages and empty bodies are parse errors, looked at before the status.
    for (const char* route : {"/html502", "/empty200"}) {
        auto reply = identity.send(route, nlohmann::json::object());
        ASSERT_FALSE(reply) << route;
        EXPECT_EQ(reply.error().kind(), error::Kind::json) << route;
    }
    // The text was replaced for the user, but code() keeps the server's own word, so callers can
    // branch on it.
    EXPECT_EQ(identity.send("/bound409", {}).error().code(), "key_already_bound");
}

TEST_F(ClientAgainstEndpoint, ExactlyTheCapIsAccepted) {
    for (const char* route : {"/exact", "/chunked-exact"}) {
        auto reply = identity.send(route, nlohmann::json::object());
        ASSERT_TRUE(reply) << route << ": " << reply.error().text();
        // The parsed string has lost its two quotes, hence two characters fewer than the cap.
        // Together with the routes one byte over, this fixes the limit exactly.
        EXPECT_EQ(reply->get<std::string>().size(), cap - 2) << route;
    }
}

TEST_F(ClientAgainstEndpoint, SendsTheEnvelopeAsJsonWithTheDeviceKey) {
    auto reply = identity.send("/echo", {{"z", 1}, {"a", 2}});
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ((*reply)["content_type"], "application/json");
    EXPECT_EQ((*reply)["device_key"], identity.public_key());
    // The body is JSON in two layers: the outer object carries the payload as base64, and decoding
    // that gives a second JSON text with the route and the caller's body.
    auto outer = nlohmann::json::parse((*reply)["body"].get<std::string>());
    auto payload = nlohmann::json::parse(*crypto::base64_decode(outer["payload_b64"].get<std::string>()));
    EXPECT_EQ(payload["installation_id"], identity.installation_id());
    EXPECT_EQ(payload["route"], "/echo");
    // The members were given as z, a and come back as a, z, since nlohmann's default object keeps
    // its keys sorted.
    EXPECT_EQ(payload["body"].dump(), R"({"a":2,"z":1})");
}

// What send itself adds to the envelope: the six members, the clock, a fresh nonce each
// time and a signature by the seat's own key over the domain prefix and the payload.
TEST_F(ClientAgainstEndpoint, EachRequestIsSignedAnewWithTheSeatKey) {
    std::string nonces[2];
    for (std::string& nonce : nonces) {
        // The clock is read on both sides of the call, so the timestamp must lie between the two.
        // All are cut to whole seconds: a request begun at 10.9 and stamped 10 still passes, as
        // the lower bound is 10 too.
        auto before = std::chrono::system_clock::now();
        auto reply = identity.send("/echo", nullptr);
        auto after = std::chrono::system_clock::now();
        ASSERT_TRUE(reply) << reply.error().text();
        auto outer = nlohmann::json::parse((*reply)["body"].get<std::string>());
        auto bytes = crypto::base64_decode(outer["payload_b64"].get<std::string>());
        auto signature = crypto::base64_decode(outer["signature_b64"].get<std::string>());
        ASSERT_TRUE(bytes && signature);
        // The signature type has a fixed size, so the length must be right before the bytes are
        // copied into it.
        ASSERT_EQ(signature->size(), crypto::signature_bytes);
        crypto::Signature sig{};
        std::copy(signature->begin(), signature->end(), sig.begin());
        // The signature covers the prefix followed by the payload bytes exactly as sent. Checking
        // against a payload that was parsed and dumped again could fail over mere formatting.
        EXPECT_TRUE(crypto::verify(identity.signing_key().public_key(),
                                   std::string(voice_identity::request_domain) + *bytes, sig));

        auto payload = nlohmann::json::parse(*bytes);
        // The six are version, installation_id, route, timestamp, nonce and body. A null body is
        // still sent as a member and counts.
        EXPECT_EQ(payload.size(), 6u);
        EXPECT_TRUE(payload["body"].is_null());
        EXPECT_EQ(payload["version"], 2);
        ASSERT_TRUE(payload["timestamp"].is_number_unsigned());
        auto seconds = [](auto t) {
            return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        };
        EXPECT_GE(payload["timestamp"].get<std::int64_t>(), seconds(before));
        EXPECT_LE(payload["timestamp"].get<std::int64_t>(), seconds(after));
        nonce = payload["nonce"].get<std::string>();
        // The nonce has the form of a version 4 UUID in lower case, with the 4 and the 8, 9, a or
        // b at their fixed places.
        EXPECT_TRUE(std::regex_match(
            nonce, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << nonce;
    }
    EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ClientAgainstEndpoint, PlacingACallNeedsATextCallId) {
    nlohmann::json offer = {{"sdp", "v=0\r\n"}, {"type", "offer"}};
    // No member, a number, null, and a reply that is no object at all: each comes with a success
    // status, so only the look at call_id itself can refuse it.
    for (const char* reply : {"{}", R"({"call_id":7})", R"({"call_id":null})", "[]"}) {
        endpoint.set_call_reply(reply);
        auto placed = voice_call::place_call(identity, offer, "install-b");
        ASSERT_FALSE(placed) << reply;
        EXPECT_EQ(placed.error().text(), voice_call::reason::call_identifier_missing) << reply;
    }
    endpoint.set_call_reply(R"({"call_id":"call-1"})");
    auto placed = voice_call::place_call(identity, offer, "install-b");
    ASSERT_TRUE(placed) << placed.error().text();
    EXPECT_EQ(*placed, "call-1");
}

TEST_F(ClientAgainstEndpoint, AStopRequestEndsATransferInProgress) {
    std::stop_source stop;
    // Stays empty until send returns, which separates a request that never finished from one that
    // finished with an error.
    std::optional<error::Result<nlohmann::json>> result;
    std::jthread request(
        [&] { result = identity.send("/hang", nlohmann::json::object(), stop.get_token()); });
    // Stopping earlier might cancel the request before it was sent; here the server is known to
    // hold it.
    ASSERT_TRUE(endpoint.wait_until_hanging());
    stop.request_stop();
    // The join must come before result is read, as nothing else orders the two threads. It returns
    // because the stop ends send while the server is still holding its reply.
    request.join();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), https::cancelled);
}

TEST(HttpsClient, RefusesAServerItDoesNotTrust) {
    fixtures::Profile profile;
    Endpoint endpoint;
    // Must come after the Endpoint, whose constructor sets this variable. The certificate then has
    // no known issuer, and /exact, which succeeds in the other tests, has to fail.
    fixtures::ScopedEnv no_ca("FERROLIN_CA_FILE", std::nullopt);
    auto identity = voice_identity::Identity::prepare();
    ASSERT_TRUE(identity);
    auto reply = identity->send("/exact", nlohmann::json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), error::Kind::other);
}

}  // namespace
