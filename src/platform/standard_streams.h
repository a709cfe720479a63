// The three standard streams of a process that may have been started with some of them
// closed ("2>&-"): each closed one is opened on /dev/null before anything else opens a
// file, or the first file opened would take its number and receive what is written there.
#pragma once

#include "platform/error.h"

namespace standard_streams {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Call it first thing.
error::Status reopen_closed();

}  // namespace standard_streams
