// The HTTPS front of the service: TLS 1.2 or later, a pool of workers, one log line per
// request, and every /v2 request verified, checked against its seat's key and nonces and
// handled in one store transaction.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/task.h"
#include "service/calls.h"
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

// One signed request, from its raw body to the reply: what the HTTPS handlers run, and
// what tests drive without a socket.
Reply serve(service_store::Store& store, const service_calls::Times& times, const std::string& path,
            const std::string& body, const std::string& device_key, std::int64_t now);

class Server {
  public:
    // Binds and starts accepting; port 0 picks a free port (see port()).
    static error::Result<std::unique_ptr<Server>> start(const service_options::Options& options,
                                                        service_store::Store& store);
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
