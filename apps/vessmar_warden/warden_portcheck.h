// Whether the bridge's fixed ports are free for it, and who holds them when they are not. The
// ports are fixed, so two installations on one host cannot both run: a bridge that cannot bind
// them would run deaf while its supervisor's stop datagrams, and its peer, reach the bridge of
// the other installation. Each port is tried the way the bridge binds it (TCP 0.0.0.0 with
// SO_REUSEADDR for the peer, UDP 127.0.0.1 for the stop datagram); the holder is looked up
// through /proc/net and the socket descriptors of /proc/<pid>/fd, which show only the
// processes this user may look into. Only a listening TCP socket and an unconnected UDP socket
// hold a port in this sense: a connection whose local port happens to be one of them (an
// outgoing one, or one left in TIME_WAIT) keeps the bridge from binding only until it ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PortCheck {
public:
    struct Holder {
        int pid = 0;
        // The program's file name, or the process name when its file is not visible.
        std::string name;
        // The program's path, empty when not visible.
        std::string program;
    };
    struct Held {
        const char* protocol = "";  // "TCP" or "UDP"
        int port = 0;
        // Empty when the holder is not visible (another user's process).
        std::vector<Holder> holders;
        // Whether a socket holds the port (listens on it, or takes datagrams there); false when
        // only connections use it, which end by themselves.
        bool listened = false;
    };

    // The bridge's ports that it could not bind now, each with its holders.
    static std::vector<Held> heldBridgePorts(int peerPort, int stopPort);

    // The socket inodes of a /proc/net table (tcp, tcp6, udp, udp6) bound to the local port;
    // with loopbackOnly, only those whose address also takes 127.0.0.1 (127.0.0.1 itself or
    // the wildcard address).
    // With holdersOnly, only sockets that hold the port: listening (TCP) or unconnected (UDP).
    static std::vector<unsigned long> socketInodes(std::string_view table, int port,
                                                   bool loopbackOnly, bool holdersOnly = false);
    // The processes whose socket takes datagrams sent to 127.0.0.1:port.
    static std::vector<Holder> udpHolders(int port);

    // Who takes the datagrams sent to 127.0.0.1:port now: the process pid, nobody, or another
    // program, which a datagram meant for pid would reach instead.
    enum class Taker { Own, Nobody, Other };
    // The lookups takerOf makes, one after the other.
    struct Lookups {
        // The visible holders (udpHolders).
        std::function<std::vector<Holder>(int port)> holders;
        // The port if it cannot be bound, with its holders looked up after the bind test.
        std::function<std::vector<Held>(int port)> held;
    };
    // With Other, others gets the holders that can be seen (none: another user's process).
    static Taker takerOf(int port, int pid, std::vector<Holder>* others = nullptr);
    static Taker takerOf(int port, int pid, std::vector<Holder>* others, const Lookups& lookups);
    // Whether process pid listens on the TCP port (on any address). The bridge binds its stop
    // port before it listens for its peer: one that listens has bound it, or could not.
    static bool listensOn(int port, int pid);
    // Whether a thread of process pid takes SIGTERM now, rather than holding it blocked. The
    // supervisor starts the bridge with SIGTERM and SIGINT blocked, and the bridge takes them
    // only once its loop runs, which it enters after it tried to bind its stop port and leaves
    // before it closes it: one that takes them has bound its stop port, or could not, whoever
    // holds its peer port. False when the process cannot be looked at.
    static bool takesStopSignal(int pid);
    // From the text of a /proc status file: whether its "SigBlk:" mask holds the signal;
    // nothing when the text has no such mask.
    static std::optional<bool> blocks(std::string_view status, int signal);
    // The processes that hold one of the sockets, by pid.
    static std::vector<Holder> holders(const std::vector<unsigned long>& inodes);

    // "TCP port 34001 is held by pid 4242 (vessmar, /opt/vessmar/bin/vessmar)" (the path when
    // it can be seen), or "... by another process" when the holder is not visible.
    static std::string describe(const Held& held);
    // "TCP port 34001 is in use by a connection (an outgoing one, or one in TIME_WAIT), not by
    // a listener" (for UDP: "... by a connected socket (an outgoing one) ..."), for a port that
    // only connections use.
    static std::string describeBusy(const Held& held);
};
