// A STUN binding responder (RFC 5389 binding requests, and RFC 3489 ones as RFC 5389 asks
// of a server) on UDP, so seats find their reflexive address without an outside server.
// Other messages are dropped.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/task.h"
#include "service/options.h"

namespace service_stun {

// The binding success response to `request` from `from`, or nothing when `request` is
// not a well-formed binding request.
std::optional<std::string> respond(std::string_view request, const sockaddr_storage& from);

class Responder {
  public:
    // `shared` binds with SO_REUSEPORT, so that several services on one machine (tests side
    // by side) can share the fixed port; any of them answers a binding request equally
    // well. Without it a port another process holds is an error, not a silent share.
    static error::Result<std::unique_ptr<Responder>> start(const service_options::Address& address,
                                                           bool shared);
    ~Responder();
    int port() const { return port_; }

  private:
    Responder(int fd, int port);
    void serve(std::stop_token stop);

    int fd_;
    int port_;
    task::Task task_;
};

}  // namespace service_stun
