// The supervisor: copies the access-control SDK files into the work folder, keeps the bridge
// program running (started again 5000 ms after every end), and stops it with a datagram to its
// shutdown listener when the service stops.
#pragma once

#include <cstdint>
#include <string>

// The entry that the program's start-up chain calls: builds the service host and runs it.
int supervisorMain(int argc, char** argv);

// The service's run function: the copy step, then the supervision loop until a stop.
int runBridge(int argc, char** argv);
// The service's stop function: ends the loop and tells the bridge program to stop.
void onStop();
// Copies the six SDK files from the install folder named by the registry; failures are logged.
void CopyDependencies();
// The SDK install folder from the registry: an absolute folder, or empty.
std::string getKeriInstallPath();

// What the supervision loop works with. The program uses the defaults; tests shorten the times
// and name a stand-in child.
struct BridgeSettings {
    // Empty: the bridge program "vessmar" in the supervisor's own folder.
    std::string command;
    // The name in the "Run: '%s' failed" line.
    std::string programName = "vessmar";
    std::int64_t restartDelayMs = 5000;
    // While a stopped child still runs, the stop datagram is sent again at this interval, and
    // the child is sent SIGTERM after stopGraceMs and SIGKILL killGraceMs later.
    std::int64_t stopRepeatMs = 1000;
    std::int64_t stopGraceMs = 20000;
    std::int64_t killGraceMs = 5000;
    int stopPort = 34002;
    int peerPort = 34001;
    // While only connections use the ports (an outgoing one, or one in TIME_WAIT), they are
    // checked again at this interval.
    std::int64_t portRecheckMs = 1000;
};
BridgeSettings& bridgeSettings();

// Clears the stop request so that runBridge can run again in the same process (tests only).
void resetBridgeState();
