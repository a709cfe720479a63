// The HTTPS front of the service: TLS 1.2 or later, a pool of workers, one log line per
// request, and every /v2 request verified, checked against its seat's key and nonces and
// handled in one store transaction.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/task.h"
#include "service/calls.h"
#include "service/limits.h"
#include "service/options.h"
#include "service/store.h"

namespace httplib {
class SSLServer;
}

namespace service_api {

struct Reply {
    int status = 200;
    std::string body;
};

// What every request is served with: the store, the times, and the rate limits that
// live as long as the service.
struct Context {
    Context(service_store::Store& store, const service_options::Options& options)
        : store(store),
          times(options.times),
          calls(service_calls::max_calls_per_minute),
          new_seats(options.new_seats_per_minute) {}
    service_store::Store& store;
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

class Server {
  public:
    // Binds and starts accepting; port 0 picks a free port (see port()).
    static error::Result<std::unique_ptr<Server>> start(const service_options::Options& options,
                                                        Context& context);
    ~Server();
    int port() const { return port_; }
    // Stops accepting, finishes the requests in progress and joins the workers.
    void stop();

  private:
    Server() = default;
    std::unique_ptr<httplib::SSLServer> http_;
    task::Task listener_;
    task::Task sweeper_;
    int port_ = 0;
};

}  // namespace service_api
