// The system random source: bytes and version-4 UUIDs.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "platform/error.h"

namespace random_source {

// Fills `out` from the kernel's random source (getrandom). Fails only when the kernel does.
error::Status fill(std::span<unsigned char> out);

// A random version-4 UUID, hyphenated, lower case (36 characters).
std::string uuid_v4();

}  // namespace random_source
