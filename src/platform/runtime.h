// What every process starts before its entry routine: the libraries that must be set up
// once, before any thread uses them.
#pragma once

#include "platform/error.h"

namespace runtime {

// Initialises libsodium, OpenSSL (kept until the process ends, never torn down at exit
// under threads still using it) and libcurl, and ignores SIGPIPE (a closed standard stream
// or socket must give an error, not end the process).
error::Status build();

}  // namespace runtime
