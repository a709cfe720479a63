/*
 * Limits events per key by keeping the times of the last minute's allowed events: allow drops the
 * old ones, counts the rest and adds its own, and prune removes the keys left empty.
 */
#include "service/limits.h"

#include <algorithm>
#include <functional>

namespace service_limits {

namespace {

constexpr std::int64_t window_seconds = 60;

void drop_older(std::vector<std::int64_t>& events, std::int64_t now) {
    // Times are appended in call order, so the scan stops at the first recent one: at now 100, 40
    // is dropped and 41 stays.
    auto recent =
        std::find_if(events.begin(), events.end(), [&](std::int64_t t) { return t > now - window_seconds; });
    events.erase(events.begin(), recent);
}

}  // namespace

RateLimit::Shard& RateLimit::shard(const std::string& key) {
    return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

bool RateLimit::allow(const std::string& key, std::int64_t now) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    auto& events = s.events[key];
    drop_older(events, now);
    if (events.size() >= static_cast<std::size_t>(per_minute_)) return false;
    events.push_back(now);
    return true;
}

void RateLimit::prune(std::int64_t now) {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        for (auto it = s.events.begin(); it != s.events.end();) {
            drop_older(it->second, now);
            it = it->second.empty() ? s.events.erase(it) : std::next(it);
        }
    }
}

}  // namespace service_limits
