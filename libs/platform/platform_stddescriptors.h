// The standard descriptors 0, 1 and 2 always open.
//
// A program started with one of them closed (a launcher or a script that runs it with `>&-`)
// would give that number to the first descriptor it makes: a pipe, a socket or a file would then
// take every line meant for the standard output or error, and the children it starts would
// inherit the hole. Every program calls this first thing in main, before it makes any
// descriptor.
#pragma once

namespace NS_PLATFORM {

// Opens /dev/null on each of 0, 1 and 2 that is closed (0 for reading, 1 and 2 for writing);
// leaves the open ones alone. False when one stays closed (no /dev/null to open). Makes only
// async-signal-safe calls.
bool openStandardDescriptors();

}  // namespace NS_PLATFORM
