// The cross-process store lock: re-entry on one thread, time-outs for everyone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "contacts/pending_contacts.h"
#include "platform/named_mutex.h"
#include "support/fixtures.h"

namespace {

using namespace std::chrono_literals;

// Points XDG_RUNTIME_DIR at a temporary folder, where a lock is the file ferrolin/<name>.lock, and
// tries that lock from the same thread, other threads, forked children and the flock tool. acquire
// answers on two levels: the result fails on an error, and the guard inside it is empty when the
// wait ran out. A Runtime must therefore exist before the first acquire of a test. Its folder is
// declared before the variable, which is built from the folder's path and goes away first.
struct Runtime {
    fixtures::TempDir dir;
    fixtures::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
    std::filesystem::path lock_file(const std::string& name) const {
        return dir.path() / "ferrolin" / (name + ".lock");
    }
};

// A new thread is needed because the caller may be the holder and would simply get in again. The
// guard ends with the lambda and get waits for that, so a successful try leaves the lock free.
bool taken_in_another_thread(std::string_view name) {
    return std::async(std::launch::async,
                      [&] {
                          auto guard = named_mutex::acquire(name, 20ms);
                          return guard && guard->has_value();
                      })
        .get();
}

// util-linux flock(1) in a child process, not waiting.
int other_process_try(const std::filesystem::path& file) {
    // With -n, flock ends with 1 when the lock is held; when it gets the lock it runs true and
    // ends with 0.
    return fixtures::run("/usr/bin/flock", {"-n", file.string(), "true"}).exit_status;
}

TEST(NamedMutex, TheHoldingThreadMayTakeItAgain) {
    Runtime runtime;
    {
        auto outer = named_mutex::acquire("test-lock", 100ms);
        // Both levels matter: a time-out also gives a successful result, only with an empty guard.
        ASSERT_TRUE(outer && *outer);
        {
            auto inner = named_mutex::acquire("test-lock", 100ms);
            ASSERT_TRUE(inner && *inner);
        }
        // Releasing the inner acquisition keeps the outer one.
        EXPECT_FALSE(taken_in_another_thread("test-lock"));
        EXPECT_EQ(other_process_try(runtime.lock_file("test-lock")), 1);
    }
    EXPECT_TRUE(taken_in_another_thread("test-lock"));
    EXPECT_EQ(other_process_try(runtime.lock_file("test-lock")), 0);
}

TEST(NamedMutex, ThreadsOfOneProcessTakeTurnsOnOneDescriptor) {
    Runtime runtime;
    // Plain integers are enough, because they are changed only while the lock is held.
    int inside = 0, most_inside = 0, entries = 0;
    auto worker = [&] {
        for (int i = 0; i < 50; ++i) {
            auto guard = named_mutex::acquire("test-lock", 3000ms);
            if (!guard || !*guard) return false;
            most_inside = std::max(most_inside, ++inside);
            ++entries;
            // Yielding inside the lock invites another thread in; if one came, most_inside would
            // reach 2.
            std::this_thread::yield();
            --inside;
        }
        return true;
    };
    std::vector<std::future<bool>> workers;
    for (int t = 0; t < 4; ++t) workers.push_back(std::async(std::launch::async, worker));
    for (auto& w : workers) EXPECT_TRUE(w.get());
    // Four workers with 50 rounds each.
    EXPECT_EQ(entries, 200);
    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(other_process_try(runtime.lock_file("test-lock")), 0);
}

TEST(NamedMutex, AForkedChildDoesNotShareItsParentsLock) {
    Runtime runtime;
    auto held = named_mutex::acquire("test-lock", 100ms);
    ASSERT_TRUE(held && *held);
    // A flock lock belongs to the open file description, which fork shares, and the child also
    // gets a copy of the parent's lock state. Trusting either, it would believe that it holds the
    // lock. It has to wait out its 100 ms and come back with an empty guard.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors: it neither releases a guard
        // nor removes the temporary folder that the parent still uses. The exit status carries its
        // answer.
        auto taken = named_mutex::acquire("test-lock", 100ms);
        ::_exit(taken && !*taken ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(other_process_try(runtime.lock_file("test-lock")), 1);  // still the parent's
    held->reset();
    // Once released, a child takes it with a descriptor of its own and ends without
    // releasing it; the lock is free again for the parent.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto taken = named_mutex::acquire("test-lock", 100ms);
        ::_exit(taken && *taken ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto again = named_mutex::acquire("test-lock", 100ms);
    EXPECT_TRUE(again && *again);
}

TEST(NamedMutex, StoreLockIsBusyWhileAnotherProcessHoldsIt) {
    Runtime runtime;
    // The guard is a temporary and ends with this statement, so the lock is free for the holder.
    ASSERT_TRUE(pending_contacts::StoreLock::acquire());  // creates the folder and file
    // A child holds the lock for longer than the store waits; once its lock shows, the
    // store's wait must run out.
    auto file = runtime.lock_file("FerrolinPendingStore");
    auto holder = std::async(std::launch::async, [&] {
        return fixtures::run("/usr/bin/flock", {"-x", file.string(), "sleep", "6"}, {}, 30);
    });
    // The holder starts in its own time, so its lock is awaited, for at most 10 s. A try that
    // finds the lock free takes it for a moment, but the holder was started without -n and waits
    // for its turn.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (other_process_try(file) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto busy = pending_contacts::StoreLock::acquire();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text(), "Invitation storage busy; retry");
    // Waiting for the holder to end makes the next acquire independent of timing.
    EXPECT_EQ(holder.get().exit_status, 0);
    // The holder has ended: the lock is free again without anyone releasing it for it.
    EXPECT_TRUE(pending_contacts::StoreLock::acquire());
}

TEST(NamedMutex, NamesThatCouldLeaveTheFolderAreRefused) {
    Runtime runtime;
    for (const char* name : {"", "..", "a/b", "Local\\X"})
        EXPECT_FALSE(named_mutex::acquire(name, 1ms)) << name;
}

TEST(NamedMutex, AGuardMovedToAnotherThreadIsReleasedThere) {
    Runtime runtime;
    auto guard = std::async(std::launch::async, [] {
                     auto taken = named_mutex::acquire("moved-lock", 100ms);
                     // The guard leaves the thread that took it, and that thread ends before the
                     // guard is used.
                     return std::move(taken.value());
                 }).get();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(taken_in_another_thread("moved-lock"));
    // The lambda is mutable because reset changes its captured guard. The release happens on a
    // thread that never acquired the lock.
    std::async(std::launch::async, [g = std::move(guard)]() mutable { g.reset(); }).get();
    EXPECT_TRUE(taken_in_another_thread("moved-lock"));
    EXPECT_EQ(other_process_try(runtime.lock_file("moved-lock")), 0);
}

TEST(NamedMutex, ARuntimeFolderThatIsNotOursIsNamedWithItsOwner) {
    Runtime runtime;
    const auto folder = runtime.dir.path() / "ferrolin";
    std::filesystem::create_directories(folder);
    // Giving a folder to another user needs root, so the test stops here without it. The mode is
    // set to 0700, which leaves the owner as the only thing wrong.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ::chmod(folder.c_str(), 0700);
    auto refused = named_mutex::acquire("test-lock", 100ms);
    ASSERT_FALSE(refused);
    // rfind from position 0 tests how the message begins and leaves the rest of it open.
    EXPECT_EQ(refused.error().text().rfind("Runtime folder " + folder.string() + " belongs to user 65534", 0),
              0u)
        << refused.error().text();

    // Now the owner is right and only the mode is too wide.
    ASSERT_EQ(::chown(folder.c_str(), ::getuid(), ::getgid()), 0);
    ::chmod(folder.c_str(), 0755);
    auto loose = named_mutex::acquire("test-lock", 100ms);
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error().text(),
              "Runtime folder " + folder.string() + " has mode 0755; only its owner may use it (0700)");

    ::chmod(folder.c_str(), 0700);
    // With both put right the same name works, so an earlier refusal is not remembered.
    auto taken = named_mutex::acquire("test-lock", 100ms);
    EXPECT_TRUE(taken && *taken);
}

}  // namespace
