// The demo script beside another bridge: while the bridge's fixed ports are held it starts
// nothing (no host simulator, no bridge or supervisor, no peer), says who holds them, and ends
// with exit code 1, so that its peer never links up through the other bridge and its stop never
// ends it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "e2e_heldport.h"
#include "e2e_process.h"

namespace {

using std::chrono::milliseconds;

TEST(Demo, RefusesWhileTheBridgePortsAreHeld) {
    const std::string holder = NS_E2E_TEST::thisProcessAsHolder();
    const std::string tcpLine = "demo: TCP port 34001 is held by " + holder + "\n";
    const std::string udpLine = "demo: UDP port 34002 on 127.0.0.1 is held by " + holder + "\n";
    const std::string advice =
        "demo: the bridge's fixed ports must be free: the demo would drive the bridge that "
        "holds them and stop it; stop that one first (an installed service: sudo systemctl stop "
        "vessmar_warden), or run the demo in a network namespace of its own: unshare -rn sh -c "
        "'ip link set lo up; DEMO_UNDER_WARDEN=1 tests/e2e/demo.sh'\n";
    struct Case {
        const char* name;
        bool tcp;
        bool udp;
        const char* underWarden;  // the demo with the supervisor ("1") or the bridge alone
        std::string err;
    };
    const std::vector<Case> cases = {
        {"peer port, supervisor", true, false, "1", tcpLine + advice},
        {"stop port, supervisor", false, true, "1", udpLine + advice},
        {"both, bridge alone", true, true, "0", tcpLine + udpLine + advice},
    };
    const std::string errFile = ::testing::TempDir() + "demo_err.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NS_E2E_TEST::HeldBridgePorts ports(c.tcp, c.udp);
        ASSERT_TRUE(ports.held());
        e2e::Process demo;
        // A session of its own, so that whatever the script might start ends with it.
        ASSERT_TRUE(demo.start({"/usr/bin/setsid", "/bin/bash", DEMO_SCRIPT, BUILD_DIR},
                               {{"DEMO_UNDER_WARDEN", c.underWarden}}, errFile));
        const pid_t group = demo.pid();
        std::string out;
        while (const std::optional<std::string> line = demo.readLine(e2e::kEventually))
            out += *line + "\n";
        const std::optional<int> status = demo.wait(e2e::kEventually);
        if (!status) ::kill(-group, SIGKILL);
        EXPECT_EQ(status, std::optional<int>(1));
        EXPECT_EQ(e2e::readFile(errFile), c.err);
        EXPECT_EQ(out, "");
        // Nothing reached the holder: no peer connected, no stop datagram came.
        EXPECT_TRUE(ports.untouched());
        ::kill(-group, SIGKILL);  // nothing should be left; a failure leaves nothing either
    }
}

}  // namespace
