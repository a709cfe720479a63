// A process started with a standard stream closed: the number is taken by /dev/null, not by
// the next file the process opens.
#include "platform/standard_streams.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fixtures.h"

namespace {

bool is_dev_null(int fd) {
    struct stat seen {
    }, null{};
    // The device number identifies /dev/null whatever path or descriptor it was opened through.
    // The character-device test is needed as well, because st_rdev has a meaning only for device
    // files.
    return ::fstat(fd, &seen) == 0 && ::stat("/dev/null", &null) == 0 && seen.st_rdev == null.st_rdev &&
           S_ISCHR(seen.st_mode);
}

TEST(StandardStreams, AClosedStreamIsReopenedOnDevNull) {
    fixtures::TempDir dir;
    for (int stream = 0; stream <= 2; ++stream) {
        auto file = dir.path() / ("opened-" + std::to_string(stream));
        // Each case runs in a child, so the test process keeps its own streams.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(stream);
            if (!standard_streams::reopen_closed()) ::_exit(1);
            // open returns the lowest free descriptor, so it would return the number of the closed
            // stream if that were still free.
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 || fd == stream || !is_dev_null(stream)) ::_exit(2);
            // Nine bytes is the whole message. They must vanish in /dev/null, which is why the
            // parent then expects the opened file to be empty.
            if (stream > 0 && ::write(stream, "Error: x\n", 9) != 9) ::_exit(3);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "stream " << stream;
        EXPECT_EQ(fixtures::read_file(file), "") << "stream " << stream;
    }
}

}  // namespace
