// Console signal handlers that run on an ordinary thread.
//
// signal() here has the shape of the runtime's signal(): it installs a handler for a signal
// number and answers the handler it replaced (SIG_ERR on failure). The handler does not run
// inside the asynchronous signal context, where taking a lock or logging could deadlock: the
// signal is only noted there, and the handler runs on a delivery thread of the process, one
// signal at a time, as the original platform runs console handlers on a thread of their own.
//
// Giving back a handler that an earlier call answered (SIG_DFL, SIG_IGN or another process
// handler) restores it. Once signal() has returned, a replaced handler is not running and does
// not run again.
#pragma once

#include <csignal>

namespace NS_PLATFORM {

using SignalHandler = void (*)(int);

SignalHandler signal(int number, SignalHandler handler);

}  // namespace NS_PLATFORM
