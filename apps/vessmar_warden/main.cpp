#include "main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_dir.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_ratelimit.h"
#include "core_socket.h"
#include "core_rcsname.h"
#include "core_time.h"
#include "core_udp4socket.h"
#include "core_uniquebuf.h"
#include "platform_process.h"
#include "platform_service.h"
#include "utl_processutils.h"
#include "utl_registry.h"
#include "utl_safefile.h"
#include "utl_service.h"
#include "warden_bridgeend.h"
#include "warden_handover.h"
#include "warden_instancelock.h"
#include "warden_portcheck.h"
#include "warden_restartlog.h"
#include "warden_sdkcopy.h"

namespace P = NS_PLATFORM;
using NS_CORE::LOG_CRIT;
using NS_CORE::LOG_INFO;
using NS_CORE::LOG_WARN;

namespace {

const char* const kKeriKey =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
    "{28C70475-353F-47A1-BD2B-6219F4C7A0C6}";
const char* const kSdkFiles[] = {"ClientSocketServices.dll", "DHS.dll",
                                 "DHS_Commands.dll",         "SocketServices.dll",
                                 "TracerX-Logger.dll",       "DHSAttributes.dll"};

const char* const kServiceName = "vessmar_warden.exe";
const char* const kProgram = "vessmar_warden";
// In the work folder: held by the supervisor that runs this installation.
const char* const kLockFile = "vessmar_warden.lock";
// The bridge's file of the addresses its pinned peer proved itself from, in the work folder.
const char* const kProvenFile = "proven_addresses.txt";
// How long a start waits for this installation's own earlier bridge to let go of its ports: it
// ends within a second or two of its supervisor (the parent-death signal).
constexpr std::int64_t kOwnBridgeWaitMs = 3000;

// The running flag, and the stop request that a late raise of the flag must not overwrite.
std::atomic<bool> s_running{false};
std::atomic<bool> s_stop_requested{false};
std::mutex s_stop_mutex;
std::condition_variable s_stop_cv;

bool keepRunning() { return s_running.load() && !s_stop_requested.load(); }

// Waits up to ms for a stop request; true when one came.
bool waitForStop(std::int64_t ms) {
    std::unique_lock<std::mutex> lock(s_stop_mutex);
    return s_stop_cv.wait_for(lock, std::chrono::milliseconds(ms),
                              [] { return s_stop_requested.load(); });
}

// The pid of the bridge this supervisor runs, 0 while none runs: the only program its stop
// datagram may reach.
std::atomic<int> s_child_pid{0};

void sendDatagram() {
    NS_CORE::Udp4Socket socket;
    if (!socket.openAndBind(0, -1, INADDR_ANY)) {
        CHECKF("");
        socket.closeSocket();
        return;
    }
    GUniqueBuf datagram(10);
    std::memset(datagram.data(), 0, 10);
    if (!socket.sendTo(datagram.view(), htonl(INADDR_LOOPBACK), bridgeSettings().stopPort))
        CHECKF("");
    socket.closeSocket();
}

// Sends the stop datagram, but only to this supervisor's own bridge: when the stop port is held
// by anything else the datagram would stop that instead.
void sendStopDatagram() {
    // Without a bridge of its own the port can only be another program's.
    const int pid = s_child_pid.load();
    if (pid > 0 && PortCheck::takerOf(bridgeSettings().stopPort, pid) == PortCheck::Taker::Own)
        sendDatagram();
}

std::string bridgeCommand() {
    const BridgeSettings& settings = bridgeSettings();
    if (!settings.command.empty()) return settings.command;
    std::string folder;
    if (!NS_CORE::Dir::getModuleDir(folder)) folder.clear();
    // Always an absolute path: never whatever "vessmar" the search path or the working
    // directory would offer.
    const std::string path = folder + "/" + settings.programName;
    return path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
}

// What superviseChild did to stop the child: the last signal it sent (0 when none), and whether
// the child had no stop port to take a datagram (its signals came without one).
struct Supervised {
    int signalSent = 0;
    bool noStopPort = false;
};

// Whether the child is past the step of its start that binds its stop port: its loop takes the
// stop signals (whoever holds its peer port), or it listens for its peer (it binds its stop
// port before it listens).
bool pastStopPortBind(int pid) {
    return PortCheck::takesStopSignal(pid) || PortCheck::listensOn(bridgeSettings().peerPort, pid);
}

// Waits for the child's end. After a stop request the stop datagram is repeated (the child may
// not have bound its listener when the first one came) and a child that still does not end is
// sent SIGTERM and then SIGKILL. A child that holds no stop port gets no datagram but SIGTERM at
// once, which it takes as a stop: one whose stop port another program holds (that program would
// take the datagram), and one past the step of its start that binds it without holding it (it
// could not, and a datagram would reach nobody). That step is judged before and after the port:
// the child holds the port, or not, all the time its loop runs, so a port found free between two
// looks that both found it past that step is one it does not hold.
// While it runs, restarts is told how long it has run (started is when it started).
Supervised superviseChild(P::HANDLE process, int pid, RestartLog& restarts, std::int64_t started) {
    const BridgeSettings& settings = bridgeSettings();
    std::int64_t stopSeen = -1;
    std::int64_t lastDatagram = 0;
    std::int64_t termSent = -1;
    bool killSent = false;
    // Whether the child held its stop port at a look: the stop datagrams then reached it.
    bool datagramReached = false;
    bool noStopPort = false;
    for (;;) {
        const P::DWORD waited = P::WaitForSingleObject(process, 100);
        if (waited != P::WAIT_TIMEOUT) {
            const int sent = killSent ? SIGKILL : termSent >= 0 ? SIGTERM : 0;
            return {sent, sent != 0 && (noStopPort || !datagramReached)};
        }
        const std::int64_t now = NS_CORE::monotonicMs();
        restarts.running(now - started);
        if (!s_stop_requested.load()) continue;
        const bool firstLook = stopSeen < 0;
        if (firstLook) {
            stopSeen = now;
            lastDatagram = now;  // the stop function has just sent one, to this child only
        }
        if (termSent < 0 && (firstLook || now - lastDatagram >= settings.stopRepeatMs)) {
            const bool pastBefore = pastStopPortBind(pid);
            std::vector<PortCheck::Holder> others;
            const PortCheck::Taker holder = PortCheck::takerOf(settings.stopPort, pid, &others);
            if (holder == PortCheck::Taker::Other) {
                const PortCheck::Held held{"UDP", settings.stopPort, others, true};
                NS_LOG_RAW(LOG_WARN,
                           "'%s' (pid %d) could not bind its stop port (%s): stopping it by "
                           "SIGTERM, since a stop datagram would reach that program",
                           settings.programName, pid, PortCheck::describe(held));
                P::signalProcess(process, SIGTERM);
                termSent = now;
                noStopPort = true;
                continue;
            }
            if (holder == PortCheck::Taker::Nobody && pastBefore && pastStopPortBind(pid)) {
                NS_LOG_RAW(LOG_WARN,
                           "'%s' (pid %d) holds no stop port (UDP port %d on 127.0.0.1 is free, "
                           "and it is past the step of its start that binds it): stopping it by "
                           "SIGTERM, since a stop datagram would reach nobody",
                           settings.programName, pid, settings.stopPort);
                P::signalProcess(process, SIGTERM);
                termSent = now;
                noStopPort = true;
                continue;
            }
            // At the first look the stop function has just sent it one.
            if (holder == PortCheck::Taker::Own) datagramReached = true;
            if (!firstLook) {
                if (holder == PortCheck::Taker::Own) sendDatagram();
                lastDatagram = now;
            }
        }
        if (termSent < 0 && now - stopSeen >= settings.stopGraceMs) {
            NS_LOG_RAW(LOG_WARN, "'%s' still runs %d ms after the stop: sending SIGTERM",
                       settings.programName, static_cast<int>(now - stopSeen));
            P::signalProcess(process, SIGTERM);
            termSent = now;
        } else if (termSent >= 0 && !killSent && now - termSent >= settings.killGraceMs) {
            NS_LOG_RAW(LOG_WARN, "'%s' still runs %d ms after SIGTERM: sending SIGKILL",
                       settings.programName, static_cast<int>(now - termSent));
            P::signalProcess(process, SIGKILL);
            killSent = true;
        }
    }
}

// Starts the bridge as NS_UTL::ProcessUtils::create starts a program, with its failure line, but
// with SIGTERM and SIGINT blocked from its first instruction: a stop signal that comes before
// its main could block them (a stop just after a restart) waits for its loop, which takes it as
// a stop, rather than ending it by the signal in the loader's first milliseconds.
bool startBridge(const std::string& command, P::PROCESS_INFORMATION& child, bool logFailure) {
    // The call may write into the command line, so it gets a copy of its own.
    std::vector<char> buffer(command.begin(), command.end());
    buffer.push_back('\0');
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    child = P::PROCESS_INFORMATION{};
    if (P::createProcessWithBlockedSignals(stopSignals, nullptr, buffer.data(), P::DETACHED_PROCESS,
                                           nullptr, &child))
        return true;
    const P::DWORD error = P::GetLastError();
    if (logFailure)
        NS_LOG_CTX(LOG_WARN, "UTL::ProcessUtils", "failed to start '%s': %s", command,
                   NS_CORE::systemErrorText(error));
    return false;
}

// The installation's work folder "../work" beside the program folder; empty when the program
// folder is not known (the service host says so).
std::filesystem::path workFolder() {
    std::string programFolder;
    if (!NS_CORE::Dir::getModuleDir(programFolder)) return {};
    return (std::filesystem::path(programFolder) / ".." / "work").lexically_normal();
}

// Where the SDK files are copied to: "../work/sdk" beside the program folder.
std::filesystem::path sdkFolder(const std::string& programFolder) {
    return (std::filesystem::path(programFolder) / ".." / "work" / "sdk").lexically_normal();
}

// Where the bridge writes its dumps: "../work/dumps" beside the program folder.
std::string dumpsFolder() {
    const std::filesystem::path work = workFolder();
    return work.empty() ? std::string("work/dumps") : (work / "dumps").string();
}

// Why the bridge could not write its log file "../work/logs/wrapper.txt", judged before its
// start with the rights it runs with (this supervisor's); empty when it can. Otherwise every line
// of the bridge would be lost but those of its console, while this log said nothing of it.
std::string bridgeLogProblem() {
    const std::filesystem::path work = workFolder();
    if (work.empty()) return {};
    const std::filesystem::path file = work / "logs" / "wrapper.txt";
    std::string why;
    bool missing = false;
    using NS_UTL::SafeFile;
    const SafeFile::Fd logs = SafeFile::openFolder((work / "logs").string(), false, why, &missing);
    if (logs && SafeFile::openAt(logs.get(), "wrapper.txt", O_WRONLY | O_APPEND, why, &missing))
        return {};
    if (missing) {
        // The bridge creates the file, and the folders it lies in.
        std::filesystem::path folder = logs ? file.parent_path() : file.parent_path().parent_path();
        while (folder.has_relative_path() && ::access(folder.c_str(), F_OK) != 0)
            folder = folder.parent_path();
        if (::access(folder.c_str(), W_OK | X_OK) == 0) return {};
        why = std::strerror(errno);
    }
    return "'" + file.string() + "': " + why;
}

// What asked this supervisor to stop, for the line that tells how the bridge ended.
std::string stopCause() {
    const NS_UTL::Service::StopRequest request = NS_UTL::Service::lastStopRequest();
    if (request.control == P::SERVICE_CONTROL_STOP) return "the service manager's stop";
    if (request.control == P::SERVICE_CONTROL_SHUTDOWN) return "the system's shutdown";
    switch (request.signal) {
        case 0:
            return {};
        case SIGINT:
            return "Ctrl-C";
        case NS_UTL::Service::SignalBreak:
            return "a hang-up";
        default: {
            const char* name = ::sigabbrev_np(request.signal);
            return name != nullptr ? std::string("SIG") + name
                                   : "signal " + std::to_string(request.signal);
        }
    }
}

// How the child ended: its exit code or the signal that ended it, and what that means.
BridgeEnd howItEnded(const P::PROCESS_INFORMATION& child, const Supervised& supervised) {
    BridgeEnd end;
    end.signal = P::processEndSignal(child.hProcess);
    P::DWORD code = 0;
    if (end.signal == 0 && !P::GetExitCodeProcess(child.hProcess, &code)) code = P::STILL_ACTIVE;
    end.exitCode = code;
    end.stopRequested = s_stop_requested.load();
    if (end.stopRequested) end.stopCause = stopCause();
    end.signalSent = supervised.signalSent;
    end.noStopPort = supervised.noStopPort;
    end.dumpsFolder = dumpsFolder();
    // Through the crash guard (129), or by a crash signal: the watchdog writes a dump of a hung
    // bridge and aborts it. Where the dump is not there, the bridge's own reason where its crash
    // guard could write it to its log (a full disk, say).
    if (end.crashed()) {
        const std::filesystem::path work = workFolder();
        end.lookForDump(work.empty() ? std::string() : (work / "logs").string(),
                        static_cast<int>(child.dwProcessId));
    }
    return end;
}

// The path the bridge program is started from, for telling its earlier run from another
// program; empty when the command is not the bridge in the program folder.
std::string ownBridgeProgram() {
    if (!bridgeSettings().command.empty()) return {};
    std::string folder;
    if (!NS_CORE::Dir::getModuleDir(folder)) return {};
    std::error_code ignored;
    return std::filesystem::weakly_canonical(folder + "/" + bridgeSettings().programName, ignored)
        .string();
}

// What the bridge's fixed ports are to a start: free; used only by connections (an outgoing
// connection whose local port is one of them, or one left in TIME_WAIT), which end by
// themselves; or held by another program (another installation's bridge, say), which a bridge
// could not run beside, and which the stop datagrams meant for it would stop.
struct PortVerdict {
    enum Kind { Free, Busy, Held } kind = Free;
    std::vector<PortCheck::Held> ports;
};

// Held by this installation's own earlier bridge (or by a holder that cannot be seen) the ports
// are given a moment first.
PortVerdict judgeBridgePorts() {
    const std::string own = ownBridgeProgram();
    const std::int64_t deadline = NS_CORE::monotonicMs() + kOwnBridgeWaitMs;
    PortVerdict verdict;
    for (;;) {
        verdict.ports =
            PortCheck::heldBridgePorts(bridgeSettings().peerPort, bridgeSettings().stopPort);
        if (verdict.ports.empty()) return {};
        // A holder that cannot be seen may be one that is ending (its descriptors already
        // gone, its socket not yet; or its program already let go, its descriptors not yet) as
        // well as another user's process: it is given the moment too. A holder seen to be
        // another program is refused at once.
        bool foreign = own.empty();
        bool listened = false;
        for (const PortCheck::Held& port : verdict.ports) {
            listened = listened || port.listened;
            for (const PortCheck::Holder& holder : port.holders)
                foreign = foreign || (!holder.program.empty() && holder.program != own);
        }
        if (!listened) {
            verdict.kind = PortVerdict::Busy;
            return verdict;
        }
        if (foreign || NS_CORE::monotonicMs() >= deadline) break;
        if (waitForStop(100)) return {};
    }
    verdict.kind = PortVerdict::Held;
    return verdict;
}

// The lines that name the holders (CRIT lines are also written on standard output: the
// terminal or the service's journal), and the line that says what follows.
void tellHeldPorts(const PortVerdict& verdict, const char* outcome) {
    for (const PortCheck::Held& port : verdict.ports)
        if (port.listened) NS_LOG_RAW(LOG_CRIT, "%s", PortCheck::describe(port));
    NS_LOG_RAW(LOG_CRIT,
               "the ports of '%s' are fixed (TCP %d, UDP 127.0.0.1:%d), so it cannot run beside "
               "their holder (the bridge of another installation, say): %s",
               bridgeSettings().programName, bridgeSettings().peerPort, bridgeSettings().stopPort,
               outcome);
}

// Before every start of the bridge: true once its ports are free, false when a stop came first.
// Connections on them are waited out, checked again every portRecheckMs; while another program
// holds them no bridge is started (it would run deaf), and they are checked again at each
// restart interval. Each state is told once, and again when it changes.
bool waitForFreePorts() {
    std::string told;
    for (;;) {
        if (!keepRunning()) return false;
        const PortVerdict verdict = judgeBridgePorts();
        if (!keepRunning()) return false;
        std::string now;
        for (const PortCheck::Held& port : verdict.ports)
            now +=
                (port.listened ? PortCheck::describe(port) : PortCheck::describeBusy(port)) + "\n";
        if (verdict.kind == PortVerdict::Free) {
            if (!told.empty())
                NS_LOG_RAW(LOG_INFO, "the ports of '%s' are free: starting it",
                           bridgeSettings().programName);
            return true;
        }
        if (now != told) {
            if (verdict.kind == PortVerdict::Busy) {
                for (const PortCheck::Held& port : verdict.ports)
                    NS_LOG_RAW(LOG_WARN,
                               "%s: starting '%s' once it is free (the sysctl "
                               "net.ipv4.ip_local_reserved_ports keeps outgoing connections off "
                               "it)",
                               PortCheck::describeBusy(port), bridgeSettings().programName);
            } else {
                const std::string outcome =
                    "starting no bridge while they are held, checking again every " +
                    std::to_string(bridgeSettings().restartDelayMs) + " ms";
                tellHeldPorts(verdict, outcome.c_str());
            }
            told = now;
        }
        waitForStop(verdict.kind == PortVerdict::Busy ? bridgeSettings().portRecheckMs
                                                      : bridgeSettings().restartDelayMs);
    }
}

}  // namespace

BridgeSettings& bridgeSettings() {
    static BridgeSettings s_settings;
    return s_settings;
}

void resetBridgeState() {
    std::lock_guard<std::mutex> lock(s_stop_mutex);
    s_stop_requested = false;
    s_running = false;
}

std::string getKeriInstallPath() {
    NS_UTL::RegistryKey key;
    if (!key.open(kKeriKey)) {
        NS_LOG_RAW(LOG_CRIT, "Failed opening Keri registry key");
        return {};
    }
    std::string folder;
    if (!key.getValue("InstallLocation", folder)) {
        NS_CORE::RateLimit::logR(10, LOG_CRIT,
                                 "Could not locate KERI install directory from registry");
        return {};
    }
    // The value names the folder files are copied from: only an absolute folder in one line.
    const char* refusal = nullptr;
    if (folder.find_first_not_of(" \t") == std::string::npos)
        refusal = "empty";
    else if (folder.find('\0') != std::string::npos || folder.find('\n') != std::string::npos ||
             folder.find('\r') != std::string::npos)
        refusal = "holds a NUL or a line break";
    else if (folder.front() != '/')
        refusal = "not an absolute folder";
    if (refusal != nullptr) {
        NS_LOG_RAW(LOG_WARN, "InstallLocation refused: %s", refusal);
        NS_CORE::RateLimit::logR(10, LOG_CRIT,
                                 "Could not locate KERI install directory from registry");
        return {};
    }
    return folder;
}

void CopyDependencies() {
    NS_LOG_RAW(LOG_INFO, "Copying dependencies");
    const std::string install = getKeriInstallPath();
    std::string moduleDir;
    if (!NS_CORE::Dir::getModuleDir(moduleDir)) {
        NS_LOG_RAW(LOG_WARN, "Failed getting module dir");
        return;
    }
    if (install.empty()) {
        NS_LOG_RAW(LOG_WARN, "Failed getting keri install path");
        return;
    }
    // Not into the program folder: the service can write where the copies go, and no program
    // may load a library from a folder the service can write (the bridge's RUNPATH is its own
    // folder). Nothing on Linux loads the SDK files.
    const std::filesystem::path to = sdkFolder(moduleDir);
    std::string why;
    if (!NS_UTL::SafeFile::openFolder(to.string(), true, why)) {
        NS_LOG_RAW(LOG_WARN, "Failed creating the SDK folder '%s': %s", to.string(), why);
        return;
    }
    copySdkFiles(install, to.string(), kSdkFiles);
}

int runBridge(int, char**) {
    NS_LOG_RAW(LOG_INFO, "Running");
    CopyDependencies();
    s_running = true;
    const std::string command = bridgeCommand();
    RestartLog restarts(bridgeSettings().programName);
    // Tested before every start: a stop that came during the copy or the pause ends the loop.
    std::string logProblemTold;
    while (keepRunning()) {
        if (!waitForFreePorts()) break;
        const std::string logProblem = bridgeLogProblem();
        if (logProblem != logProblemTold) {
            if (!logProblem.empty())
                NS_LOG_RAW(LOG_WARN,
                           "'%s' cannot write its log file %s: its lines reach only its standard "
                           "output and error (the journal)",
                           bridgeSettings().programName, logProblem);
            else
                NS_LOG_RAW(LOG_INFO, "'%s' can write its log file again",
                           bridgeSettings().programName);
            logProblemTold = logProblem;
        }
        P::PROCESS_INFORMATION child{};
        const std::int64_t started = NS_CORE::monotonicMs();
        std::int64_t ran = 0;
        const bool logged = restarts.logsNextStart();
        std::string ended;
        BridgeEnd end;
        if (startBridge(command, child, logged)) {
            restarts.started(static_cast<int>(child.dwProcessId));
            s_child_pid = static_cast<int>(child.dwProcessId);
            const Supervised supervised = superviseChild(
                child.hProcess, static_cast<int>(child.dwProcessId), restarts, started);
            s_child_pid = 0;
            end = howItEnded(child, supervised);
            ended = end.line(bridgeSettings().programName, static_cast<int>(child.dwProcessId));
            NS_UTL::ProcessUtils::closeHandles(child);
            ran = NS_CORE::monotonicMs() - started;
        }
        bool stopped = false;
        {
            // Under the stop's lock, which "Stop" is logged under: an end is told as a failure
            // only before that line, never after it.
            std::lock_guard<std::mutex> lock(s_stop_mutex);
            stopped = !keepRunning();
            if (!stopped) restarts.ended(ran, ended, end.level());
        }
        if (stopped) {
            if (!ended.empty()) NS_LOG_RAW(end.level(), "%s", ended);
            break;
        }
        waitForStop(bridgeSettings().restartDelayMs);
    }
    return 0;
}

void onStop() {
    {
        std::lock_guard<std::mutex> lock(s_stop_mutex);
        NS_LOG_RAW(LOG_INFO, "Stop");
        s_stop_requested = true;
        s_running = false;
    }
    s_stop_cv.notify_all();
    sendStopDatagram();
}

namespace {

void usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: %s [service-console | service-install [--user USER] | service-remove]\n"
        "       %s --help | -h | --version\n"
        "\n"
        "Keeps the bridge program (vessmar, in the same folder) running, and stops it "
        "with the service.\n"
        "\n"
        "  (no argument)     run as the service (only the service manager starts it "
        "this way)\n"
        "  service-console   run in this terminal; Ctrl-C stops it and the bridge\n"
        "  service-install   write the systemd unit %s/%s (the service runs as root)\n"
        "    --user USER     ... or as USER (a name or a numeric id), who is then given "
        "the work folder\n"
        "  service-remove    delete that unit\n"
        "  --help, -h        this text\n"
        "  --version         the version\n"
        "\n"
        "The unit folder is %s unless %s names another.\n"
        "Each run copies the SDK files, before it starts the bridge, into ../work/sdk beside the\n"
        "program folder (never into it: the service cannot write there):\n"
        "  %s, %s, %s,\n"
        "  %s, %s, %s\n"
        "from the folder named by the value \"InstallLocation\" of the key\n"
        "  [HKEY_LOCAL_MACHINE\\%s]\n"
        "in the registry file %s, unless %s names another.\n",
        kProgram, kProgram, P::unitFolder().c_str(), P::unitFileName(kServiceName).c_str(),
        P::kUnitFolderDefault, P::kUnitFolderVariable, kSdkFiles[0], kSdkFiles[1], kSdkFiles[2],
        kSdkFiles[3], kSdkFiles[4], kSdkFiles[5], kKeriKey, P::kRegistryFileDefault,
        P::kRegistryFileVariable);
}

// What the command line asks for.
struct Request {
    enum Kind { Run, Help, Version, Refused } kind = Run;
    std::string action;   // "service-install", "service-remove" or empty
    std::string account;  // --user of service-install
};

Request parseArguments(int argc, char** argv) {
    Request request;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        if (word == "--help" || word == "-h") return {Request::Help, {}, {}};
        if (word == "--version") return {Request::Version, {}, {}};
        // "jitd" is the start-up chain's own word (no crash guard, for a debugger).
        if (word == "service-console" || word == "jitd") continue;
        if (i == 1 && (word == "service-install" || word == "service-remove")) {
            request.action = word;
            continue;
        }
        if (word == "--user" && request.action == "service-install" && request.account.empty()) {
            const std::string_view account =
                i + 1 < argc && argv[i + 1] != nullptr ? argv[i + 1] : "";
            // No user name starts with a dash: that is the next option, not the name.
            if (account.empty() || account.front() == '-') {
                std::fprintf(stderr, "%s: --user needs a user name (a name or a numeric id)\n",
                             kProgram);
                request.kind = Request::Refused;
                return request;
            }
            request.account = account;
            ++i;
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", kProgram, std::string(word).c_str());
        request.kind = Request::Refused;
        return request;
    }
    return request;
}

// The log folder "../work/logs" beside the program folder, created like the bridge creates its
// own, and a log file that can be written there. Otherwise every line would be lost with a check
// report of its own; one line here names the folder instead. The work folder may be another
// account's (a service user's, now or from an earlier installation): the folder and the file are
// used only as what they should be, never through a link put in their place.
bool prepareLogFolder() {
    const std::filesystem::path work = workFolder();
    if (work.empty()) return true;
    const std::filesystem::path folder = work / "logs";
    std::string why;
    const NS_UTL::SafeFile::Fd logs = NS_UTL::SafeFile::openFolder(folder.string(), true, why);
    if (!logs) {
        std::fprintf(stderr, "%s: cannot create the log folder '%s': %s\n", kProgram,
                     folder.c_str(), why.c_str());
        return false;
    }
    const std::filesystem::path file = folder / "service.log";
    if (!NS_UTL::SafeFile::openAt(logs.get(), "service.log", O_WRONLY | O_APPEND | O_CREAT, why)) {
        std::fprintf(stderr, "%s: cannot write the log file '%s': %s\n", kProgram, file.c_str(),
                     why.c_str());
        return false;
    }
    return true;
}

// Everything under the work folder must be the service user's: what an earlier run (as root,
// say) left there, the logs and their older generations, the dumps, dumps.log, the lock file and
// the SDK copies, or the bridge cannot write its log. An installation without a user takes back
// what an earlier one gave away: root's programs then never share the folder with an account
// that could plant links or pipes in it, or write what they read. Each entry left is named.
// The bridge's proven file goes, take-back or handover alike: a process of the former account
// may hold it open for writing and write through that descriptor whatever the file's owner and
// mode become, and the file chooses whom the bridge favours; it costs the peer one proof.
// False when not all of it could be given.
bool handOverWorkFolder(const std::string& account, const std::filesystem::path& root) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!P::accountIds(account, &uid, &gid)) return false;
    Handover::Options options;
    const std::string proven = kProvenFile;
    options.removed = {
        {proven, "the peer proves itself once more at its next connection"},
        {proven + NS_UTL::SafeFile::kTemporarySuffix, "a leftover temporary of the proven file"}};
    Handover handover(uid, gid, account, options);
    const bool complete = handover.give(root, "work");
    for (const std::string& line : handover.removals()) std::printf("%s\n", line.c_str());
    for (const std::string& line : handover.lines())
        std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    return complete;
}

}  // namespace

int supervisorMain(int argc, char** argv) {
    const Request request = parseArguments(argc, argv);
    switch (request.kind) {
        case Request::Help:
            usage(stdout);
            return 0;
        case Request::Version:
            // The whole version, as the bridge shows it and as the dump names carry it.
            std::printf("%s %s\n", kProgram, NS_CORE::versionText().c_str());
            return 0;
        case Request::Refused:
            usage(stderr);
            return 2;
        case Request::Run:
            break;
    }
    if (!prepareLogFolder()) return 1;
    // A second supervisor of this installation would stop the first one's bridge with its stop
    // datagrams and share its log files: it leaves before it touches anything.
    InstanceLock instance;
    const std::filesystem::path work = workFolder();
    if (request.action.empty() && !work.empty() && !instance.acquire(work / kLockFile)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, instance.refusal().c_str());
        return 1;
    }

    const std::string unitFolder = P::unitFolder();
    const std::string unitPath = unitFolder + "/" + P::unitFileName(kServiceName);
    std::error_code ignored;
    const bool unitExisted = std::filesystem::exists(unitPath, ignored);
    const char* marker = std::getenv(P::kServiceMarkerVariable);
    const bool startedByServiceManager = marker != nullptr && *marker != '\0';

    NS_UTL::Service service("bin", kServiceName, "Tolvane Moorquell",
                            NS_CORE::Paths::path(NS_CORE::Logs), "service.log", runBridge, onStop);
    service.setServiceAccount(request.account);
    bool console = false;
    for (int i = 0; i < argc; ++i)
        console = console || (argv[i] != nullptr && std::strcmp(argv[i], "service-console") == 0);
    // In a terminal, ports that another program holds end the supervisor at once. The service
    // runs on instead, starting no bridge until they are free (a holder that goes away must not
    // leave it failed), and connections that merely use the ports are waited out in both.
    if (request.action.empty() && console) {
        const PortVerdict verdict = judgeBridgePorts();
        if (verdict.kind == PortVerdict::Held) {
            tellHeldPorts(verdict, "starting no bridge");
            return 1;
        }
    }
    int result;
    if (!request.action.empty()) {
        // The account is not a word of the host's own command line.
        std::vector<char*> words = {argv[0], const_cast<char*>(request.action.c_str()), nullptr};
        result = service.run(2, words.data());
    } else {
        result = service.run(argc, argv);
    }

    const P::UnitFileOutcome outcome = P::lastUnitFileOutcome();
    const std::string unitName = P::unitFileName(kServiceName);
    if (request.action == "service-install") {
        if (result != 0) {
            std::fprintf(stderr, "service-install failed: %s: %s\n", outcome.path.c_str(),
                         outcome.failure.c_str());
        } else if (unitExisted) {
            std::printf(
                "already installed: %s is left as it is (service-remove first to write "
                "it anew)\n",
                unitPath.c_str());
        } else {
            // Without --user the service runs as root: root takes the folder back.
            const std::string account = !request.account.empty() ? request.account
                                        : ::geteuid() == 0       ? std::string("root")
                                                                 : std::string();
            std::string folder;
            bool handedOver = true;
            if (!account.empty() && NS_CORE::Dir::getModuleDir(folder))
                handedOver =
                    handOverWorkFolder(account, std::filesystem::path(folder).parent_path());
            if (!handedOver) {
                std::fprintf(stderr,
                             "service-install: wrote %s, but the work folder '%s' is not all %s's "
                             "(the entries named above are left as they are): remove or fix "
                             "them, then service-remove and service-install again\n",
                             unitPath.c_str(),
                             (std::filesystem::path(folder).parent_path() / "work").c_str(),
                             account.c_str());
                return 1;
            }
            std::printf(
                "wrote %s\nstart it with: systemctl daemon-reload && systemctl enable "
                "--now %s\n"
                "keep other programs' outgoing connections off the bridge's ports with the "
                "sysctl.d line: net.ipv4.ip_local_reserved_ports = %d,%d\n",
                unitPath.c_str(), unitName.c_str(), bridgeSettings().peerPort,
                bridgeSettings().stopPort);
        }
    } else if (request.action == "service-remove") {
        if (result != 0) {
            std::fprintf(stderr, "service-remove failed: %s: %s\n", outcome.path.c_str(),
                         outcome.failure.c_str());
        } else {
            std::printf("removed %s\na running service goes on until: systemctl stop %s\n",
                        unitPath.c_str(), unitName.c_str());
        }
    } else if (result != 0 && !startedByServiceManager) {
        if (!console)
            std::fprintf(stderr, "%s: to run in a terminal, use: %s service-console\n", kProgram,
                         kProgram);
    }
    return result;
}
