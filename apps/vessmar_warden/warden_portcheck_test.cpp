/*
 * Tests PortCheck against hand-written /proc/net tables and /proc status texts, and against real
 * sockets this process binds, so the lookups find the test's own pid. HeldSocket and bindUdp make
 * those sockets; a socket bound to port 0 and then closed gives a port for a later bind. The
 * takerOf test drives the two-step lookup through a Lookups whose first call binds or lets go of
 * the port, replaying a bridge that starts or ends mid-lookup. The signal test forks a child that
 * blocks and unblocks SIGTERM in steps paced by two pipes.
 */
#include "warden_portcheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A socket bound to an ephemeral port of the address (listening, for TCP); closed at the end.
class HeldSocket {
public:
    // No port is set, so bind takes port 0 and the kernel picks one; getsockname reads it back.
    HeldSocket(int type, std::uint32_t address) : d_fd(::socket(AF_INET, type, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof(a);
        if (::bind(d_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            (type == SOCK_STREAM && ::listen(d_fd, 1) != 0) ||
            ::getsockname(d_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        d_port = ntohs(a.sin_port);
    }
    ~HeldSocket() { ::close(d_fd); }
    int port() const { return d_port; }

private:
    int d_fd;
    // Stays -1 unless bind, listen (for TCP) and getsockname all succeed, which the tests'
    // ASSERT_GT checks.
    int d_port = -1;
};

// A datagram socket bound to 127.0.0.1:port, -1 when the port cannot be had.
int bindUdp(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The executable's path, to compare with what holders reads from /proc/<pid>/exe of this process.
std::string ownProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(PortCheck, SocketInodesAreReadFromTheKernelTables) {
    const std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:84D1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 111 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:84D1 0100007F:D431 06 00000000:00000000 03:00001770 00000000     0        "
        "0 0 3 0000000000000000\n"
        "   2: 0100007F:D431 0100007F:84D1 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 222 1 0000000000000000 20 4 30 10 -1\n"
        "   3: 0200007F:84D1 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
        "0 333 1 0000000000000000 100 0 0 10 0\n"
        "   4: 0100007F:84D1 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        "
        "0 777 1 0000000000000000 20 4 30 10 -1\n";
    const std::string udp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  10: 00000000000000000000000000000000:84D2 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000  1000        0 444 2 0000000000000000 0\n"
        "  11: 0000000000000000FFFF00000100007F:84D2 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000  1000        0 555 2 0000000000000000 0\n"
        "  12: 00000000000000000000000001000000:84D2 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000  1000        0 666 2 0000000000000000 0\n"
        "  13: 00000000000000000000000000000000:84D2 0000000000000000FFFF00000100007F:9C40 01 "
        "00000000:00000000 00:00000000 00000000  1000        0 888 2 0000000000000000 0\n";
    struct Case {
        const std::string* table;
        int port;
        bool loopbackOnly;
        std::vector<unsigned long> inodes;
        // Defaults to false, so cases that give four fields check every socket on the port.
        bool holdersOnly = false;
    };
    const std::vector<Case> cases = {
        // A closed connection (TIME_WAIT) has no socket; a connection to the port is not on it.
        {&tcp, 34001, false, {111, 333, 777}},
        // 127.0.0.2 does not take 127.0.0.1.
        {&tcp, 34001, true, {111, 777}},
        {&tcp, 34002, false, {}},
        // An outgoing connection from the port holds it only until it ends: no listener.
        {&tcp, 34001, false, {111, 333}, true},
        // The wildcard and 127.0.0.1 mapped into IPv6 take 127.0.0.1; ::1 does not.
        {&udp6, 34002, true, {444, 555, 888}},
        {&udp6, 34002, false, {444, 555, 666, 888}},
        // A connected datagram socket takes only its peer's datagrams.
        {&udp6, 34002, true, {444, 555}, true},
    };
    for (const Case& c : cases) {
        // The trace names the case, since several cases share a port.
        SCOPED_TRACE(std::to_string(c.port) + (c.loopbackOnly ? " loopback" : " any") +
                     (c.holdersOnly ? " holders" : ""));
        EXPECT_EQ(PortCheck::socketInodes(*c.table, c.port, c.loopbackOnly, c.holdersOnly),
                  c.inodes);
    }
    // Empty text and a row with too few fields give nothing rather than an error.
    EXPECT_TRUE(PortCheck::socketInodes("", 34001, false).empty());
    EXPECT_TRUE(PortCheck::socketInodes("heading\nnot a table line\n", 34001, false).empty());
}

TEST(PortCheck, HeldPortsNameTheirHolder) {
    // Both ports are held by this process, so each Held names exactly one holder: this pid and its
    // own program path.
    const HeldSocket tcp(SOCK_STREAM, INADDR_ANY);
    const HeldSocket udp(SOCK_DGRAM, INADDR_LOOPBACK);
    ASSERT_GT(tcp.port(), 0);
    ASSERT_GT(udp.port(), 0);
    const std::vector<PortCheck::Held> held = PortCheck::heldBridgePorts(tcp.port(), udp.port());
    ASSERT_EQ(held.size(), 2u);
    const std::string program = ownProgram();
    const std::string who = "pid " + std::to_string(::getpid()) + " (" +
                            program.substr(program.rfind('/') + 1) + ", " + program + ")";
    // TCP comes first because heldBridgePorts tries the peer port before the stop port.
    EXPECT_EQ(PortCheck::describe(held[0]),
              "TCP port " + std::to_string(tcp.port()) + " is held by " + who);
    EXPECT_EQ(PortCheck::describe(held[1]),
              "UDP port " + std::to_string(udp.port()) + " on 127.0.0.1 is held by " + who);
    for (const PortCheck::Held& h : held) {
        ASSERT_EQ(h.holders.size(), 1u);
        EXPECT_EQ(h.holders[0].program, program);
    }
}

TEST(PortCheck, FreePortsAndPortsOfOtherAddressesAreNotHeld) {
    // Ports that were held a moment ago are free once let go.
    int tcpPort = -1;
    int udpPort = -1;
    {
        const HeldSocket tcp(SOCK_STREAM, INADDR_ANY);
        const HeldSocket udp(SOCK_DGRAM, INADDR_LOOPBACK);
        tcpPort = tcp.port();
        udpPort = udp.port();
    }
    ASSERT_GT(tcpPort, 0);
    EXPECT_TRUE(PortCheck::heldBridgePorts(tcpPort, udpPort).empty());
    // A datagram socket on another loopback address leaves 127.0.0.1 to the bridge.
    const HeldSocket other(SOCK_DGRAM, INADDR_LOOPBACK + 1);
    ASSERT_GT(other.port(), 0);
    EXPECT_TRUE(PortCheck::heldBridgePorts(tcpPort, other.port()).empty());
}

// The bridge binds its stop port while it starts and lets go of it as it ends, so the port may
// change while its taker is looked up. A process that holds the port is never taken for another
// program then (its supervisor would stop it by SIGTERM and name a holder that is not there),
// nor is another program taken for it.
TEST(PortCheck, TakerIsTheHolderWhenThePortChangesDuringTheLookup) {
    using Taker = PortCheck::Taker;
    enum Change { Nothing, Bind, LetGo };
    struct Case {
        const char* name;
        bool heldAtFirst;
        Change afterTheFirstLook;
        bool asked;  // whether the holder (this process) is the process asked about
        Taker taker;
    };
    // "Bound by it" traces as: the first look sees nobody and binds, then the bind test fails and
    // finds this pid, so Own. "Let go by it" is decided at the first look, which still saw this
    // pid.
    const std::vector<Case> cases = {
        {"free", false, Nothing, true, Taker::Nobody},
        {"held by it", true, Nothing, true, Taker::Own},
        {"held by another program", true, Nothing, false, Taker::Other},
        {"bound by it during the lookup (its start-up)", false, Bind, true, Taker::Own},
        {"bound by another program during the lookup", false, Bind, false, Taker::Other},
        {"let go by it during the lookup (its end)", true, LetGo, true, Taker::Own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = -1;
        {
            // A port just let go by the kernel's choice, free for bindUdp to take.
            const HeldSocket probe(SOCK_DGRAM, INADDR_LOOPBACK);
            port = probe.port();
        }
        ASSERT_GT(port, 0);
        int fd = c.heldAtFirst ? bindUdp(port) : -1;
        ASSERT_EQ(fd >= 0, c.heldAtFirst);
        bool first = true;
        // The first holders lookup returns what it saw before the change, then binds or closes, so
        // takerOf's second lookup meets the changed port; std::exchange makes the change happen on
        // the first call only.
        const PortCheck::Lookups lookups{[&](int p) {
                                             std::vector<PortCheck::Holder> seen =
                                                 PortCheck::udpHolders(p);
                                             if (std::exchange(first, false)) {
                                                 if (c.afterTheFirstLook == Bind) fd = bindUdp(p);
                                                 if (c.afterTheFirstLook == LetGo)
                                                     fd = (::close(fd), -1);
                                             }
                                             return seen;
                                         },
                                         [](int p) { return PortCheck::heldBridgePorts(-1, p); }};
        // Another program is this process, asked about for its parent.
        const int pid = c.asked ? ::getpid() : ::getppid();
        std::vector<PortCheck::Holder> others;
        const Taker taker = PortCheck::takerOf(port, pid, &others, lookups);
        // Records whether the port ended up bound, checked against the case so the change surely
        // took effect.
        const bool held = fd >= 0;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(held,
                  c.afterTheFirstLook == Bind || (c.heldAtFirst && c.afterTheFirstLook != LetGo));
        EXPECT_EQ(static_cast<int>(taker), static_cast<int>(c.taker));
        // The only holder that can be seen is this process.
        if (c.taker == Taker::Other) {
            ASSERT_EQ(others.size(), 1u);
            EXPECT_EQ(others[0].pid, ::getpid());
        }
    }
}

TEST(PortCheck, HolderThatCannotBeSeenIsAnotherProcess) {
    PortCheck::Held held;
    held.protocol = "TCP";
    held.port = 34001;
    EXPECT_EQ(PortCheck::describe(held), "TCP port 34001 is held by another process");
    // A holder with no program path prints its name alone; one with a path prints both, separated
    // by a comma.
    held.holders = {{10, "a", ""}, {12, "b", "/bin/b"}};
    EXPECT_EQ(PortCheck::describe(held),
              "TCP port 34001 is held by pid 10 (a), pid 12 (b, /bin/b)");
}

TEST(PortCheck, PortUsedOnlyByConnectionsIsToldSo) {
    struct Case {
        const char* protocol;
        int port;
        std::string line;
    };
    // Only protocol and port are set; holders and listened play no part in describeBusy.
    for (const Case& c : {Case{"TCP", 34001,
                               "TCP port 34001 is in use by a connection (an outgoing one, or one "
                               "in TIME_WAIT), not by a listener"},
                          Case{"UDP", 34002,
                               "UDP port 34002 on 127.0.0.1 is in use by a connected socket (an "
                               "outgoing one), not by a listener"}}) {
        PortCheck::Held held;
        held.protocol = c.protocol;
        held.port = c.port;
        EXPECT_EQ(PortCheck::describeBusy(held), c.line);
    }
}

// An outgoing connection from a port keeps it from being bound, but holds it for nobody.
TEST(PortCheck, OutgoingConnectionIsNoListener) {
    const HeldSocket server(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_GT(server.port(), 0);
    // The client's ephemeral local port is used only by its connection, so binding it fails but no
    // listening row holds it.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // The client is closed only after the lookup, so the connection still uses the port during the
    // check.
    const std::vector<PortCheck::Held> held = PortCheck::heldBridgePorts(ntohs(a.sin_port), -1);
    ::close(client);
    // The port is reported, since it could not be bound, yet with listened false and no holder
    // named.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(held[0].listened);
    EXPECT_TRUE(held[0].holders.empty());
}

// Whether the bridge listens for its peer: only a listening socket of that process counts, not
// a connection from the port, a datagram socket on it, or another process's listener.
TEST(PortCheck, ListenerOfTheProcessIsToldApart) {
    const HeldSocket anyAddress(SOCK_STREAM, INADDR_ANY);
    const HeldSocket loopback(SOCK_STREAM, INADDR_LOOPBACK);
    const HeldSocket datagrams(SOCK_DGRAM, INADDR_LOOPBACK);
    ASSERT_GT(anyAddress.port(), 0);
    ASSERT_GT(loopback.port(), 0);
    ASSERT_GT(datagrams.port(), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(loopback.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&a), &length), 0);
    // The client's local port, used only by an established connection.
    const int outgoing = ntohs(a.sin_port);
    struct Case {
        const char* name;
        int port;
        int pid;
        bool listens;
    };
    // The parent holds none of these sockets, and port 0 and pid 0 are rejected before any lookup.
    const Case cases[] = {
        {"listening on every address", anyAddress.port(), ::getpid(), true},
        {"listening on 127.0.0.1", loopback.port(), ::getpid(), true},
        {"another process's listener", loopback.port(), ::getppid(), false},
        {"a datagram socket", datagrams.port(), ::getpid(), false},
        {"a connection from the port", outgoing, ::getpid(), false},
        {"no port", 0, ::getpid(), false},
        {"no process", loopback.port(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PortCheck::listensOn(c.port, c.pid), c.listens);
    }
    ::close(client);
}

// The mask of held signals as /proc shows it for each thread: SIGTERM (15) is bit 14.
TEST(PortCheck, HeldSignalsAreReadFromTheStatusText) {
    struct Case {
        const char* name;
        std::string status;
        int signal;
        std::optional<bool> blocked;
    };
    // The tail has other masks but no SigBlk line, so the case without SigBlk gives nothing even
    // with those masks present.
    const std::string head = "Name:\tvessmar\nSigQ:\t0/31277\nSigPnd:\t0000000000000000\n";
    const std::string tail = "SigIgn:\t0000000000001000\nSigCgt:\t0000000180004002\n";
    // 0000000000004002 sets bit 1 (SIGINT) and bit 14 (SIGTERM); 8000000000000000 sets bit 63,
    // signal 64; the 20-digit mask is over 16 digits.
    const std::vector<Case> cases = {
        {"SIGTERM and SIGINT held", head + "SigBlk:\t0000000000004002\n" + tail, SIGTERM, true},
        {"SIGINT held, SIGTERM taken", head + "SigBlk:\t0000000000000002\n" + tail, SIGTERM, false},
        {"nothing held", head + "SigBlk:\t0000000000000000\n" + tail, SIGTERM, false},
        {"SIGINT of the same mask", head + "SigBlk:\t0000000000004002\n" + tail, SIGINT, true},
        {"the last line, without a line break", head + "SigBlk:\t0000000000004000", SIGTERM, true},
        {"the highest signal", "SigBlk:\t8000000000000000\n", 64, true},
        {"only the ignored mask shows it", head + tail, SIGTERM, std::nullopt},
        {"a mask that is not hexadecimal", "SigBlk:\tnot a mask\n", SIGTERM, std::nullopt},
        {"a mask too long", "SigBlk:\t00000000000000004000\n", SIGTERM, std::nullopt},
        {"an empty mask", "SigBlk:\n", SIGTERM, std::nullopt},
        {"the name inside another line", "XSigBlk:\t0000000000004000\n", SIGTERM, std::nullopt},
        {"no signal 0", "SigBlk:\t0000000000004000\n", 0, std::nullopt},
        {"empty text", "", SIGTERM, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PortCheck::blocks(c.status, c.signal), c.blocked);
    }
}

// A process that holds SIGTERM blocked (a bridge still in its start) does not take it; once it
// unblocks it (its loop runs), it does. A process that is not there takes nothing.
TEST(PortCheck, AProcessTakesSigtermOnlyOnceItUnblocksIt) {
    // The child writes a byte on fromChild after each change and then waits for one on toChild, so
    // each look at its status falls while it is in a known state.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe after a fork.
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        char step = 0;
        ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        // Any failed pipe step ends the child with status 1, which the exit check below catches.
        if (::write(fromChild[1], "b", 1) != 1 || ::read(toChild[0], &step, 1) != 1) ::_exit(1);
        ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        if (::write(fromChild[1], "u", 1) != 1 || ::read(toChild[0], &step, 1) != 1) ::_exit(1);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char step = 0;
    ASSERT_EQ(::read(fromChild[0], &step, 1), 1);
    // The child's only thread holds SIGTERM blocked here.
    EXPECT_FALSE(PortCheck::takesStopSignal(child)) << "while it holds SIGTERM";
    EXPECT_EQ(::write(toChild[1], "n", 1), 1);
    ASSERT_EQ(::read(fromChild[0], &step, 1), 1);
    EXPECT_TRUE(PortCheck::takesStopSignal(child)) << "once it unblocked SIGTERM";
    EXPECT_EQ(::write(toChild[1], "n", 1), 1);
    int status = 0;
    // After waitpid reaps the child its /proc folder is gone, so opendir fails and the answer is
    // false.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(PortCheck::takesStopSignal(child)) << "once it is gone";
    // Pid 0 is rejected before /proc is read.
    EXPECT_FALSE(PortCheck::takesStopSignal(0));
    ::close(toChild[1]);
    ::close(fromChild[0]);
}

}  // namespace
