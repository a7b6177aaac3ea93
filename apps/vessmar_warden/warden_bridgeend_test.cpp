#include "warden_bridgeend.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using NS_CORE::LOG_CRIT;
using NS_CORE::LOG_INFO;
using NS_CORE::LOG_WARN;

namespace {

TEST(BridgeEnd, EachEndIsToldForWhatItIs) {
    struct Case {
        int signal;
        std::uint32_t exitCode;
        bool stopRequested;
        std::string stopCause;
        int signalSent;
        NS_CORE::LogType level;
        std::string line;
    };
    const std::string p = "'vessmar' (pid 42) ";
    const std::vector<Case> cases = {
        // Stopped by this supervisor, for what asked it to stop.
        {0, 0, true, "Ctrl-C", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram (Ctrl-C)"},
        {0, 0, true, "the service manager's stop", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram (the service "
             "manager's stop)"},
        {0, 0, true, "", 0, LOG_INFO,
         p + "ended with exit code 0: stopped by this supervisor's stop datagram"},
        // ... and where the datagram was not enough.
        {0, 0, true, "SIGTERM", SIGTERM, LOG_WARN,
         p + "ended with exit code 0: stopped by this supervisor's SIGTERM (SIGTERM), since the "
             "stop datagram did not end it"},
        {SIGTERM, 128 + SIGTERM, true, "Ctrl-C", SIGTERM, LOG_WARN,
         p + "ended by signal 15 (Terminated): stopped by this supervisor's SIGTERM (Ctrl-C), "
             "since the stop datagram did not end it"},
        {SIGKILL, 128 + SIGKILL, true, "Ctrl-C", SIGKILL, LOG_WARN,
         p + "ended by signal 9 (Killed): stopped by this supervisor's SIGKILL (Ctrl-C), since "
             "neither the stop datagram nor SIGTERM ended it"},
        // Stopped while this supervisor wanted it running: the datagram of another one, say.
        {0, 0, false, "", 0, LOG_WARN,
         p + "ended with exit code 0: stopped by a stop datagram or a stop signal that did not "
             "come from this supervisor"},
        // The configuration cannot work; a stop does not change what it was.
        {0, 2, false, "", 0, LOG_WARN,
         p + "ended with exit code 2: configuration error, see wrapper.txt"},
        {0, 2, true, "Ctrl-C", 0, LOG_WARN,
         p + "ended with exit code 2: configuration error, see wrapper.txt"},
        // Crashes: through the guard, which wrote a dump, or outright.
        {0, 129, false, "", 0, LOG_CRIT,
         p + "ended with exit code 129: crashed, dump in /opt/v/work/dumps"},
        {0, 129, true, "Ctrl-C", 0, LOG_CRIT,
         p + "ended with exit code 129: crashed, dump in /opt/v/work/dumps"},
        {SIGSEGV, 128 + SIGSEGV, false, "", 0, LOG_CRIT,
         p + "ended by signal 11 (Segmentation fault): crashed, no dump written"},
        {SIGABRT, 128 + SIGABRT, true, "Ctrl-C", 0, LOG_CRIT,
         p + "ended by signal 6 (Aborted): crashed, no dump written"},
        {SIGBUS, 128 + SIGBUS, false, "", 0, LOG_CRIT,
         p + "ended by signal 7 (Bus error): crashed, no dump written"},
        // Signals from elsewhere.
        {SIGKILL, 128 + SIGKILL, false, "", 0, LOG_WARN,
         p + "ended by signal 9 (Killed): ended by a signal that did not come from this "
             "supervisor"},
        {SIGTERM, 128 + SIGTERM, true, "Ctrl-C", 0, LOG_WARN,
         p + "ended by signal 15 (Terminated): ended by a signal that did not come from this "
             "supervisor"},
        // Codes the bridge does not end with.
        {0, 1, false, "", 0, LOG_WARN,
         p + "ended with exit code 1: not an exit code of the bridge's own (0 stopped, 2 "
             "configuration error, 129 crashed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        BridgeEnd end;
        end.signal = c.signal;
        end.exitCode = c.exitCode;
        end.stopRequested = c.stopRequested;
        end.stopCause = c.stopCause;
        end.signalSent = c.signalSent;
        end.dumpsFolder = "/opt/v/work/dumps";
        EXPECT_EQ(end.line("vessmar", 42), c.line);
        EXPECT_EQ(end.level(), c.level);
    }
}

}  // namespace
