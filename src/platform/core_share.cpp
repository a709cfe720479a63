#include "platform/core_share.h"

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace core_share {

struct Thread {
    cpu_set_t former;
    cpu_set_t last_set;
    // Someone else changed its cores while it was shared: it is theirs from then on.
    bool theirs = false;
};

struct Ticks {
    unsigned long long busy = 0;
    unsigned long long total = 0;
};

struct State {
    mutable std::mutex mutex;
    // The cores this process may use, as the thread that started the share had them.
    cpu_set_t allowed;
    std::optional<int> core;
    // The core last shared: a new thread found on it alone was started by a shared thread.
    std::optional<int> last_core;
    std::map<pid_t, Thread> threads;
    std::map<int, Ticks> cores;
    unsigned long long own_ticks = 0;
};

namespace {

cpu_set_t one_core(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    return set;
}

bool same(const cpu_set_t& a, const cpu_set_t& b) {
    return CPU_EQUAL(&a, &b);
}

std::vector<pid_t> own_threads() {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return found;
    while (const dirent* entry = readdir(dir))
        if (const long tid = std::strtol(entry->d_name, nullptr, 10); tid > 0) found.push_back(tid);
    closedir(dir);
    return found;
}

// The fields of a /proc stat line after the command name, which may hold blanks and parentheses.
std::vector<std::string> stat_fields(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream rest(line.substr(close + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

unsigned long long number(const std::string& field) {
    unsigned long long value = 0;
    (void)std::from_chars(field.data(), field.data() + field.size(), value);
    return value;
}

std::string thread_name(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The core a thread last ran on (field 39 of its stat line; the fields after the name start at 3).
std::optional<int> core_of(pid_t tid) {
    const auto fields = stat_fields("/proc/self/task/" + std::to_string(tid) + "/stat");
    constexpr std::size_t processor = 39 - 3;
    if (fields.size() <= processor) return std::nullopt;
    return static_cast<int>(number(fields[processor]));
}

unsigned long long own_ticks() {
    const auto fields = stat_fields("/proc/self/stat");
    constexpr std::size_t utime = 14 - 3, stime = 15 - 3;
    if (fields.size() <= stime) return 0;
    return number(fields[utime]) + number(fields[stime]);
}

// Each core's busy and total clock ticks since boot, from the cpuN lines of /proc/stat.
std::map<int, Ticks> core_ticks() {
    std::map<int, Ticks> cores;
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line.substr(3));
        int core = 0;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                           steal = 0;
        fields >> core >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (!fields) continue;
        // Time the hypervisor gave to someone else is time our threads could not have had.
        const unsigned long long busy = user + nice + system + irq + softirq + steal;
        cores[core] = {busy, busy + idle + iowait};
    }
    return cores;
}

// Moves every thread of the process to `target`, or back to its former cores when there is
// none. A thread that no longer has the cores we last gave it belongs to whoever changed them.
void move_threads(State& state, std::optional<int> target) {
    std::optional<cpu_set_t> born_shared;
    if (state.last_core) born_shared = one_core(*state.last_core);
    std::map<pid_t, Thread> kept;
    for (const pid_t tid : own_threads()) {
        cpu_set_t current;
        if (sched_getaffinity(tid, sizeof current, &current) != 0) continue;
        Thread thread;
        if (const auto known = state.threads.find(tid); known != state.threads.end()) {
            thread = known->second;
            thread.theirs = thread.theirs || !same(current, thread.last_set);
            if (thread.theirs) {
                kept.emplace(tid, thread);
                continue;
            }
        } else if (born_shared && same(current, *born_shared)) {
            thread = {state.allowed, current, false};
        } else if (target) {
            thread = {current, current, false};
        } else {
            continue;
        }
        const cpu_set_t wanted = target ? one_core(*target) : thread.former;
        if (!same(wanted, current) && sched_setaffinity(tid, sizeof wanted, &wanted) == 0)
            thread.last_set = wanted;
        kept.emplace(tid, thread);
    }
    state.threads = std::move(kept);
    state.core = target;
    if (target) state.last_core = target;
}

// What others took of each allowed core since the last look. Our own ticks are charged to
// the shared core, where all our threads ran.
std::vector<CoreLoad> look(State& state) {
    auto cores = core_ticks();
    const auto own = own_ticks();
    const auto own_delta = own - std::min(own, state.own_ticks);
    std::vector<CoreLoad> loads;
    for (const auto& [core, now] : cores) {
        const auto before = state.cores.find(core);
        if (!CPU_ISSET(core, &state.allowed) || before == state.cores.end()) continue;
        const auto total = now.total - std::min(now.total, before->second.total);
        if (total == 0) continue;
        auto busy = now.busy - std::min(now.busy, before->second.busy);
        if (state.core == core) busy -= std::min(busy, own_delta);
        loads.push_back({core, static_cast<double>(busy) / static_cast<double>(total)});
    }
    state.cores = std::move(cores);
    state.own_ticks = own;
    return loads;
}

int first_core(const State& state, const std::string& anchor) {
    std::optional<int> core;
    for (const pid_t tid : own_threads())
        if (thread_name(tid) == anchor) core = core_of(tid);
    if (!core) core = sched_getcpu();
    if (*core >= 0 && CPU_ISSET(*core, &state.allowed)) return *core;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &state.allowed)) return c;
    return 0;
}

}  // namespace

std::optional<int> choose(std::span<const CoreLoad> loads, std::optional<int> current) {
    if (loads.empty()) return current;
    if (current) {
        const auto here = std::ranges::find(loads, *current, &CoreLoad::core);
        if (here != loads.end() && here->others <= leave_above) return current;
    }
    const auto quietest = std::ranges::min_element(loads, {}, &CoreLoad::others);
    if (quietest != loads.end() && quietest->others < settle_below) return quietest->core;
    return std::nullopt;
}

error::Result<Share> Share::start(const Options& options) {
    auto state = std::make_shared<State>();
    if (sched_getaffinity(0, sizeof state->allowed, &state->allowed) != 0)
        return error::fail(error::Error::os(errno, "sched_getaffinity"));
    if (own_threads().empty()) return error::fail(error::Error::os(ENOENT, "/proc/self/task"));
    {
        std::lock_guard lock(state->mutex);
        state->cores = core_ticks();
        state->own_ticks = own_ticks();
        move_threads(*state, first_core(*state, options.anchor_thread));
    }
    Share share(state);
    share.looker_ = task::Task([state, interval = options.look_interval](std::stop_token stop) {
        task::name_this_thread("core share");
        while (task::sleep_for(stop, interval)) {
            std::lock_guard lock(state->mutex);
            move_threads(*state, choose(look(*state), state->core));
        }
    });
    return share;
}

Share::~Share() {
    looker_.abort();
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    move_threads(*state_, std::nullopt);
}

std::optional<int> Share::core() const {
    std::lock_guard lock(state_->mutex);
    return state_->core;
}

}  // namespace core_share
