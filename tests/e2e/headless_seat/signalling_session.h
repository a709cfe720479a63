// A call session for the headless seat that speaks only the signalling half of a call:
// it places or answers the call with a placeholder description, follows the call record
// on the service and ends it on HangUp or Quit. Whole-system tests use it to drive the
// worker's hand-over and the service's call states without media.
#pragma once

#include "calling/voice_call_handover.h"

namespace headless_seat {

voice_call::Handover::Session signalling_session();

}  // namespace headless_seat
