// The release check over the network: against the service's own manifest, against an
// endpoint that misbehaves in every way the fetch must survive, the check thread and its
// channel, and the browser launch.
#include "entry/update_network.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/fixtures.h"
#include "support/service_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Builds a well-formed manifest with one release. The address comes from the same download_url
// function as in the program, so it fits the given host and version; the digest only has the
// length of a SHA-256 in hex.
std::string manifest_for(const std::string& host, const std::string& version) {
    return json{{"schema", 1},
                {"channel", "beta"},
                {"releases",
                 {{"windows-x86_64",
                   {{"version", version},
                    {"url", update_release::download_url(host, version)},
                    {"sha256", std::string(64, '0')}}}}}}
        .dump(2);
}

// One manifest route whose behaviour the test chooses.
class Endpoint {
  public:
    // The certificates are made first because the server needs their paths. Binding gives the port
    // before the listening thread starts, so host() is usable as soon as the constructor returns,
    // and the CA variable lets the client accept the certificate.
    Endpoint() : certificates_(service_fixture::make_certificates(dir_.path())) {
        server_ = std::make_unique<httplib::SSLServer>(certificates_.cert.c_str(), certificates_.key.c_str());
        server_->Get("/ferrolin-releases-v1.json",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         // The lock is taken here and handed to serve, because a stalled reply has
                         // to release it while it waits.
                         std::unique_lock lock(mutex_);
                         cache_control = req.get_header_value("Cache-Control");
                         serve(lock, res);
                     });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_->listen_after_bind(); });
        ca_.emplace("FERROLIN_CA_FILE", certificates_.ca.string());
    }
    ~Endpoint() {
        {
            // Set before the server is stopped: a handler still stalling would otherwise hold up
            // the shutdown for the rest of its 20 seconds.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_->stop();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    void set_mode(std::string mode) {
        std::lock_guard lock(mutex_);
        mode_ = std::move(mode);
    }
    // A manifest padded with blanks to exactly `size` bytes.
    std::string padded(std::size_t size) const {
        // size must be at least the length of the manifest, as the subtraction is unsigned. Blanks
        // after the value are valid JSON, so only the size can make such a body fail.
        std::string body = manifest_for(host(), "0.6.12");
        return body + std::string(size - body.size(), ' ');
    }

    // The header of the latest request, kept so that a test can check it after its fetches have
    // returned.
    std::string cache_control;

  private:
    void serve(std::unique_lock<std::mutex>& lock, httplib::Response& res) {
        // Copied, because the stalled wait gives up the lock and set_mode may then change mode_.
        const std::string mode = mode_;
        if (mode == "manifest") {
            res.set_content(manifest_for(host(), "0.6.12"), "application/json");
        } else if (mode == "301" || mode == "302") {
            // The body is a manifest that would be accepted, so a refusal rests on the status
            // alone. The same holds for 404.
            res.status = std::stoi(mode);
            res.set_header("Location", "/moved.json");
            res.set_content(manifest_for(host(), "0.6.12"), "application/json");
        } else if (mode == "204") {
            res.status = 204;
        } else if (mode == "404") {
            res.status = 404;
            res.set_content(manifest_for(host(), "0.6.12"), "application/json");
        } else if (mode == "declared-over") {
            // One byte over the limit of 65536. set_content sends the length in a header, so the
            // client can learn the size before the body arrives.
            res.set_content(padded(65537), "application/json");
        } else if (mode == "declared-exact") {
            res.set_content(padded(65536), "application/json");
        } else if (mode == "chunked-over" || mode == "chunked-exact") {
            // A chunked reply announces no length, so the client has to count the bytes it
            // receives to keep the limit.
            chunked(res, padded(mode == "chunked-over" ? 65537 : 65536));
        } else if (mode == "stall") {
            // Waits longer than the client's 15-second limit, unless the destructor sets released_
            // first. The lock is free during the wait, which lets the destructor take it.
            changed_.wait_for(lock, 20s, [this] { return released_; });
            res.set_content(manifest_for(host(), "0.6.12"), "application/json");
        }
    }
    static void chunked(httplib::Response& res, std::string body) {
        // The provider is called again until it reports the end, each time with the number of
        // bytes already sent. It owns the body, since it runs after this function has returned.
        res.set_chunked_content_provider(
            "application/json", [body = std::move(body)](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                // substr shortens the last piece by itself: 65537 bytes make 16 pieces of 4096 and
                // one of a single byte.
                const auto piece = body.substr(offset, 4096);
                sink.write(piece.data(), piece.size());
                return true;
            });
    }

    // Declared before certificates_, whose initialiser uses its path; members are initialised in
    // the order of declaration.
    fixtures::TempDir dir_;
    service_fixture::Certificates certificates_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::jthread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::string mode_ = "manifest";
    std::optional<fixtures::ScopedEnv> ca_;
};

TEST(ReleaseFetch, MisbehavingEndpoints) {
    Endpoint endpoint;
    const std::pair<std::string, std::string_view> failures[] = {
        {"301", "Update service unavailable"},
        {"302", "Update service unavailable"},
        {"204", "Update service unavailable"},
        {"404", "Update service unavailable"},
        {"declared-over", "Release information is too large"},
        {"chunked-over", "Release information is too large"},
    };
    for (const auto& [mode, text] : failures) {
        endpoint.set_mode(mode);
        auto result = update_network::fetch(endpoint.host());
        ASSERT_FALSE(result) << mode;
        EXPECT_EQ(result.error().text(), text) << mode;
    }
    // The two "exact" modes send 65536 bytes, the largest size still accepted, with and without a
    // declared length.
    for (std::string mode : {"manifest", "declared-exact", "chunked-exact"}) {
        endpoint.set_mode(mode);
        auto result = update_network::fetch(endpoint.host());
        ASSERT_TRUE(result) << mode << ": " << result.error().text();
        ASSERT_TRUE(result->has_value()) << mode;
        EXPECT_EQ((*result)->version, "0.6.12");
        EXPECT_EQ((*result)->url, "https://" + endpoint.host() + "/FerrolinSetup-0.6.12.exe");
    }
    // The client asks caches not to answer with an old copy.
    EXPECT_EQ(endpoint.cache_control, "no-cache");
}

TEST(ReleaseFetch, TransportFailuresKeepTheClientsText) {
    Endpoint endpoint;
    // Nobody listens on the port the endpoint's listener is not on; an untrusted
    // certificate fails the TLS handshake.
    auto refused = update_network::fetch("127.0.0.1:1");
    ASSERT_FALSE(refused);
    // This is libcurl's own message for a refused connection, passed on unchanged.
    EXPECT_EQ(refused.error().text(), "Couldn't connect to server");
    // Without the CA file the endpoint's certificate has no known issuer. Only the presence of a
    // text is checked, not its wording.
    fixtures::ScopedEnv no_ca("FERROLIN_CA_FILE", std::nullopt);
    auto untrusted = update_network::fetch(endpoint.host());
    ASSERT_FALSE(untrusted);
    EXPECT_FALSE(untrusted.error().text().empty());
}

TEST(ReleaseFetch, AStalledServerIsCutOffByTheTotalTimeOut) {
    Endpoint endpoint;
    endpoint.set_mode("stall");
    const auto started = std::chrono::steady_clock::now();
    auto result = update_network::fetch(endpoint.host());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "Timeout was reached");
    // The lower bound rules out an earlier failure of another kind; the upper one stays under the
    // server's 20 seconds.
    EXPECT_GE(took, 14s);
    EXPECT_LT(took, 19s) << "the 15 s limit ends it, not the server's 20 s stall";
}

TEST(ReleaseCheck, OneResultOnTheChannelAndADroppedCheckStopsPromptly) {
    Endpoint endpoint;
    // start() takes no host, so the check finds the endpoint through this variable.
    fixtures::ScopedEnv host("FERROLIN_DOWNLOAD_HOST", endpoint.host());
    auto check = update_network::start();
    auto result = check.results.recv_for(20s);
    // Three layers are unwrapped in turn: whether a message arrived, whether the fetch succeeded,
    // and whether it found a newer release.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->error().text();
    EXPECT_EQ((*result)->value().version, "0.6.12");
    // Closed, rather than timed out, shows that the sending side has gone and no second result can
    // follow.
    EXPECT_EQ(check.results.recv_for(1s).error(), channel::RecvError::closed) << "exactly one result";

    endpoint.set_mode("stall");
    const auto started = std::chrono::steady_clock::now();
    {
        auto stalled = update_network::start();
        // Gives the check thread time to get into the stalled request, so that leaving the block
        // has to interrupt a transfer in progress.
        std::this_thread::sleep_for(300ms);
    }
    // Far below the 15-second limit of the fetch, so dropping the check cancels it and does not
    // wait for the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ReleaseCheck, AgainstTheServicesManifest) {
    fixtures::TempDir releases;
    service_fixture::Service service({.extra_arguments = {"--releases", releases.path().string()}});
    const std::string host = "127.0.0.1:" + std::to_string(service.port());
    auto missing = update_network::fetch(host);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Update service unavailable") << "no file yet: 404";

    // The service was started before this file existed, so it must look for the file on each
    // request and not just at start.
    fixtures::write_file(releases.path() / "ferrolin-releases-v1.json", manifest_for(host, "0.7.0"));
    auto newer = update_network::fetch(host);
    ASSERT_TRUE(newer) << newer.error().text();
    EXPECT_EQ(newer->value(),
              (update_release::Release{"0.7.0", "https://" + host + "/FerrolinSetup-0.7.0.exe"}));
    fixtures::write_file(releases.path() / "ferrolin-releases-v1.json", manifest_for(host, "0.6.11"));
    // A manifest whose release is not newer is a success without a value. 0.6.12 was offered above
    // and 0.6.11 is not.
    EXPECT_EQ(update_network::fetch(host).value(), std::nullopt);

    // Started without the releases argument, the service has no manifest to give, and the client
    // reports it like a missing file.
    service_fixture::Service plain;
    auto not_served = update_network::fetch("127.0.0.1:" + std::to_string(plain.port()));
    ASSERT_FALSE(not_served);
    EXPECT_EQ(not_served.error().text(), "Update service unavailable");
}

TEST(ReleaseOpen, RunsTheOpenerWithTheVerifiedAddressAsItsOneArgument) {
    fixtures::TempDir bin;
    const auto seen = bin.path() / "seen";
    const auto opener = bin.path() / "xdg-open";
    fixtures::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() +
                                     "'\n[ \"$1\" != \"${1%fail.exe}\" ] && exit 3\nexit 0\n");
    ::chmod(opener.c_str(), 0755);
    // The folder comes first in PATH, so this xdg-open is found before an installed one.
    fixtures::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    fixtures::ScopedEnv host("FERROLIN_DOWNLOAD_HOST", "dl.test");

    const std::string url = "https://dl.test/FerrolinSetup-0.7.0.exe";
    EXPECT_TRUE(update_network::open({"0.7.0", url}));
    EXPECT_EQ(fixtures::read_file(seen), "1\n" + url + "\n");

    // Only the address that passed the manifest check is ever handed on.
    const update_release::Release refused[] = {
        {"0.7.0", "https://dl.test/FerrolinSetup-0.7.0.exe; rm -rf ~"},
        {"0.7.0", "file:///etc/passwd"},
        {"0.7.0", "https://other.test/FerrolinSetup-0.7.0.exe"},
        {"0.7", "https://dl.test/FerrolinSetup-0.7.exe"},
    };
    // The four differ from a valid release in one way each: text after the address, another
    // scheme, another host, and a version of two parts. The record is removed first, so its
    // presence afterwards would prove that the opener ran.
    for (const auto& release : refused) {
        std::filesystem::remove(seen);
        EXPECT_FALSE(update_network::open(release)) << release.url;
        EXPECT_FALSE(std::filesystem::exists(seen)) << release.url;
    }

    // An opener that reports a failure, and no opener at all, are false.
    fixtures::ScopedEnv failing_host("FERROLIN_DOWNLOAD_HOST", "fail.test");
    fixtures::write_file(opener, "#!/bin/sh\nexit 3\n");
    // The address is valid for the host now set, so the false comes from the opener's exit status
    // of 3.
    EXPECT_FALSE(update_network::open({"0.7.0", "https://fail.test/FerrolinSetup-0.7.0.exe"}));
    fixtures::TempDir no_opener;
    // PATH holds only an empty folder, so there is no opener to start.
    fixtures::ScopedEnv empty_path("PATH", no_opener.path().string());
    EXPECT_FALSE(update_network::open({"0.7.0", "https://fail.test/FerrolinSetup-0.7.0.exe"}));
}

}  // namespace
