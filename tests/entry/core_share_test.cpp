/*
 * Checks the sharing of one processor core by all threads of the process: which core is chosen,
 * and what happens to each thread's own set of allowed cores. The choice is tested as a plain
 * function over a table of loads. The rest uses real threads and reads their affinity back from
 * the kernel while a Share lives and after it ends. Those cases need two usable cores and are
 * skipped otherwise.
 */
#include "platform/core_share.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(CoreShareChoose, StaysOnAQuietCoreLeavesALoadedOneAndLetsGoWhenNoneIsQuiet) {
    using core_share::CoreLoad;
    struct Case {
        std::vector<CoreLoad> loads;
        // No value means that no core is held and the threads have been let go; the same holds for
        // the chosen core.
        std::optional<int> current;
        std::optional<int> chosen;
        const char* what;
    };
    // The loads bracket two marks: a held core is kept at 0.4 and left at 0.6, while a new one is
    // taken at 0.2 but refused at 0.26. The gap keeps small changes in load from moving the
    // threads back and forth.
    const Case cases[] = {
        {{{0, 0.9}, {1, 0.4}, {2, 0.0}}, 1, 1, "a core others use below the leave mark is kept"},
        {{{0, 0.0}, {1, 0.6}, {2, 0.1}}, 1, 0, "a loaded core is left for the quietest"},
        {{{0, 0.3}, {1, 0.9}, {2, 0.3}}, 1, std::nullopt, "no core quiet enough: let go"},
        {{{0, 0.9}, {1, 0.2}}, std::nullopt, 1, "a quiet core ends a let-go"},
        {{{0, 0.3}, {1, 0.26}}, std::nullopt, std::nullopt, "settling needs a clearly quiet core"},
        {{{0, 0.5}, {1, 0.0}}, 3, 1, "a core no longer allowed is left"},
        {{}, 0, 0, "nothing known: as it was"},
        {{}, std::nullopt, std::nullopt, "nothing known, let go: as it was"},
    };
    for (const auto& c : cases) EXPECT_EQ(core_share::choose(c.loads, c.current), c.chosen) << c.what;
}

// A tid of 0 means the calling thread.
cpu_set_t cores_of(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0);
    return set;
}

bool same(const cpu_set_t& a, const cpu_set_t& b) {
    return CPU_EQUAL(&a, &b);
}

cpu_set_t set_of(std::initializer_list<int> cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) CPU_SET(core, &set);
    return set;
}

// Lists the threads as they are now; each folder name under /proc/self/task is a thread id.
std::vector<pid_t> own_threads() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        found.push_back(std::stoi(entry.path().filename().string()));
    return found;
}

// A thread that first takes `cores` (when given) and a name, then idles until it is told.
class Idler {
  public:
    explicit Idler(std::optional<cpu_set_t> cores, std::string name = "cs idler") {
        thread_ = std::jthread([this, cores, name](std::stop_token stop) {
            if (cores) (void)pthread_setaffinity_np(pthread_self(), sizeof *cores, &*cores);
            pthread_setname_np(pthread_self(), name.c_str());
            tid_ = gettid();
            // Runs once more after the affinity change, so its last core is one it may use.
            std::this_thread::yield();
            ready_.release();
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        });
        // Waits until the thread has set its cores, name and id, so tid() is valid as soon as the
        // object exists.
        ready_.acquire();
    }
    pid_t tid() const { return tid_; }

  private:
    std::atomic<pid_t> tid_{0};
    std::binary_semaphore ready_{0};
    // Declared last so that it is stopped and joined before the semaphore and the id it uses are
    // destroyed.
    std::jthread thread_;
};

TEST(CoreShare, PutsEveryThreadOnTheAnchorsCoreAndGivesEachItsOwnCoresBack) {
    const cpu_set_t allowed = cores_of(0);
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) usable.push_back(c);
    if (usable.size() < 2) GTEST_SKIP() << "needs two cores";
    const int other = usable[0], shared = usable[1];

    Idler two_cores(set_of({other, shared}));
    Idler anchor(set_of({shared}), "cs anchor");
    // Declared outside the block so that these threads outlive the share and can be examined after
    // it has given the cores back.
    std::optional<Idler> born_shared, changed_by_others;
    {
        // The one-hour interval keeps later looks out of the test, leaving the work done at the
        // start and at the end.
        auto share = core_share::Share::start({.anchor_thread = "cs anchor", .look_interval = 1h});
        ASSERT_TRUE(share) << share.error().text();
        EXPECT_EQ(share->core(), shared);
        for (const pid_t tid : own_threads())
            EXPECT_TRUE(same(cores_of(tid), set_of({shared}))) << "thread " << tid;

        // A new thread inherits the affinity of its creator, which is pinned by now. It must end
        // with all allowed cores, although it never had them itself.
        born_shared.emplace(std::nullopt);
        EXPECT_TRUE(same(cores_of(born_shared->tid()), set_of({shared})));
        // This thread picks its cores after the share began, and that choice must survive the
        // share's end.
        changed_by_others.emplace(set_of({other}));
    }
    const std::pair<pid_t, cpu_set_t> expected[] = {
        {gettid(), allowed},
        {two_cores.tid(), set_of({other, shared})},
        {anchor.tid(), set_of({shared})},
        {born_shared->tid(), allowed},
        {changed_by_others->tid(), set_of({other})},
    };
    for (const auto& [tid, cores] : expected) {
        const cpu_set_t now = cores_of(tid);
        EXPECT_TRUE(same(now, cores)) << "thread " << tid << " has " << CPU_COUNT(&now) << " cores";
    }
}

TEST(CoreShare, LaterLooksLeaveAThreadWhoseCoresSomeoneElseChanged) {
    const cpu_set_t allowed = cores_of(0);
    std::vector<int> usable;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) usable.push_back(c);
    if (usable.size() < 2) GTEST_SKIP() << "needs two cores";

    Idler moved_away(std::nullopt);
    // No thread has this name, yet the share must start and settle on a core. At 50 ms, about six
    // looks fit into the sleep below.
    auto share = core_share::Share::start({.anchor_thread = "no such thread", .look_interval = 50ms});
    ASSERT_TRUE(share) << share.error().text();
    // Takes a usable core other than the shared one, so that being pulled back would show.
    const int away = share->core() == usable[0] ? usable[1] : usable[0];
    const cpu_set_t theirs = set_of({away});
    ASSERT_EQ(sched_setaffinity(moved_away.tid(), sizeof theirs, &theirs), 0);
    // Long enough for many looks, each of which would have taken the thread back.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(same(cores_of(moved_away.tid()), theirs));
}

}  // namespace
