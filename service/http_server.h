// The service's HTTPS front: TLS 1.2 or later over Boost.Beast, one single-threaded event
// loop per thread, each with its own listening socket on the shared port (SO_REUSEPORT),
// so a connection costs memory, never a thread. Handlers run inline on the loop's thread
// and must be quick: whatever they block on, every connection of that loop waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "service/options.h"

namespace service_http {

struct Request {
    std::string method;
    std::string target;
    std::string body;
    std::string device_key;  // the device-key header, "" when absent
    std::string peer;        // the source address
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
};

using Handler = std::function<Response(const Request&)>;

struct Limits {
    std::size_t max_body_bytes = 64 * 1024;
    std::chrono::seconds handshake{10};
    std::chrono::seconds request{10};  // from the first byte of a request to its last
    std::chrono::seconds idle{30};     // between requests on a kept-alive connection
    std::chrono::seconds write{10};
    int max_connections = 16000;
    int max_connections_per_address = 64;
};

class Server {
  public:
    // Binds `threads` listeners on `address` (port 0 picks one free port for all) and
    // starts their loops. Every request goes to `handler`; a body over the limit is
    // answered 413 {"error":"body_too_large"} before it is read.
    static error::Result<std::unique_ptr<Server>> start(const service_options::Address& address,
                                                        const std::string& cert, const std::string& key,
                                                        int threads, Limits limits, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const;
    // Open connections right now (tests and the log read it).
    int connections() const;
    // Stops accepting, closes every connection once the request in hand is answered, and
    // joins the threads.
    void stop();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace service_http
