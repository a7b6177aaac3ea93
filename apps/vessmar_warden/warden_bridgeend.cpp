#include "warden_bridgeend.h"

#include <string.h>

#include <csignal>

#include "core_varargs.h"

namespace {

// Signals whose default action is a core dump: the program failed, nobody ended it.
bool isCrashSignal(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGSYS:
        case SIGTRAP:
            return true;
        default:
            return false;
    }
}

std::string signalName(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

}  // namespace

std::string BridgeEnd::meaning() const {
    const std::string cause = stopCause.empty() ? "" : " (" + stopCause + ")";
    const std::string unheeded = signalSent == SIGKILL
                                     ? ", since neither the stop datagram nor SIGTERM ended it"
                                     : ", since the stop datagram did not end it";
    if (signal != 0) {
        if (isCrashSignal(signal)) return ": crashed, no dump written";
        if (stopRequested && signal == signalSent)
            return ": stopped by this supervisor's " + signalName(signal) + cause + unheeded;
        return ": ended by a signal that did not come from this supervisor";
    }
    if (exitCode == kConfigurationError) return ": configuration error, see wrapper.txt";
    if (exitCode == kCrashed) return ": crashed, dump in " + dumpsFolder;
    if (exitCode == 0) {
        if (!stopRequested)
            return ": stopped by a stop datagram or a stop signal that did not come from this "
                   "supervisor";
        if (signalSent != 0)
            return ": stopped by this supervisor's " + signalName(signalSent) + cause + unheeded;
        return ": stopped by this supervisor's stop datagram" + cause;
    }
    return ": not an exit code of the bridge's own (0 stopped, 2 configuration error, 129 "
           "crashed)";
}

NS_CORE::LogType BridgeEnd::level() const {
    if ((signal != 0 && isCrashSignal(signal)) || (signal == 0 && exitCode == kCrashed))
        return NS_CORE::LOG_CRIT;
    if (stopRequested && signalSent == 0 && signal == 0 && exitCode == 0) return NS_CORE::LOG_INFO;
    return NS_CORE::LOG_WARN;
}

std::string BridgeEnd::line(const std::string& program, int pid) const {
    if (signal != 0) {
        const char* text = ::sigdescr_np(signal);
        return NS_CORE::format("'%s' (pid %d) ended by signal %d (%s)%s", program, pid, signal,
                               text != nullptr ? text : "unknown", meaning());
    }
    return NS_CORE::format("'%s' (pid %d) ended with exit code %u%s", program, pid, exitCode,
                           meaning());
}
