// The service's requests: every /v2 request verified, checked against its seat's key and
// the nonce set, and handled in one store transaction, or for a poll in one read
// transaction that never waits on a writer; one log line per request; and the server that
// puts them on HTTPS.
#pragma once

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
          new_seats(options.new_seats_per_minute) {}
    service_store::Store& store;
    service_nonces::NonceSet& nonces;
    service_calls::Times times;
    service_limits::RateLimit calls;
    service_limits::RateLimit new_seats;
};

struct Request {
    std::string path;
    std::string body;
    std::string device_key;
    std::string peer;  // the source address, for the limits per address
    std::int64_t now = 0;
};

// One signed request, from its raw body to the reply: what the HTTPS handlers run, and
// what tests drive without a socket. Never throws: a fault inside is a plain 500.
Reply serve(Context& context, const Request& request);

// The HTTPS threads: --workers, or one per core.
int thread_count(const service_options::Options& options);

class Server {
  public:
    // Binds and starts accepting; port 0 picks a free port (see port()).
    static error::Result<std::unique_ptr<Server>> start(const service_options::Options& options,
                                                        Context& context);
    ~Server();
    int port() const { return http_->port(); }
    // Stops accepting, closes the connections once the request in hand is answered, and
    // joins the threads.
    void stop();

  private:
    Server() = default;
    std::unique_ptr<service_introduction_issuer::Issuer> issuer_;
    std::unique_ptr<service_http::Server> http_;
    task::Task sweeper_;
};

}  // namespace service_api
