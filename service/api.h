// The service's requests: every /v2 request verified, checked against its seat's key and
// the nonce set on its event loop, then answered from one read transaction (a poll; never
// waits on a writer) or handed to the writer thread for one store transaction; one log
// line per request; and the server that puts them on HTTPS.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/task.h"
#include "service/calls.h"
#include "service/http_server.h"
#include "service/introduction_issuer.h"
#include "service/limits.h"
#include "service/nonces.h"
#include "service/options.h"
#include "service/store.h"
#include "service/writer.h"

namespace service_api {

struct Reply {
    int status = 200;
    std::string body;
};

// What every request is served with: the store, the times, and the rate limits that
// live as long as the service.
struct Context {
    Context(service_store::Store& store, service_nonces::NonceSet& nonces,
            const service_options::Options& options)
        : store(store),
          nonces(nonces),
          times(options.times),
          calls(service_calls::max_calls_per_minute),
          new_seats(options.new_seats_per_minute),
          writer(static_cast<std::size_t>(options.max_queued_writes)) {}
    service_store::Store& store;
    service_nonces::NonceSet& nonces;
    service_calls::Times times;
    service_limits::RateLimit calls;
    service_limits::RateLimit new_seats;
    // Runs every write transaction of the requests, so no event loop waits for the store's
    // writer.
    service_writer::Writer writer;
};

// A write-path request refused because the writer's queue is full.
inline constexpr std::string_view service_busy = "service_busy";

struct Request {
    std::string path;
    std::string body;
    std::string device_key;
    std::string peer;  // the source address, for the limits per address
    std::int64_t now = 0;
};

// Gets the reply to one request, once, from the calling thread or the writer's.
using Answer = std::function<void(Reply)>;

// One signed request, from its raw body to the reply: what the HTTPS handlers run, and
// what tests drive without a socket. Checks and reads run on the calling thread; a write
// is queued for the writer and answered from there. Never throws: a fault inside is a
// plain 500.
void serve(Context& context, const Request& request, Answer answer);

// The HTTPS threads: --workers, or one per core.
int thread_count(const service_options::Options& options);

class Server {
  public:
    // Binds and starts accepting; port 0 picks a free port (see port()).
    static error::Result<std::unique_ptr<Server>> start(const service_options::Options& options,
                                                        Context& context);
    ~Server();
    int port() const { return http_->port(); }
    // Stops accepting, lets the writer finish and answer every write queued, closes the
    // connections once their request in hand is answered, and joins the threads.
    void stop();

  private:
    Server() = default;
    std::unique_ptr<service_introduction_issuer::Issuer> issuer_;
    std::unique_ptr<service_http::Server> http_;
    Context* context_ = nullptr;
    task::Task sweeper_;
};

}  // namespace service_api
