#include "main.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include "core_assert.h"
#include "core_dir.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_ratelimit.h"
#include "core_time.h"
#include "core_udp4socket.h"
#include "core_uniquebuf.h"
#include "platform_process.h"
#include "utl_fileutils.h"
#include "utl_processutils.h"
#include "utl_registry.h"
#include "utl_service.h"
#include "warden_restartlog.h"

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

void sendStopDatagram() {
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

// Waits for the child's end. After a stop request the stop datagram is repeated (the child may
// not have bound its listener when the first one came) and a child that still does not end is
// sent SIGTERM and then SIGKILL.
void superviseChild(P::HANDLE process) {
    const BridgeSettings& settings = bridgeSettings();
    std::int64_t stopSeen = -1;
    std::int64_t lastDatagram = 0;
    std::int64_t termSent = -1;
    bool killSent = false;
    for (;;) {
        const P::DWORD waited = P::WaitForSingleObject(process, 100);
        if (waited != P::WAIT_TIMEOUT) return;
        if (!s_stop_requested.load()) continue;
        const std::int64_t now = NS_CORE::monotonicMs();
        if (stopSeen < 0) {
            stopSeen = now;
            lastDatagram = now;  // the stop function has just sent one
        }
        if (now - lastDatagram >= settings.stopRepeatMs) {
            sendStopDatagram();
            lastDatagram = now;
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
    for (const char* name : kSdkFiles) {
        const std::string from = install + "/" + name;
        const std::string to = moduleDir + "/" + name;
        if (!NS_UTL::FileUtils::copy(from, to))
            NS_LOG_CTX(LOG_WARN, "CopyDependencies", "Failed copying '%s' from '%s' to '%s'", name,
                       install, moduleDir);
    }
}

int runBridge(int, char**) {
    NS_LOG_RAW(LOG_INFO, "Running");
    CopyDependencies();
    s_running = true;
    const std::string command = bridgeCommand();
    RestartLog restarts(bridgeSettings().programName);
    // Tested before every start: a stop that came during the copy or the pause ends the loop.
    while (keepRunning()) {
        P::PROCESS_INFORMATION child{};
        const std::int64_t started = NS_CORE::monotonicMs();
        std::int64_t ran = 0;
        if (NS_UTL::ProcessUtils::create(command, child, restarts.logsNextStart())) {
            superviseChild(child.hProcess);
            NS_UTL::ProcessUtils::closeHandles(child);
            ran = NS_CORE::monotonicMs() - started;
        }
        if (!keepRunning()) break;
        restarts.ended(ran);
        waitForStop(bridgeSettings().restartDelayMs);
    }
    return 0;
}

void onStop() {
    NS_LOG_RAW(LOG_INFO, "Stop");
    {
        std::lock_guard<std::mutex> lock(s_stop_mutex);
        s_stop_requested = true;
        s_running = false;
    }
    s_stop_cv.notify_all();
    sendStopDatagram();
}

int supervisorMain(int argc, char** argv) {
    NS_UTL::Service service("bin", "vessmar_warden.exe", "Tolvane Moorquell",
                            NS_CORE::Paths::path(NS_CORE::Logs), "service.log", runBridge, onStop);
    return service.run(argc, argv);
}
