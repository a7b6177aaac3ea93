/*
 * Answers port questions from the kernel's own views. canBind tries a port the way the bridge
 * binds it, socketInodes filters the rows of a /proc/net table down to socket inodes, and holders
 * walks /proc/<pid>/fd to turn those inodes into processes. heldBridgePorts joins the three, and
 * looks up holders only for a port that fails to bind, so a free port costs no /proc scan. takerOf
 * asks a pair of lookups in turn: the visible holders first, the bind test second, so a port bound
 * or let go between the two is still told apart. blocks and takesStopSignal read each thread's
 * SIGTERM mask from /proc, and describe and describeBusy turn a Held into one line.
 */
#include "warden_portcheck.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Reads the whole file; a file that cannot be opened yields an empty string, which socketInodes
// treats as a table with no rows and blocks as text with no mask.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readLink(const std::string& path) {
    char target[4096];
    // readlink does not add a terminator, so the length n bounds the string; an unreadable link
    // gives an empty string, which never equals a socket:[inode] target.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Whether the port can be bound now as the bridge binds it.
bool canBind(int type, std::uint32_t address, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // nothing to tell: the bridge will say why itself
    // SO_REUSEADDR is set for TCP only, matching the bridge's own bind, so the test fails where
    // the bridge's bind would.
    if (type == SOCK_STREAM) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(address);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    // errno is saved before close, which may overwrite it; after a successful bind its value is
    // never used.
    const int failure = errno;
    ::close(fd);
    // Only EADDRINUSE counts as held; any other bind failure is left for the bridge to report, so
    // no holder is looked up for it.
    return bound || failure != EADDRINUSE;
}

// Both tables are read because a socket of either family can hold the IPv4 port, a wildcard IPv6
// socket appearing only in tcp6 or udp6; the IPv4 inodes come first.
std::vector<unsigned long> inodesOf(const char* table4, const char* table6, int port,
                                    bool loopbackOnly, bool holdersOnly) {
    std::vector<unsigned long> inodes =
        PortCheck::socketInodes(readText(table4), port, loopbackOnly, holdersOnly);
    for (unsigned long inode :
         PortCheck::socketInodes(readText(table6), port, loopbackOnly, holdersOnly))
        inodes.push_back(inode);
    return inodes;
}

// A port that cannot be bound: its holders, or only connections that use it.
PortCheck::Held heldPort(const char* protocol, int port, const char* table4, const char* table6,
                         bool loopbackOnly) {
    PortCheck::Held held{protocol, port, {}, false};
    // holdersOnly is set, so a port used only by connections leaves holding empty: listened is
    // false, holders is empty, and describeBusy is the line that fits.
    const std::vector<unsigned long> holding = inodesOf(table4, table6, port, loopbackOnly, true);
    held.listened = !holding.empty();
    held.holders = PortCheck::holders(holding);
    return held;
}

}  // namespace

std::vector<unsigned long> PortCheck::socketInodes(std::string_view table, int port,
                                                   bool loopbackOnly, bool holdersOnly) {
    // "  sl  local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...";
    // addresses are hexadecimal, in the kernel's byte order, with the port after a colon.
    std::vector<unsigned long> out;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The heading and any row with fewer than ten fields are skipped; the inode is the tenth
        // field.
        if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::size_t colon = local.find(':');
        // Inode 0 marks a row with no socket behind it, such as the TIME_WAIT row of the test
        // table.
        if (colon == std::string::npos || inode == 0) continue;
        // The port is hexadecimal: 00000000:84D1 gives 0x84D1 = 34001.
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        // 0A: listening. 07 with no remote port: an unconnected datagram socket.
        const bool remoteUnset =
            remote.size() > 5 && remote.compare(remote.size() - 5, 5, ":0000") == 0;
        if (holdersOnly && state != "0A" && !(state == "07" && remoteUnset)) continue;
        const std::string address = local.substr(0, colon);
        if (loopbackOnly) {
            // Wildcard: every digit zero, whether the 8-digit IPv4 or the 32-digit IPv6 form.
            const bool wildcard = address.find_first_not_of('0') == std::string::npos;
            // 127.0.0.1, alone or as an IPv4-mapped IPv6 address.
            const bool loopback =
                address == "0100007F" || address == "0000000000000000FFFF00000100007F";
            if (!wildcard && !loopback) continue;
        }
        out.push_back(inode);
    }
    return out;
}

// A process is listed once, however many of its descriptors match one of the targets; the list is
// sorted by pid.
std::vector<PortCheck::Holder> PortCheck::holders(const std::vector<unsigned long>& inodes) {
    std::vector<Holder> out;
    if (inodes.empty()) return out;
    std::vector<std::string> targets;
    for (unsigned long inode : inodes) targets.push_back("socket:[" + std::to_string(inode) + "]");
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* entry = ::readdir(proc)) {
        // Names such as self or sys give 0 from atoi, so only pid folders pass.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        DIR* fds = ::opendir((folder + "/fd").c_str());
        if (fds == nullptr) continue;  // another user's process
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            const std::string target = readLink(folder + "/fd/" + fd->d_name);
            if (std::find(targets.begin(), targets.end(), target) != targets.end()) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        Holder holder;
        holder.pid = pid;
        holder.program = readLink(folder + "/exe");
        // The kernel appends " (deleted)" to the exe link of a program whose file was removed; it
        // is cut so the path still tells the installation.
        const std::string deleted = " (deleted)";
        if (holder.program.size() > deleted.size() &&
            holder.program.compare(holder.program.size() - deleted.size(), deleted.size(),
                                   deleted) == 0)
            holder.program.resize(holder.program.size() - deleted.size());
        if (!holder.program.empty()) {
            // A path without a slash gives npos, and npos + 1 wraps to 0, so the whole path is
            // taken.
            holder.name = holder.program.substr(holder.program.rfind('/') + 1);
        } else {
            // With no visible program path, the process name from comm is used, without its
            // trailing line break.
            holder.name = readText(folder + "/comm");
            while (!holder.name.empty() && holder.name.back() == '\n') holder.name.pop_back();
        }
        out.push_back(holder);
    }
    ::closedir(proc);
    std::sort(out.begin(), out.end(),
              [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
    return out;
}

std::vector<PortCheck::Held> PortCheck::heldBridgePorts(int peerPort, int stopPort) {
    std::vector<Held> out;
    if (peerPort > 0 && !canBind(SOCK_STREAM, INADDR_ANY, peerPort))
        out.push_back(heldPort("TCP", peerPort, "/proc/net/tcp", "/proc/net/tcp6", false));
    if (stopPort > 0 && !canBind(SOCK_DGRAM, INADDR_LOOPBACK, stopPort))
        out.push_back(heldPort("UDP", stopPort, "/proc/net/udp", "/proc/net/udp6", true));
    return out;
}

std::vector<PortCheck::Holder> PortCheck::udpHolders(int port) {
    return holders(inodesOf("/proc/net/udp", "/proc/net/udp6", port, true, true));
}

// Only listening rows count (holdersOnly), on any address, and only if one of them belongs to pid.
bool PortCheck::listensOn(int port, int pid) {
    if (port <= 0 || pid <= 0) return false;
    const std::vector<Holder> listeners =
        holders(inodesOf("/proc/net/tcp", "/proc/net/tcp6", port, false, true));
    return std::any_of(listeners.begin(), listeners.end(),
                       [pid](const Holder& holder) { return holder.pid == pid; });
}

std::optional<bool> PortCheck::blocks(std::string_view status, int signal) {
    static constexpr std::string_view kMask = "SigBlk:";
    std::size_t at = 0;
    // at is always a line's start, so only a line that begins with SigBlk: matches and "XSigBlk:"
    // does not.
    while (at < status.size() && status.compare(at, kMask.size(), kMask) != 0) {
        at = status.find('\n', at);
        if (at == std::string_view::npos) return std::nullopt;
        ++at;
    }
    // Signal n is bit n - 1 of a 64-bit mask, so only 1 to 64 are valid.
    if (at >= status.size() || signal < 1 || signal > 64) return std::nullopt;
    std::string_view mask = status.substr(at + kMask.size());
    mask = mask.substr(0, mask.find('\n'));
    while (!mask.empty() && (mask.front() == ' ' || mask.front() == '\t')) mask.remove_prefix(1);
    // More than 16 hexadecimal digits would not fit in 64 bits.
    if (mask.empty() || mask.size() > 16 ||
        mask.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
        return std::nullopt;
    const std::uint64_t bits = std::strtoull(std::string(mask).c_str(), nullptr, 16);
    // Mask 0000000000004002 has bits 1 and 14 set, so SIGINT (2) and SIGTERM (15) read as blocked.
    return ((bits >> (signal - 1)) & 1) != 0;
}

bool PortCheck::takesStopSignal(int pid) {
    if (pid <= 0) return false;
    // The mask is each thread's own: the loop's thread is the one that takes the signal.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* threads = ::opendir(tasks.c_str());
    if (threads == nullptr) return false;
    bool takes = false;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] == '.') continue;
        const std::optional<bool> blocked =
            blocks(readText(tasks + "/" + entry->d_name + "/status"), SIGTERM);
        // One thread with SIGTERM unblocked is enough; a thread whose status cannot be read or
        // parsed counts neither way.
        if (blocked.has_value() && !*blocked) {
            takes = true;
            break;
        }
    }
    ::closedir(threads);
    return takes;
}

PortCheck::Taker PortCheck::takerOf(int port, int pid, std::vector<Holder>* others) {
    // The second lookup passes -1 as peer port, so only the UDP stop port is tried and at most one
    // Held comes back.
    return takerOf(port, pid, others,
                   {&PortCheck::udpHolders, [](int p) { return heldBridgePorts(-1, p); }});
}

PortCheck::Taker PortCheck::takerOf(int port, int pid, std::vector<Holder>* others,
                                    const Lookups& lookups) {
    const auto heldByPid = [pid](const std::vector<Holder>& holders) {
        return pid > 0 && std::any_of(holders.begin(), holders.end(),
                                      [pid](const Holder& holder) { return holder.pid == pid; });
    };
    const std::vector<Holder> seen = lookups.holders(port);
    // pid among the visible holders wins even when other processes share the port.
    if (heldByPid(seen)) return Taker::Own;
    if (!seen.empty()) {
        if (others != nullptr) *others = seen;
        return Taker::Other;
    }
    // Nobody to be seen: the port is free, or its holder cannot be seen (another user's
    // process), or it was bound just after the look, by the bridge itself as it starts, say. So
    // the holders of a port that cannot be bound are looked up once more: the bridge is never
    // taken for another program.
    const std::vector<Held> held = lookups.held(port);
    // The port binds now: it is free, or its holder let go between the two lookups.
    if (held.empty()) return Taker::Nobody;
    if (heldByPid(held.front().holders)) return Taker::Own;
    // This list may be empty when the holder cannot be seen; the result is still Other, because
    // the port could not be bound.
    if (others != nullptr) *others = held.front().holders;
    return Taker::Other;
}

std::string PortCheck::describeBusy(const Held& held) {
    // Any protocol but "UDP" gets the TCP wording.
    if (std::string(held.protocol) == "UDP")
        return "UDP port " + std::to_string(held.port) +
               " on 127.0.0.1 is in use by a connected socket (an outgoing one), not by a "
               "listener";
    return std::string(held.protocol) + " port " + std::to_string(held.port) +
           " is in use by a connection (an outgoing one, or one in TIME_WAIT), not by a listener";
}

std::string PortCheck::describe(const Held& held) {
    std::string text = std::string(held.protocol) + " port " + std::to_string(held.port) +
                       (std::string(held.protocol) == "UDP" ? " on 127.0.0.1" : "") +
                       " is held by ";
    // No visible holder, as for another user's process.
    if (held.holders.empty()) return text + "another process";
    for (std::size_t i = 0; i < held.holders.size(); ++i) {
        if (i > 0) text += ", ";
        const Holder& holder = held.holders[i];
        // The path tells one installation's bridge from another's.
        text += "pid " + std::to_string(holder.pid) + " (" + holder.name +
                (holder.program.empty() ? "" : ", " + holder.program) + ")";
    }
    return text;
}
