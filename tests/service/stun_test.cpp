// The STUN responder answers binding requests with the sender's address and drops the rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/stun.h"

namespace {

std::string binding_request() {
    // Built from a list of characters because a plain literal would end at the first zero byte.
    // The bytes are the type 0x0001, a length of 0 and the magic cookie 0x2112A442. The cast is
    // needed because 0xA4 does not fit a signed char.
    std::string request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, static_cast<char>(0xA4), 0x42};
    // Twelve bytes of transaction id complete the 20-byte header.
    request += "ABCDEFGHIJKL";
    return request;
}

// Takes the port in host order and stores it in network order, as a received datagram's sender
// address would have it.
sockaddr_storage ipv4(const char* address, int port) {
    sockaddr_storage from{};
    auto& in = reinterpret_cast<sockaddr_in&>(from);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &in.sin_addr);
    return from;
}

TEST(Stun, BindingResponseCarriesTheXoredAddress) {
    auto reply = service_stun::respond(binding_request(), ipv4("192.0.2.1", 32853));
    ASSERT_TRUE(reply);
    // Success response, same cookie and transaction, XOR-MAPPED-ADDRESS first.
    EXPECT_EQ(reply->substr(0, 2), std::string("\x01\x01", 2));
    EXPECT_EQ(reply->substr(4, 16), binding_request().substr(4, 16));
    std::string xor_mapped = reply->substr(20, 12);
    // The port is XORed with the upper half of the cookie: 32853 is 0x8055, and 0x8055 ^ 0x2112 =
    // 0xA147. The address uses the whole cookie: C0000201 ^ 2112A442 = E112A643. Before them stand
    // the type 0x0020, the length 8 and the IPv4 family 0x01.
    const unsigned char expected[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
    EXPECT_EQ(xor_mapped, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// libnice asks for its reflexive address the RFC 3489 way; left unanswered, every ICE
// gathering waits out its retransmissions.
TEST(Stun, ClassicRequestGetsMappedAddressUnderItsTransaction) {
    std::string classic = binding_request();
    classic[4] = 0x7F;  // no magic cookie: bytes 4 to 19 are the transaction id
    auto reply = service_stun::respond(classic, ipv4("192.0.2.1", 32853));
    ASSERT_TRUE(reply);
    // The length 0x0C is 12 bytes, exactly one IPv4 address attribute.
    EXPECT_EQ(reply->substr(0, 4), std::string("\x01\x01\x00\x0C", 4));
    EXPECT_EQ(reply->substr(4, 16), classic.substr(4, 16));
    // The same port and address as in the test above, but plain: 0x8055 is 32853. Comparing
    // everything from byte 20 on also shows that nothing follows the attribute.
    const unsigned char mapped[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x80, 0x55, 192, 0, 2, 1};
    EXPECT_EQ(reply->substr(20), std::string(reinterpret_cast<const char*>(mapped), sizeof mapped));
}

TEST(Stun, AnythingElseIsDropped) {
    // Type 0x0011 is a binding indication, which by the STUN standard gets no response.
    std::string indication = binding_request();
    indication[1] = 0x11;
    std::string bad_length = binding_request();
    // Announces 4 bytes of attributes although the message ends with its header.
    bad_length[3] = 4;
    for (const auto& request : {std::string("short"), indication, bad_length})
        EXPECT_FALSE(service_stun::respond(request, ipv4("127.0.0.1", 1)));
}

TEST(Stun, ResponderAnswersOnLoopback) {
    auto responder = service_stun::Responder::start({"127.0.0.1", 0}, false);
    ASSERT_TRUE(responder) << responder.error().text();
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto to = ipv4("127.0.0.1", (*responder)->port());
    std::string request = binding_request();
    ASSERT_EQ(::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof(sockaddr_in)),
              static_cast<ssize_t>(request.size()));
    // A UDP datagram may be lost, so the wait is limited to 10 s; a bare recv could block forever.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buffer[256];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    // More than the 20-byte header must arrive, so the reply carries at least some attribute data.
    ASSERT_GT(got, 20);
    EXPECT_EQ(std::string(buffer, 2), std::string("\x01\x01", 2));
}

TEST(Stun, APortIsSharedOnlyWhenAsked) {
    auto first = service_stun::Responder::start({"127.0.0.1", 0}, true);
    ASSERT_TRUE(first) << first.error().text();
    int port = (*first)->port();
    // `first` is still running here, so both responders hold the port at once.
    auto shared = service_stun::Responder::start({"127.0.0.1", port}, true);
    EXPECT_TRUE(shared) << shared.error().text();
    auto exclusive = service_stun::Responder::start({"127.0.0.1", 0}, false);
    ASSERT_TRUE(exclusive);
    // One side asking is not enough: the port stays closed to a newcomer that would share it,
    // because its holder does not.
    for (bool share : {false, true})
        EXPECT_FALSE(service_stun::Responder::start({"127.0.0.1", (*exclusive)->port()}, share)) << share;
}

}  // namespace
