// The service's HTTPS front: TLS 1.2 or later over Boost.Beast, one single-threaded event
// loop per thread, each with its own listening socket on the shared port (SO_REUSEPORT),
// so a connection costs memory, never a thread. Handlers run on the loop's thread and must
// never block: whatever they wait for, every connection of that loop waits for. A handler
// answers at once or hands the work on and answers later, from any thread.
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

// Answers one request, once, from any thread: the reply is written on the connection's own
// loop. The connection reads nothing more until it is answered, so one connection's
// requests are answered in the order they came.
using Respond = std::function<void(Response)>;
using Handler = std::function<void(const Request&, Respond)>;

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
    // Stops accepting connections; requests already read are still answered.
    void stop_accepting();
    // Stops accepting, waits (up to the write deadline) until every request read so far
    // is answered and its reply written, closes every connection and joins the threads.
    // Whatever answers a request later must be done by then.
    void stop();

    struct Impl;

  private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace service_http
