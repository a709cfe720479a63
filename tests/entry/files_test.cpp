// The create-once writer of the platform layer: hidden temporaries, their clean-up, and a
// published file reported as published.
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

TEST(PublishOnce, TemporariesAreHiddenBesideTheTarget) {
    // The name is a dot, the target's file name, the unique part and ".tmp", in the target's own
    // folder. A bare "id.txt" therefore gives a bare relative name.
    EXPECT_EQ(files::temporary_beside("/a/b/contact-1.json", "u-1"),
              fs::path("/a/b/.contact-1.json.u-1.tmp"));
    EXPECT_EQ(files::temporary_beside("id.txt", "u"), fs::path(".id.txt.u.tmp"));
    EXPECT_TRUE(files::is_temporary_name(".contact-1.json.u-1.tmp"));
    // Each name misses one part of the pattern: no leading dot and no suffix, no leading dot,
    // nothing between dot and suffix, or no ".tmp" at the end.
    for (const char* name : {"contact-1.json", "x.tmp", ".tmp", ".hidden.json"})
        EXPECT_FALSE(files::is_temporary_name(name)) << name;
}

TEST(PublishOnce, PublishesOnceAndRemovesStaleTemporaries) {
    fixtures::TempDir dir;
    // One minute past the limit, so the age is clearly over it when publish_once looks.
    auto old_time = fs::file_time_type::clock::now() - files::stale_temporary_age - std::chrono::minutes(1);
    const fs::path stale = dir.path() / ".c.json.crashed.tmp", fresh = dir.path() / ".c.json.writing.tmp",
                   visible = dir.path() / "notes.tmp";
    for (const auto& path : {stale, fresh, visible}) fixtures::write_file(path, "partial");
    // The times are set back after the writing, since writing a file renews its modification time.
    // The old visible file shows that age alone is not enough for removal: the name must match
    // too.
    fs::last_write_time(stale, old_time);
    fs::last_write_time(visible, old_time);

    ASSERT_TRUE(files::publish_once(dir.path() / "c.json", "bytes"));
    EXPECT_EQ(fixtures::read_file(dir.path() / "c.json"), "bytes");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(fresh)) << "another writer may still be writing it";
    EXPECT_TRUE(fs::exists(visible));

    // A second publish is refused even though the target is intact, and the first bytes stay.
    auto again = files::publish_once(dir.path() / "c.json", "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), error::Kind::already_exists);
    EXPECT_EQ(fixtures::read_file(dir.path() / "c.json"), "bytes");
    // c.json, the fresh temporary and notes.tmp remain, so the refused second attempt left no
    // temporary of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

// A folder its writer may add names to but not open (write and search without read): the
// link works and the folder sync after it cannot. The writer runs as an unprivileged user,
// because root opens any folder.
TEST(PublishOnce, AFileThatIsLinkedIsPublishedEvenWhenTheFolderSyncFails) {
    constexpr uid_t nobody = 65534;
    fixtures::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path folder = dir.path() / "Contacts";
    fs::create_directories(folder);
    // Giving the folder to another user needs root, so the test fails here when run without it.
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it runs neither the test framework's exit
    // work nor the destructor of its copy of dir.
    if (child == 0) {
        // The group is changed first: once the user id is dropped, the process may no longer
        // change its group.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        auto first = files::publish_once(folder / "contact-1.json", "relationship");
        if (!first) ::_exit(1);
        auto second = files::publish_once(folder / "contact-1.json", "relationship");
        ::_exit(!second && second.error().kind() == error::Kind::already_exists ? 0 : 2);
    }
    // Exit codes of the child: 0 for success, 1 when the first publish failed, 2 when the second
    // was not refused as already existing, 3 when the privileges could not be dropped.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the published file was reported as a failure";
    // Read by the parent, which kept its privileges; mode 0300 would stop the child from listing
    // the folder.
    EXPECT_EQ(fixtures::read_file(folder / "contact-1.json"), "relationship");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "no temporary left";
}

}  // namespace
