/*
 * Turns the id of the waiting call into start and stop orders by comparing it with the ringing and
 * the silenced id. Silencing only records the id; the next update then reports the stop.
 */
#include "audio/ring_state.h"

namespace ring_state {

Change RingGate::update(const std::optional<std::string>& incoming) {
    if (!incoming || incoming == silenced_) {
        if (!ringing_) return Change::unchanged;
        ringing_.reset();
        return Change::stop;
    }
    if (incoming == ringing_) return Change::unchanged;
    ringing_ = incoming;
    return Change::ring;
}

void RingGate::silence(const std::optional<std::string>& call_id) {
    if (call_id) silenced_ = call_id;
}

}  // namespace ring_state
