// The two writers: create-once publish and atomic replace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "entry/local_settings.h"
#include "entry/setup_client.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& folder) {
    // The iterator lists hidden names too, skipping only "." and "..", so a leftover temporary
    // raises the count.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(PublishNew, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "a" / "b" / "device-binding.json";
    ASSERT_TRUE(setup_client::publish_new(target, "{\"x\":1}"));
    EXPECT_EQ(fixtures::read_file(target), "{\"x\":1}");
    EXPECT_EQ(entries_in(target.parent_path()), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file-type bits. The file is readable and writable by its owner only, and
    // the created folder is likewise closed to others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(target.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(PublishNew, EqualBytesSucceedWithoutWritingAndOtherBytesAreRefused) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "installation-id.txt";
    ASSERT_TRUE(setup_client::publish_new(target, "install-abc\n"));
    struct stat before {};
    ::stat(target.c_str(), &before);

    EXPECT_TRUE(setup_client::publish_new(target, "install-abc\n"));
    struct stat after {};
    ::stat(target.c_str(), &after);
    // An equal inode number shows the file was left in place; writing a temporary and renaming it
    // over the target would have given a new one.
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The four variants differ by a changed letter, a missing newline, an extra newline and no
    // content at all, so the comparison must be exact, without trimming.
    for (const char* other : {"install-abd\n", "install-abc", "install-abc\n\n", ""}) {
        auto result = setup_client::publish_new(target, other);
        ASSERT_FALSE(result) << other;
        EXPECT_EQ(result.error().text(), "Existing state differs; recovery is required");
        EXPECT_EQ(fixtures::read_file(target), "install-abc\n");
    }
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(PublishNew, RootPathHasNoStateDirectory) {
    auto result = setup_client::publish_new("/", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "State directory missing");
    // "/" has no file name to write, and each writer reports this with its own text.
    auto replaced = local_settings::write("/", "x");
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().text(), "Settings directory unavailable");
}

TEST(PublishNew, ConcurrentPublishersOfDifferentBytesHaveOneWinner) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "id.txt";
    std::atomic<int> wins = 0, refusals = 0;
    {
        // The block ends by destroying the jthreads, which joins them, so both counters are final
        // when they are checked below.
        std::vector<std::jthread> writers;
        for (int i = 0; i < 8; ++i)
            writers.emplace_back([&, i] {
                // Each writer has its own bytes, since equal bytes count as success and would give
                // more than one win.
                auto r = setup_client::publish_new(target, "writer-" + std::to_string(i));
                (r ? wins : refusals)++;
            });
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(refusals, 7);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(PublishNew, AReaderSeesNoFileOrTheWholeFile) {
    fixtures::TempDir dir;
    // 256 KiB makes the write long enough for the reader to have a chance of catching a partly
    // written file.
    const std::string bytes(256 * 1024, 'k');
    for (int round = 0; round < 20; ++round) {
        fs::path target = dir.path() / ("binding-" + std::to_string(round) + ".json");
        std::atomic<bool> done = false;
        std::atomic<int> torn = 0;
        std::jthread reader([&] {
            while (!done) {
                std::error_code ignored;
                // Until the publish the file may be absent, which is allowed. Once the name
                // exists, the content must already be complete.
                if (!fs::exists(target, ignored)) continue;
                if (fixtures::read_file(target) != bytes) ++torn;
            }
        });
        ASSERT_TRUE(setup_client::publish_new(target, bytes));
        done = true;
        // Joined explicitly so that torn has its last value before the check.
        reader.join();
        EXPECT_EQ(torn, 0) << round;
    }
    EXPECT_EQ(entries_in(dir.path()), 20u);
}

TEST(LocalSettings, ReplacesWholeAndAReaderNeverSeesAMixture) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "Voice" / "audio.json";
    const std::string first(256 * 1024, 'a');
    // Half the length of first: writing it in place over first without truncation would leave b's
    // followed by a's, which equals neither string.
    const std::string second(128 * 1024, 'b');
    // Written before the reader starts, so the reader has no missing-file case to allow for: an
    // empty read counts as torn.
    ASSERT_TRUE(local_settings::write(target, first));

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::jthread reader([&] {
        while (!done) {
            std::string seen = fixtures::read_file(target);
            if (seen != first && seen != second) ++torn;
        }
    });
    // Even rounds write second and odd rounds first. The last round is 199, so first is the final
    // content.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(local_settings::write(target, i % 2 ? first : second));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(fixtures::read_file(target), first);
    EXPECT_EQ(entries_in(target.parent_path()), 1u);
}

TEST(LocalSettings, BareFileNameIsWrittenInTheCurrentFolder) {
    fixtures::TempDir dir;
    auto saved = fs::current_path();
    fs::current_path(dir.path());
    auto result = local_settings::write("plain.txt", "x");
    // The working folder belongs to the whole process, so it is restored before the assertion,
    // which may leave the test early.
    fs::current_path(saved);
    ASSERT_TRUE(result);
    EXPECT_EQ(fixtures::read_file(dir.path() / "plain.txt"), "x");
}

TEST(LocalSettings, FailedReplaceLeavesTargetAndNoTemporaryFile) {
    fixtures::TempDir dir;
    fs::path target = dir.path() / "sidetone.json";
    // A file cannot be renamed over a folder, so the failure comes at the last step, when the
    // temporary has already been written and must be removed.
    fs::create_directories(target);  // a folder in the way: the rename must fail
    auto result = local_settings::write(target, "20");
    ASSERT_FALSE(result);
    EXPECT_TRUE(fs::is_directory(target));
    // The one entry is the folder sidetone.json itself.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
