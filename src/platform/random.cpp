#include "platform/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace random_source {

error::Status fill(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error::fail(error::Error::os(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::string uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    // getrandom on a booted Linux system does not fail for 16 bytes; if the kernel ever
    // refuses, a predictable id would be worse than stopping.
    if (!fill(bytes)) throw std::runtime_error("system random source unavailable");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

}  // namespace random_source
