// ferrolin-service: the calling service. Prints INTRODUCTION_KEY= and LISTENING= on
// standard output, one line per request on standard error, and stops on SIGTERM.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "service/api.h"
#include "service/envelope.h"
#include "service/introduction_key.h"
#include "service/nonces.h"
#include "service/options.h"
#include "service/store.h"
#include "service/stun.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "ferrolin-service: %s\n", text.c_str());
    return 1;
}

std::string shown(const service_options::Address& address, int port) {
    bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every connection is a descriptor: take what the hard limit allows, and keep the cap on
// connections below it, with room for the database, the logs and the listeners.
error::Status open_files(service_options::Options& options) {
    constexpr rlim_t reserved = 512;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return error::fail("cannot read the open-file limit");
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return error::fail("cannot raise the open-file limit");
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur <= reserved)
        return error::fail("too few open files allowed");
    if (limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(options.max_connections) > limit.rlim_cur - reserved) {
        options.max_connections = static_cast<int>(limit.rlim_cur - reserved);
        std::fprintf(stderr, "at most %d connections: the open-file limit is %llu\n", options.max_connections,
                     static_cast<unsigned long long>(limit.rlim_cur));
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    auto options = service_options::parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fputs(service_options::usage, stderr);
        return fail(options.error().text());
    }
    if (!crypto::initialise()) return fail("libsodium failed to start");
    // The database, its journal files and the key file hold who called whom and a signing
    // key: nobody else on the machine reads them.
    umask(077);

    // Every thread started below inherits this mask, so only the wait at the end sees
    // the stop signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (auto configured = service_store::configure_library(); !configured)
        return fail(configured.error().text());
    auto introduction = service_introduction_key::load_or_create(options->introduction_key);
    if (!introduction) return fail(introduction.error().text());
    // A read connection for each HTTPS thread: polls never queue for one.
    auto store = service_store::Store::open(options->db, service_api::thread_count(*options));
    if (!store) return fail(store.error().text());
    auto nonces = service_nonces::NonceSet::open(options->db.string() + "-nonces",
                                                 unix_now() - service_envelope::max_clock_skew_seconds - 60);
    if (!nonces) return fail(nonces.error().text());
    if (auto opened = open_files(*options); !opened) return fail(opened.error().text());

    std::unique_ptr<service_stun::Responder> stun;
    if (options->stun) {
        auto started = service_stun::Responder::start(*options->stun, options->stun_shared);
        if (!started) return fail(started.error().text());
        stun = std::move(*started);
    }
    service_api::Context context(**store, **nonces, *options);
    auto server = service_api::Server::start(*options, context);
    if (!server) return fail(server.error().text());

    std::printf("INTRODUCTION_KEY=%s\n", crypto::base64_encode(introduction->public_key()).c_str());
    if (stun) std::fprintf(stderr, "STUN on %s\n", shown(*options->stun, stun->port()).c_str());
    std::printf("LISTENING=%s\n", shown(options->listen, (*server)->port()).c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "stopping on signal %d\n", received);
    (*server)->stop();
    server->reset();
    stun.reset();
    return 0;
}
