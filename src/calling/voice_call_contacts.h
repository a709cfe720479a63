// The seats this seat may call, answer and see missed calls from: the other seat of every
// contact relationship that names this seat, and the paired contacts. Read afresh per call.
#pragma once

#include <string>
#include <vector>

namespace voice_call {

// Sorted by bytes, each seat once; empty when this seat has no installation id yet. Every
// failure only removes what depended on it.
std::vector<std::string> contacts();

}  // namespace voice_call
