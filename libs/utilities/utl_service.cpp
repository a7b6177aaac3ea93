/*
 * Lets a program run as a service or in a console. The constructor records the object in
 * s_instance, moves the current folder to the module's folder (or to the folder above relativeDir)
 * and installs a FileLogger. run() then reads the command line and either installs the service,
 * removes it, or calls runService. signalHandler, a static function, finds the object through
 * s_instance, records the signal and calls the stop function. Signal installs a handler for the
 * lifetime of the object and restores the previous one afterwards.
 */
#include "utl_service.h"

#include <algorithm>
#include <utility>

#include "core_assert.h"
#include "core_dir.h"
#include "core_log.h"
#include "core_v2masterlogger.h"
#include "utl_filelogger.h"

namespace NS_UTL {

namespace {
constexpr std::uint32_t kLogSizeLimit = 5000000;
constexpr std::int32_t kLogKeepCount = 1;
}  // namespace

// Set in the constructor and cleared in the destructor, so signalHandler can reach the object
// without being given it.
std::atomic<Service*> Service::s_instance{nullptr};
std::atomic<int> Service::s_stop_signal{0};
std::atomic<NS_PLATFORM::DWORD> Service::s_stop_control{0};

// ---- Signal -------------------------------------------------------------------------------

Signal::Signal(int number, NS_PLATFORM::SignalHandler handler)
    : d_number(number), d_previous(NS_PLATFORM::signal(number, handler)) {
    if (d_previous == SIG_ERR)
        NS_LOG_CTX(NS_CORE::LOG_WARN, "UTL::Signal", "failed to install signal handler for %d",
                   number);
}

Signal::~Signal() {
    // When installing the handler failed, there is no previous handler to put back.
    if (d_previous == SIG_ERR) return;
    if (NS_PLATFORM::signal(d_number, d_previous) == SIG_ERR)
        NS_LOG_CTX(NS_CORE::LOG_WARN, "UTL::Signal", "failed to restore signal handler for %d",
                   d_number);
}

// ---- working directory ----------------------------------------------------------------------

bool setCurrentDirRelativeToModuleDir(const std::string& relativeDir) {
    std::string folder;
    if (!NS_CORE::Dir::getModuleDir(folder)) {
        NS_CORE::logAt(NS_CORE::LOG_WARN, "core_dir", __LINE__);
        return false;
    }
    // The relative folder must be whole folders at the end: "/opt/robin" does not end in "bin".
    const std::size_t cut = folder.size() - std::min(folder.size(), relativeDir.size());
    // For "/opt/x/bin" and "bin", cut is 7 and folder[6] is '/', so the test passes. For
    // "/opt/robin", cut is 7 but folder[6] is 'o', so it fails. An empty relativeDir always
    // matches.
    const bool endsWithIt =
        folder.size() >= relativeDir.size() &&
        folder.compare(cut, relativeDir.size(), relativeDir) == 0 &&
        (relativeDir.empty() || relativeDir.front() == '/' || (cut > 0 && folder[cut - 1] == '/'));
    if (!endsWithIt) {
        NS_LOG_CTX(NS_CORE::LOG_WARN, "CORE::Dir::setCurrentDirRelativeToModuleDir",
                   "'%s' not in '%s'", relativeDir, folder);
        return false;
    }
    // Drops relativeDir from the end but keeps its separator: "/opt/x/bin" becomes "/opt/x/".
    return NS_CORE::Dir::setCurrentDir(folder.substr(0, folder.size() - relativeDir.size()));
}

// ---- Service --------------------------------------------------------------------------------

Service::Service(const std::string& relativeDir, std::string name, std::string displayName,
                 std::string logDir, std::string logFile, RunFunction run, StopFunction stop)
    : d_name(std::move(name)),
      d_display_name(std::move(displayName)),
      d_run(std::move(run)),
      d_stop(std::move(stop)) {
    // Stored before anything else, so a signal that arrives during setup still finds the object.
    s_instance.store(this);
    if (relativeDir.empty()) {
        if (!NS_CORE::Dir::setCurrentDirToModuleDir()) CHECKF("");
    } else if (!setCurrentDirRelativeToModuleDir(relativeDir)) {
        CHECKF(relativeDir);
    }
    NS_CORE::MasterLogger::instance().setImpl(
        new FileLogger(std::move(logDir), std::move(logFile), kLogSizeLimit, kLogKeepCount));
}

Service::~Service() { s_instance.store(nullptr); }

int Service::run(int argc, char** argv) {
    if (argc <= 1) return runService(true, argc, argv);
    // A null argv[1] counts as an unknown word and falls through to the console scan.
    const std::string first = argv[1] != nullptr ? argv[1] : "";
    if (first == "service-install") {
        std::string program;
        if (!NS_CORE::Dir::getModuleFilename(program)) {
            CHECKF("");
            return 1;
        }
        if (!install(program)) {
            NS_LOG(NS_CORE::LOG_WARN, "failed to install service '%s' running '%s'", d_name,
                   program);
            return 1;
        }
        NS_LOG(NS_CORE::LOG_INFO, "installed service '%s' running '%s'", d_name, program);
        return 0;
    }
    if (first == "service-remove") {
        if (!remove()) {
            NS_LOG(NS_CORE::LOG_WARN, "failed to remove service '%s'", d_name);
            return 1;
        }
        NS_LOG(NS_CORE::LOG_INFO, "removed service '%s'", d_name);
        return 0;
    }
    bool console = false;
    // The scan includes argv[0], and "service-console" counts at any position.
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::string(argv[i]) == "service-console") console = true;
    return runService(!console, argc, argv);
}

void Service::signalHandler(int number) {
    Service* service = s_instance.load();
    if (service == nullptr) {
        CHECKF("");
        return;
    }
    NS_LOG(NS_CORE::LOG_INFO, "%d", number);
    // Both values are set before d_stop runs, so the stop path sees which signal caused it.
    s_stop_control.store(0);
    s_stop_signal.store(number);
    service->d_stop();
}

}  // namespace NS_UTL
