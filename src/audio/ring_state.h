// Which incoming call the ringer is ringing and which one the user silenced, so that a
// silenced call never rings again while a new call still does. Owned by the ringer thread.
#pragma once

#include <optional>
#include <string>

namespace ring_state {

// What a look at the current incoming call asks of the ringer.
enum class Change {
    unchanged = 0,
    ring = 1,  // a new call: (re)start ringing, also when another call was ringing
    stop = 2,  // nothing to ring any more
};

class RingGate {
  public:
    // `incoming` is the id of the call waiting for Answer or Decline, none when there is
    // none. The silenced call counts as none.
    Change update(const std::optional<std::string>& incoming);

    // Remembers `call_id` as the silenced call (only the last one is kept); none is ignored.
    void silence(const std::optional<std::string>& call_id);

    const std::optional<std::string>& ringing() const { return ringing_; }
    const std::optional<std::string>& silenced() const { return silenced_; }

  private:
    std::optional<std::string> ringing_;
    std::optional<std::string> silenced_;
};

}  // namespace ring_state
