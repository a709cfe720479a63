#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace standard_streams {

error::Status reopen_closed() {
    for (int stream = 0; stream <= 2; ++stream) {
        if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken, and every lower one is open by now: this is `stream`.
        int fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) return error::fail(error::Error::os(errno, "open /dev/null"));
        if (fd != stream) {
            ::dup2(fd, stream);
            ::close(fd);
        }
    }
    return {};
}

}  // namespace standard_streams
