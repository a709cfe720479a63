/*
 * Remembers each request's nonce as a hash, in memory and in append-only logs, so that a second
 * use is refused even after a restart. open takes the folder's lock, reloads the logs that are
 * recent enough and keeps them open for appending. From then on record picks a shard from the key
 * and, under that shard's mutex, looks the key up, writes it to the log and only then adds it to
 * memory. prune drops whole timestamp groups and whole log files once their last second is too
 * old.
 */
#include "service/nonces.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "platform/files.h"

namespace service_nonces {

namespace {

// A timestamp group spans this many seconds; a log file holds one window of timestamps.
constexpr std::int64_t group_seconds = 16;
// The window number is part of a log's file name, so with another length open would misjudge the
// age of files already on disk.
constexpr std::int64_t window_seconds = 300;
// Two 8-byte key halves and an 8-byte timestamp, in the machine's own byte order.
constexpr std::size_t record_bytes = 24;

// Rounds down for negative values too, where plain division would round towards zero: -1 by 300
// gives -1, not 0.
std::int64_t floor_div(std::int64_t value, std::int64_t by) {
    return value >= 0 ? value / by : -((-value + by - 1) / by);
}

// 128 bits of BLAKE2b over the seat and its nonce: different seats may use one nonce, and
// a fixed-size key keeps millions of them small.
NonceSet::Key key_of(std::string_view installation_id, std::string_view nonce) {
    crypto_generichash_state state;
    unsigned char digest[16];
    crypto_generichash_init(&state, nullptr, 0, sizeof digest);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(installation_id.data()),
                              installation_id.size());
    // Without a byte between them, seat "ab" with nonce "c" would hash like seat "a" with nonce
    // "bc".
    const unsigned char separator = 0;
    crypto_generichash_update(&state, &separator, 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
    crypto_generichash_final(&state, digest, sizeof digest);
    NonceSet::Key key;
    std::memcpy(&key.high, digest, 8);
    std::memcpy(&key.low, digest + 8, 8);
    return key;
}

std::string log_name(std::int64_t window, std::size_t shard) {
    return std::to_string(window) + "-" + std::to_string(shard) + ".log";
}

// "<window>-<shard>.log", or nothing for a file that is not one of ours.
std::optional<std::pair<std::int64_t, std::size_t>> parse_name(const std::string& name) {
    if (!name.ends_with(".log")) return std::nullopt;
    // The search starts at 1 so that the minus sign of a negative window is not taken for the
    // separator: "-1-5.log" is window -1, shard 5.
    auto dash = name.find('-', 1);
    if (dash == std::string::npos) return std::nullopt;
    std::int64_t window = 0;
    std::size_t shard = 0;
    auto w = std::from_chars(name.data(), name.data() + dash, window);
    auto s = std::from_chars(name.data() + dash + 1, name.data() + name.size() - 4, shard);
    if (w.ec != std::errc() || w.ptr != name.data() + dash || s.ec != std::errc() ||
        s.ptr != name.data() + name.size() - 4)
        return std::nullopt;
    return std::pair{window, shard};
}

}  // namespace

error::Result<std::unique_ptr<NonceSet>> NonceSet::open(const std::filesystem::path& folder,
                                                        std::int64_t keep_since) {
    if (auto made = files::create_directories(folder); !made) return std::unexpected(made.error());
    // Every request appends here before it goes on: a folder the service may not write would
    // fail them all.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return error::fail(error::Error::os(errno, "cannot write the nonce folder " + folder.string()));
    std::unique_ptr<NonceSet> set(new NonceSet(folder));
    auto lock_file = folder / "lock";
    set->lock_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (set->lock_ < 0) return error::fail(error::Error::os(errno, "open " + lock_file.string()));
    // Taken before the scan, so that no log is deleted or cut while another service holds the
    // folder; LOCK_NB makes a second service fail at once instead of waiting.
    if (::flock(set->lock_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return error::fail("another service already uses " + folder.string());
        return error::fail(error::Error::os(errno, "lock " + lock_file.string()));
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        auto parsed = parse_name(entry.path().filename().string());
        if (!parsed || parsed->second >= shard_count) continue;
        // Window 5 covers the seconds 1500 to 1799, so its file goes once keep_since reaches 1800.
        if ((parsed->first + 1) * window_seconds <= keep_since) {
            files::remove_quietly(entry.path());
            continue;
        }
        if (auto loaded = set->load(entry.path(), parsed->second, parsed->first, keep_since); !loaded)
            return std::unexpected(loaded.error());
    }
    if (ec) return error::fail("cannot read the nonce folder " + folder.string() + ": " + ec.message());
    return set;
}

NonceSet::~NonceSet() {
    for (auto& shard : shards_)
        for (auto& [window, fd] : shard.logs) ::close(fd);
    if (lock_ >= 0) ::close(lock_);
}

// Called from open before the set is handed out, so it fills the shard without taking its mutex.
error::Status NonceSet::load(const std::filesystem::path& file, std::size_t index, std::int64_t window,
                             std::int64_t keep_since) {
    auto bytes = files::read(file);
    if (!bytes) return error::fail("cannot read " + file.string() + ": " + bytes.error().text());
    Shard& shard = shards_[index];
    // A record cut short by a crash is the one nonce whose request never went on.
    for (std::size_t at = 0; at + record_bytes <= bytes->size(); at += record_bytes) {
        // A file of 50 bytes gives the records at 0 and 24; the 2 bytes left over are not read and
        // are cut off below.
        Key key;
        std::int64_t timestamp = 0;
        std::memcpy(&key.high, bytes->data() + at, 8);
        std::memcpy(&key.low, bytes->data() + at + 8, 8);
        std::memcpy(&timestamp, bytes->data() + at + 16, 8);
        // A log kept for its later records can still hold older ones, which are skipped here.
        if (timestamp >= keep_since) insert(shard, key, timestamp);
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return error::fail(error::Error::os(errno, "open " + file.string()));
    // Appends go after whole records only.
    if (bytes->size() % record_bytes != 0 &&
        ::ftruncate(fd, static_cast<off_t>(bytes->size() - bytes->size() % record_bytes)) != 0) {
        // Saved first because close may overwrite errno.
        int saved = errno;
        ::close(fd);
        return error::fail(error::Error::os(saved, "truncate " + file.string()));
    }
    shard.logs.emplace(window, fd);
    return {};
}

bool NonceSet::insert(Shard& shard, const Key& key, std::int64_t timestamp) {
    return shard.groups[floor_div(timestamp, group_seconds)].insert(key).second;
}

// The caller holds the shard's mutex, which guards logs as well as groups. The first nonce of a
// window opens its file; later ones reuse the descriptor.
error::Status NonceSet::append(Shard& shard, std::size_t index, const Key& key, std::int64_t timestamp) {
    std::int64_t window = floor_div(timestamp, window_seconds);
    auto found = shard.logs.find(window);
    if (found == shard.logs.end()) {
        auto path = folder_ / log_name(window, index);
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return error::fail(error::Error::os(errno, "open " + path.string()));
        found = shard.logs.emplace(window, fd).first;
    }
    char record[record_bytes];
    std::memcpy(record, &key.high, 8);
    std::memcpy(record + 8, &key.low, 8);
    std::memcpy(record + 16, &timestamp, 8);
    // O_APPEND writes of a few bytes go in whole.
    ssize_t written = ::write(found->second, record, sizeof record);
    if (written != static_cast<ssize_t>(sizeof record))
        return error::fail(error::Error::os(errno, "nonce log"));
    return {};
}

error::Result<bool> NonceSet::record(std::string_view installation_id, std::string_view nonce,
                                     std::int64_t timestamp) {
    Key key = key_of(installation_id, nonce);
    // The same number stands in the log's file name. With another shard_count, reloaded keys would
    // sit in shards where record does not look for them.
    std::size_t index = key.low % shard_count;
    Shard& shard = shards_[index];
    std::lock_guard lock(shard.mutex);
    auto& group = shard.groups[floor_div(timestamp, group_seconds)];
    if (group.contains(key)) return false;
    // Written before the insert below, so a key whose append failed is not remembered as used.
    if (auto appended = append(shard, index, key, timestamp); !appended)
        return std::unexpected(appended.error());
    group.insert(key);
    return true;
}

void NonceSet::prune(std::int64_t before) {
    for (std::size_t index = 0; index < shard_count; ++index) {
        Shard& shard = shards_[index];
        std::lock_guard lock(shard.mutex);
        // The map is ordered, so the loop can stop at the first group that is recent enough: group
        // 6 covers 96 to 111 and goes once before reaches 112.
        while (!shard.groups.empty() && (shard.groups.begin()->first + 1) * group_seconds <= before)
            shard.groups.erase(shard.groups.begin());
        // A log spans more seconds than a group, so a file can outlive keys that memory has
        // already dropped.
        while (!shard.logs.empty() && (shard.logs.begin()->first + 1) * window_seconds <= before) {
            ::close(shard.logs.begin()->second);
            files::remove_quietly(folder_ / log_name(shard.logs.begin()->first, index));
            shard.logs.erase(shard.logs.begin());
        }
    }
}

// Locks one shard at a time, so the total is not a snapshot of one moment while other threads
// record.
std::size_t NonceSet::size() {
    std::size_t total = 0;
    for (auto& shard : shards_) {
        std::lock_guard lock(shard.mutex);
        for (const auto& [group, keys] : shard.groups) total += keys.size();
    }
    return total;
}

}  // namespace service_nonces
