// Per-key rate limits over a sliding minute (a seat's calls, the new seats of one source
// address), safe to use from every thread of the service at once.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace service_limits {

class RateLimit {
  public:
    explicit RateLimit(int per_minute) : per_minute_(per_minute) {}

    // Counts one event of `key` at `now` (unix seconds) when fewer than the limit happened
    // in the minute before it, and says whether it did. Refused events are not counted, so
    // a sender that keeps trying still gets its share once the minute has moved on.
    bool allow(const std::string& key, std::int64_t now);
    // Forgets keys with no event in the minute before `now`, so the table stays as small as
    // the set of recent senders.
    void prune(std::int64_t now);

  private:
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, std::vector<std::int64_t>> events;
    };
    Shard& shard(const std::string& key);

    int per_minute_;
    std::array<Shard, 16> shards_;
};

}  // namespace service_limits
