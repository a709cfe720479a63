// The nonces of recent signed requests, the check that refuses a replay. Held in memory,
// sharded by key and grouped by the request's own timestamp so expiry drops whole groups;
// authoritative for every route. Each new nonce is appended to a log beside the database
// before its request goes on (a write to the page cache, no sync and no transaction), so
// a restart, or a crash of the process, reloads it and a replay inside its window is
// still refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/error.h"

namespace service_nonces {

class NonceSet {
  public:
    // Loads what `folder` holds (created 0700 when missing), dropping logs that only hold
    // nonces with timestamps before `keep_since`. The folder is this process's alone while
    // the set lives: a second service on it is refused, since a replay sent to the other
    // process would find none of the nonces this one holds in memory.
    static error::Result<std::unique_ptr<NonceSet>> open(const std::filesystem::path& folder,
                                                         std::int64_t keep_since);
    ~NonceSet();
    NonceSet(const NonceSet&) = delete;
    NonceSet& operator=(const NonceSet&) = delete;

    // Records the seat's nonce with its request's timestamp; false when the seat used it
    // before (a replay). A failed append to the log is an error: the request is refused
    // rather than left replayable.
    error::Result<bool> record(std::string_view installation_id, std::string_view nonce,
                               std::int64_t timestamp);
    // Forgets nonces whose timestamp is before `before`, in memory and on disk.
    void prune(std::int64_t before);
    std::size_t size();

    struct Key {
        std::uint64_t high = 0, low = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const { return static_cast<std::size_t>(key.low ^ key.high); }
    };

  private:
    struct Shard {
        std::mutex mutex;
        // By timestamp group: the keys seen in it.
        std::map<std::int64_t, std::unordered_set<Key, KeyHash>> groups;
        // By log window: the open log file.
        std::map<std::int64_t, int> logs;
    };
    static constexpr std::size_t shard_count = 64;

    explicit NonceSet(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool insert(Shard& shard, const Key& key, std::int64_t timestamp);
    error::Status append(Shard& shard, std::size_t index, const Key& key, std::int64_t timestamp);
    error::Status load(const std::filesystem::path& file, std::size_t index, std::int64_t window,
                       std::int64_t keep_since);

    std::filesystem::path folder_;
    int lock_ = -1;
    std::array<Shard, shard_count> shards_;
};

}  // namespace service_nonces
