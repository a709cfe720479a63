/*
 * Tells a client which address and port its datagram came from, by writing the sender that
 * recvfrom reported into a STUN reply. Responder::start binds the socket, the constructor hands
 * serve to a task, and serve passes each datagram to respond, which checks it and builds the reply
 * bytes. The magic cookie decides between the two reply forms. No state is kept from one datagram
 * to the next, so a lost request or reply needs no cleanup.
 */
#include "service/stun.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>

namespace service_stun {

namespace {

// Sits in bytes 4 to 7 of a request. Its upper half, 0x2112, also masks the port in put_address.
constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_success = 0x0101;
constexpr std::uint16_t attribute_mapped_address = 0x0001;
constexpr std::uint16_t attribute_xor_mapped_address = 0x0020;
constexpr std::size_t header_bytes = 20;
// Bounds each wait in serve, so a stop request is noticed within about 200 ms even when no
// datagram arrives.
constexpr int poll_slice_ms = 200;

// High byte first. The casts keep bytes of 0x80 and above from being sign-extended where char is
// signed. The caller must know that at + 1 is in range; respond checks for 20 bytes before its
// first call.
std::uint16_t read16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
}

// MAPPED-ADDRESS (for old clients) or XOR-MAPPED-ADDRESS of `from`.
void put_address(std::string& out, std::uint16_t type, const sockaddr_storage& from, std::string_view mask) {
    std::string address;
    std::uint16_t port = 0;
    std::uint8_t family = 0;
    if (from.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        // The address is already in network order and is copied raw. The port goes to host order
        // because put16 writes the high byte first itself.
        address.assign(reinterpret_cast<const char*>(&in.sin_addr), 4);
        port = ntohs(in.sin_port);
        family = 1;
    } else {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        address.assign(reinterpret_cast<const char*>(&in6.sin6_addr), 16);
        port = ntohs(in6.sin6_port);
        family = 2;
    }
    // An empty mask leaves the address plain. Otherwise the mask must be at least as long as the
    // address, 4 or 16 bytes. Port 5000 (0x1388) becomes 0x1388 ^ 0x2112 = 0x329A.
    if (!mask.empty()) {
        port ^= static_cast<std::uint16_t>(magic_cookie >> 16);
        for (std::size_t i = 0; i < address.size(); ++i) address[i] ^= mask[i];
    }
    put16(out, type);
    // Counts the zero byte, family, port and address, but not the type and length fields: 8 for
    // IPv4, 20 for IPv6. Both are multiples of 4, so no padding is needed.
    put16(out, static_cast<std::uint16_t>(4 + address.size()));
    out += '\0';
    out += static_cast<char>(family);
    put16(out, port);
    out += address;
}

// An RFC 3489 client (no magic cookie; libnice asks for its reflexive address this way)
// gets MAPPED-ADDRESS under its own 16-byte transaction id. Left unanswered it would wait
// out its retransmissions, which holds every gathering for more than half a second.
std::string classic_response(std::string_view transaction, const sockaddr_storage& from) {
    std::string attributes;
    put_address(attributes, attribute_mapped_address, from, {});
    std::string out;
    put16(out, binding_success);
    put16(out, static_cast<std::uint16_t>(attributes.size()));
    out += transaction;
    out += attributes;
    return out;
}

}  // namespace

std::optional<std::string> respond(std::string_view request, const sockaddr_storage& from) {
    if (from.ss_family != AF_INET && from.ss_family != AF_INET6) return std::nullopt;
    if (request.size() < header_bytes) return std::nullopt;
    if (read16(request, 0) != binding_request) return std::nullopt;
    std::size_t length = read16(request, 2);
    // The length field excludes the 20-byte header, so a request without attributes has length 0
    // and is exactly 20 bytes. Cut-off datagrams and ones with trailing bytes are dropped here.
    if (length % 4 != 0 || header_bytes + length != request.size()) return std::nullopt;
    std::uint32_t cookie = (static_cast<std::uint32_t>(read16(request, 4)) << 16) | read16(request, 6);
    if (cookie != magic_cookie) return classic_response(request.substr(4, 16), from);
    std::string_view transaction = request.substr(8, 12);

    // The XOR mask is the cookie, followed for IPv6 by the transaction id.
    std::string mask;
    put32(mask, magic_cookie);
    mask += transaction;

    // Both forms of the address are sent. For IPv4 each attribute takes 12 bytes, so the length
    // field holds 24 and the whole reply is 44 bytes.
    std::string attributes;
    put_address(attributes, attribute_xor_mapped_address, from, mask);
    put_address(attributes, attribute_mapped_address, from, {});
    std::string out;
    put16(out, binding_success);
    put16(out, static_cast<std::uint16_t>(attributes.size()));
    put32(out, magic_cookie);
    out += transaction;
    out += attributes;
    return out;
}

error::Result<std::unique_ptr<Responder>> Responder::start(const service_options::Address& address,
                                                           bool shared) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    // The host must be a literal address, so starting never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return error::fail("invalid STUN address " + address.host);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, ::freeaddrinfo);
    int fd = ::socket(info->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return error::fail(error::Error::os(errno, "STUN socket"));
    int one = 1;
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (::bind(fd, info->ai_addr, info->ai_addrlen) != 0) {
        // Saved first because close may overwrite errno.
        int saved = errno;
        ::close(fd);
        return error::fail(error::Error::os(saved, "STUN bind"));
    }
    // Reads the port back from the socket, since binding to port 0 lets the system choose one.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    int bound_port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                      : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
    return std::unique_ptr<Responder>(new Responder(fd, bound_port));
}

// Members are initialised in declaration order, and task_ comes last, so fd_ is set before serve
// can use it.
Responder::Responder(int fd, int port)
    : fd_(fd), port_(port), task_([this](std::stop_token stop) { serve(stop); }) {}

Responder::~Responder() {
    // The task goes first because serve uses fd_; once closed, that number could be given to
    // another file of the process.
    task_.abort();
    ::close(fd_);
}

void Responder::serve(std::stop_token stop) {
    std::array<char, 1500> buffer{};
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout, an interrupted wait and an error all lead back to the stop check.
        if (::poll(&p, 1, poll_slice_ms) <= 0) continue;
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        ssize_t got =
            ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got <= 0) continue;
        auto reply = respond(std::string_view(buffer.data(), static_cast<std::size_t>(got)), from);
        if (reply)
            ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
    }
}

}  // namespace service_stun
