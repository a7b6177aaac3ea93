/*
 * Maps the service-manager calls onto systemd unit files in one folder, and runs a program as a
 * systemd service. OpenSCManagerA checks the folder. CreateServiceA writes a sandboxed unit whose
 * Environment line sets a marker variable, and OpenServiceA and DeleteService find or remove that
 * file. Each unit call records its path and failure text in a per-thread outcome for the operator.
 * StartServiceCtrlDispatcherA must be running before RegisterServiceCtrlHandlerA works: it runs
 * the service main on its own thread and delivers queued controls, posted by postServiceControl or
 * by SIGTERM and SIGINT, to the registered handler on the calling thread. SetServiceStatus keeps
 * recent statuses and passes them to systemd as notify messages.
 */
#include "platform_service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform_process.h"
#include "platform_signal.h"

namespace NS_PLATFORM {

// Both handle kinds share this type, so every call checks kind before use; folder is the unit
// folder the manager was opened on.
struct ServiceHandleData {
    enum Kind { Manager, Service } kind = Manager;
    std::string folder;
    std::string unitPath;  // services only
};

// Only the address of the one instance, s_statusHandle, matters: SetServiceStatus accepts no other
// handle.
struct ServiceStatusData {
    int unused = 0;
};

namespace {

// ---- unit files -------------------------------------------------------------------------

bool hasControlCharacter(const std::string& text) {
    // Tab, CR and LF all count, along with DEL.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A unit value with systemd's specifier character doubled.
std::string escapeSpecifiers(const std::string& text) {
    // Example: "50% load" becomes "50%% load", which systemd reads back as "50% load".
    std::string out;
    for (char c : text) {
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    return out;
}

// One word of a command or an assignment in double quotes: backslash, quote, dollar and percent
// lose their meaning.
std::string quotedWord(const std::string& text) {
    // Example: a"b$c becomes "a\"b$$c"; each quote or backslash gets a backslash before it, and
    // each dollar or percent is doubled.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        else if (c == '$' || c == '%')
            out.push_back(c);
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Example: /opt/vendor/bin/bridge gives /opt/vendor, and /bin/tool gives / because stripping
// "/bin" leaves nothing.
std::string installRoot(const std::string& program) {
    std::string folder = program.substr(0, program.rfind('/'));
    if (folder.size() >= 4 && folder.compare(folder.size() - 4, 4, "/bin") == 0)
        folder.resize(folder.size() - 4);
    return folder.empty() ? std::string("/") : folder;
}

// A folder under one of these is hidden by ProtectHome=yes; such an installation keeps them
// read-only instead, with its own folders writable.
bool underHome(const std::string& folder) {
    for (const char* top : {"/home", "/root", "/run/user"}) {
        const std::string prefix = top;
        // The prefix must be followed by a slash, so /homes is not under /home.
        if (folder == prefix || folder.rfind(prefix + "/", 0) == 0) return true;
    }
    return false;
}

// Why the unit's own sandbox hides the program folder from the service, or empty when it does
// not: PrivateTmp=yes gives the service empty /tmp and /var/tmp folders of its own.
std::string hiddenBySandbox(const std::string& program) {
    const std::string folder = program.substr(0, program.rfind('/'));
    for (const char* top : {"/tmp", "/var/tmp"}) {
        const std::string prefix = top;
        if (folder == prefix || folder.rfind(prefix + "/", 0) == 0)
            return "the service would not see this program: it lies under " + prefix +
                   ", which the unit's PrivateTmp=yes hides; install the programs elsewhere (for "
                   "example under /opt) and run service-install from there";
    }
    return {};
}

// The unit runs the quoted command from the install root, marks the process as a service through
// the marker variable, and lets it write only under the root's work folder.
std::string unitText(const std::string& serviceName, const std::string& displayName,
                     const std::vector<std::string>& command, const std::string& account) {
    std::string exec;
    for (const std::string& word : command) {
        if (!exec.empty()) exec.push_back(' ');
        exec += quotedWord(word);
    }
    const std::string root = installRoot(command.front());
    // For the root / this gives /work rather than //work.
    const std::string rootPrefix = root == "/" ? std::string() : root;
    std::string text =
        "# Written by \"service-install\" of the program below; \"service-remove\" deletes it.\n"
        "[Unit]\n"
        "Description=" +
        escapeSpecifiers(displayName) +
        "\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "ExecStart=" +
        exec + "\nWorkingDirectory=" + escapeSpecifiers(root) +
        "\n"
        "Environment=" +
        quotedWord(std::string(kServiceMarkerVariable) + "=" + serviceName) + "\n";
    // account reaches the unit unquoted; knownAccount has already limited it to name characters or
    // digits.
    if (!account.empty()) text += "User=" + account + "\n";
    text +=
        "Restart=on-failure\n"
        "# The program stops its own children; the rest of the group only at the time-out.\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=45\n"
        "# The bridge parses what the network sends: it gets the system read-only and writes only\n"
        "# its work folder (logs, dumps, the copied SDK files), from which nothing is loaded or\n"
        "# run; the program folder stays read-only, so that nothing can be planted beside the\n"
        "# programs, which load libraries from there.\n"
        "NoNewPrivileges=yes\n"
        "ProtectSystem=strict\n"
        "ReadWritePaths=" +
        quotedWord(rootPrefix + "/work") + "\n" +
        (underHome(root) ? "ProtectHome=read-only\n" : "ProtectHome=yes\n") +
        "PrivateTmp=yes\n"
        "PrivateDevices=yes\n"
        "ProtectKernelTunables=yes\n"
        "ProtectKernelModules=yes\n"
        "ProtectControlGroups=yes\n"
        "# Netlink lists the network interfaces.\n"
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
        "RestrictNamespaces=yes\n"
        "LockPersonality=yes\n"
        "MemoryDenyWriteExecute=yes\n"
        "SystemCallArchitectures=native\n"
        "# Neither program needs a capability, the clock, the kernel log, other users' processes,\n"
        "# set-user-id files, real-time scheduling, keys or devices.\n"
        "CapabilityBoundingSet=\n"
        "AmbientCapabilities=\n"
        "ProtectClock=yes\n"
        "ProtectKernelLogs=yes\n"
        "ProtectHostname=yes\n"
        "ProtectProc=invisible\n"
        "RestrictSUIDSGID=yes\n"
        "RestrictRealtime=yes\n"
        "UMask=0027\n"
        "RemoveIPC=yes\n"
        "KeyringMode=private\n"
        "DevicePolicy=closed\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return text;
}

// A user name systemd takes as it is: letters, digits, '_', '-', '.', not starting with a digit
// or '-', at most 32 characters; or a numeric id.
bool acceptableAccount(const std::string& name) {
    // All digits is taken as a numeric id; any other name must start with a letter or underscore.
    // Example: "svc-bridge" passes, and "1abc" fails on its first character.
    if (name.empty() || name.size() > 32) return false;
    bool digits = true;
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
    const char first = name.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A name or a numeric id of the user database. systemd refuses to start a unit whose numeric
// user it cannot find there, so an unknown number is refused here already.
bool knownAccount(const std::string& name) {
    // The ids are not used here, only whether the lookup finds the account.
    uid_t uid = 0;
    gid_t gid = 0;
    return acceptableAccount(name) && accountIds(name, &uid, &gid);
}

// What the last unit call of this thread did, for the program to tell its operator.
thread_local UnitFileOutcome s_outcome;

// An empty failure marks success for that path.
void noteOutcome(std::string path, std::string failure) {
    s_outcome.path = std::move(path);
    s_outcome.failure = std::move(failure);
}

std::string errnoText(int error) {
    // strerrordesc_np answers null for an unknown number, which falls back to "error N".
    const char* text = ::strerrordesc_np(error);
    return text != nullptr ? text : "error " + std::to_string(error);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried; a partial write continues from where it stopped.
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// ---- dispatcher -------------------------------------------------------------------------

struct Dispatcher {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DWORD> controls;
    LPHANDLER_FUNCTION handler = nullptr;
    bool mainDone = false;
};

// Lock order is s_dispatcherMutex first, then the dispatcher's own mutex, as in
// RegisterServiceCtrlHandlerA and postServiceControl.
std::mutex s_dispatcherMutex;  // guards s_dispatcher itself
// Set only while the dispatcher runs; postServiceControl returns false and
// RegisterServiceCtrlHandlerA fails while it is null.
Dispatcher* s_dispatcher = nullptr;
ServiceStatusData s_statusHandle;

std::mutex s_statusMutex;
// At most the 64 most recent statuses are kept.
std::deque<SERVICE_STATUS> s_statuses;
std::string s_notifySocket;  // taken from the environment when the dispatcher starts

// SIGTERM and SIGINT each become a STOP control in the queue.
void onStopSignal(int) { postServiceControl(SERVICE_CONTROL_STOP); }

void notifySystemd(const std::string& socketPath, const std::string& message) {
    // Only a filesystem path or an abstract name marked by '@' is used; anything else sends
    // nothing.
    if (socketPath.empty() || (socketPath[0] != '/' && socketPath[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) return;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    // The length below leaves out any terminator, which an abstract name must not include.
    if (socketPath[0] == '@') address.sun_path[0] = '\0';  // an abstract socket name
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // systemd hears nothing when this fails; the service runs on all the same.
    [[maybe_unused]] const ssize_t n =
        ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
}

// States other than the four below give an empty text.
std::string notifyMessage(const SERVICE_STATUS& status) {
    switch (status.dwCurrentState) {
        case SERVICE_START_PENDING:
            return "STATUS=Starting";
        case SERVICE_RUNNING:
            return "READY=1\nSTATUS=Running";
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\nSTATUS=Stopping";
        case SERVICE_STOPPED:
            return "STOPPING=1\nSTATUS=Stopped with exit code " +
                   std::to_string(status.dwServiceSpecificExitCode);
        default:
            return {};
    }
}

}  // namespace

UnitFileOutcome lastUnitFileOutcome() { return s_outcome; }

// An empty variable counts as unset.
std::string unitFolder() {
    const char* folder = std::getenv(kUnitFolderVariable);
    return folder != nullptr && *folder != '\0' ? std::string(folder)
                                                : std::string(kUnitFolderDefault);
}

// Example: "Bridge.exe" becomes "Bridge.service". The allowed characters exclude '/', so the file
// name cannot leave the unit folder; an empty name or one over 200 characters answers empty.
std::string unitFileName(const std::string& serviceName) {
    std::string name = serviceName;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    if (name.empty() || name.size() > 200) return {};
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':';
        if (!ok) return {};
    }
    return name + ".service";
}

// Only the local default database is accepted; the folder must already exist, and a missing folder
// answers ERROR_PATH_NOT_FOUND.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD) {
    if (machineName != nullptr || databaseName != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string folder = unitFolder();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int error = errno;
        noteOutcome(folder, errnoText(error));
        SetLastError(systemCodeFromErrno(error) == ERROR_FILE_NOT_FOUND
                         ? ERROR_PATH_NOT_FOUND
                         : systemCodeFromErrno(error));
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        noteOutcome(folder, errnoText(ENOTDIR));
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    return new ServiceHandleData{ServiceHandleData::Manager, folder, {}};
}

// Checks run in order: handle, unsupported settings, unit name, account, command text, sandbox
// visibility; each failure records an outcome and a system code before any file is touched.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD,
                         DWORD, DWORD, DWORD, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* password) {
    if (manager == nullptr || manager->kind != ServiceHandleData::Manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (serviceName == nullptr || binaryPathName == nullptr || loadOrderGroup != nullptr ||
        tagId != nullptr || dependencies != nullptr || password != nullptr) {
        noteOutcome(manager->folder, "a setting this service manager does not take");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string unit = unitFileName(serviceName);
    if (unit.empty()) {
        noteOutcome(manager->folder, "the service name cannot name a unit");
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string path = manager->folder + "/" + unit;
    const std::string account = serviceStartName != nullptr ? serviceStartName : "";
    // With no start name the unit gets no User= line.
    if (serviceStartName != nullptr && !knownAccount(account)) {
        noteOutcome(path, "no such user '" + account + "'");
        SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
        return nullptr;
    }
    // The display name falls back to the service name.
    const std::string display = displayName != nullptr ? displayName : serviceName;
    const std::vector<std::string> command = splitCommandLine(binaryPathName);
    // A line break would end the unit line early, and a final backslash would join the next one:
    // either would let the text write unit settings of its own.
    bool acceptable = !command.empty() && command.front().size() > 1 &&
                      command.front().front() == '/' && !hasControlCharacter(display) &&
                      !hasControlCharacter(binaryPathName) &&
                      (display.empty() || display.back() != '\\');
    if (!acceptable) {
        noteOutcome(path, "the program path or the display name cannot be written into a unit");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string hidden = hiddenBySandbox(command.front());
    if (!hidden.empty()) {
        // This outcome names the program, not the unit file, since the program's location is what
        // must change.
        noteOutcome(command.front(), hidden);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // O_EXCL refuses an existing unit instead of overwriting it; EEXIST is reported as
    // ERROR_SERVICE_EXISTS with no failure text.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        noteOutcome(path, error == EEXIST ? std::string() : errnoText(error));
        SetLastError(error == EEXIST ? ERROR_SERVICE_EXISTS : systemCodeFromErrno(error));
        return nullptr;
    }
    const bool written = writeAll(fd, unitText(serviceName, display, command, account));
    // errno is saved before close, which may change it; if only close fails, close's errno is
    // used.
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        const int error = written ? errno : writeErrno;
        ::unlink(path.c_str());
        noteOutcome(path, errnoText(error));
        SetLastError(systemCodeFromErrno(error));
        return nullptr;
    }
    noteOutcome(path, {});
    return new ServiceHandleData{ServiceHandleData::Service, manager->folder, path};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD) {
    if (manager == nullptr || manager->kind != ServiceHandleData::Manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const std::string unit = unitFileName(serviceName != nullptr ? serviceName : "");
    if (unit.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string path = manager->folder + "/" + unit;
    struct stat st {};
    // lstat does not follow links, so a linked unit counts as present; any other file type, or any
    // lstat failure, answers ERROR_SERVICE_DOES_NOT_EXIST.
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        noteOutcome(path, errnoText(ENOENT));
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return new ServiceHandleData{ServiceHandleData::Service, manager->folder, path};
}

BOOL DeleteService(SC_HANDLE service) {
    if (service == nullptr || service->kind != ServiceHandleData::Service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Only the unit file is removed; the handle stays valid until CloseServiceHandle.
    if (::unlink(service->unitPath.c_str()) != 0) {
        const int error = errno;
        noteOutcome(service->unitPath, errnoText(error));
        SetLastError(error == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : systemCodeFromErrno(error));
        return 0;
    }
    noteOutcome(service->unitPath, {});
    return 1;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Frees either kind of handle.
    delete handle;
    return 1;
}

// Only the first table entry is used. The call blocks until the service main returns, delivering
// controls on this thread meanwhile.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr ||
        table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* marker = std::getenv(kServiceMarkerVariable);
    // The marker comes from the unit's Environment= line; without it the program is not running as
    // a service.
    if (marker == nullptr || *marker == '\0') {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return 0;
    }
    Dispatcher dispatcher;
    {
        std::lock_guard<std::mutex> lock(s_dispatcherMutex);
        // One dispatcher per process at a time.
        if (s_dispatcher != nullptr) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return 0;
        }
        s_dispatcher = &dispatcher;
    }
    {
        // Taken once, and kept from the children: they are no service and tell systemd nothing.
        std::lock_guard<std::mutex> lock(s_statusMutex);
        const char* socketPath = std::getenv("NOTIFY_SOCKET");
        s_notifySocket = socketPath != nullptr ? socketPath : "";
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv(kServiceMarkerVariable);

    const SignalHandler previousTerm = NS_PLATFORM::signal(SIGTERM, onStopSignal);
    const SignalHandler previousInt = NS_PLATFORM::signal(SIGINT, onStopSignal);

    // Copied so argv can point at writable characters; the thread is joined before this copy goes
    // away.
    std::string name = table[0].lpServiceName;
    const LPSERVICE_MAIN_FUNCTIONA serviceMain = table[0].lpServiceProc;
    std::thread mainThread([&dispatcher, &name, serviceMain] {
        std::vector<char*> argv{name.data(), nullptr};
        serviceMain(1, argv.data());
        std::lock_guard<std::mutex> lock(dispatcher.mutex);
        dispatcher.mainDone = true;
        dispatcher.cv.notify_all();
    });

    for (;;) {
        std::unique_lock<std::mutex> lock(dispatcher.mutex);
        // Controls queued before a handler is registered wait here until
        // RegisterServiceCtrlHandlerA wakes the loop.
        dispatcher.cv.wait(lock, [&dispatcher] {
            return dispatcher.mainDone ||
                   (dispatcher.handler != nullptr && !dispatcher.controls.empty());
        });
        // Once the main is done, any controls still queued are not delivered.
        if (dispatcher.mainDone) break;
        const DWORD control = dispatcher.controls.front();
        dispatcher.controls.pop_front();
        const LPHANDLER_FUNCTION handler = dispatcher.handler;
        // The handler runs unlocked, so it can post controls or report status without deadlock.
        lock.unlock();
        handler(control);
    }
    mainThread.join();

    // A previous handler is restored only if installing ours returned one.
    if (previousInt != SIG_ERR) NS_PLATFORM::signal(SIGINT, previousInt);
    if (previousTerm != SIG_ERR) NS_PLATFORM::signal(SIGTERM, previousTerm);
    std::lock_guard<std::mutex> lock(s_dispatcherMutex);
    s_dispatcher = nullptr;
    return 1;
}

// Fails unless a dispatcher is running; a second call replaces the handler, and the wake-up lets
// controls that were waiting be delivered.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char*, LPHANDLER_FUNCTION handler) {
    std::lock_guard<std::mutex> lock(s_dispatcherMutex);
    if (s_dispatcher == nullptr) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> inner(s_dispatcher->mutex);
    s_dispatcher->handler = handler;
    s_dispatcher->cv.notify_all();
    return &s_statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
    // Only the handle RegisterServiceCtrlHandlerA hands out is accepted.
    if (handle != &s_statusHandle || status == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_statusMutex);
    s_statuses.push_back(*status);
    if (s_statuses.size() > 64) s_statuses.pop_front();
    // Sent under the status lock, so notifications go out in the order statuses were recorded.
    notifySystemd(s_notifySocket, notifyMessage(*status));
    return 1;
}

// Returns false when no dispatcher runs; the control is then dropped.
bool postServiceControl(DWORD control) {
    std::lock_guard<std::mutex> lock(s_dispatcherMutex);
    if (s_dispatcher == nullptr) return false;
    std::lock_guard<std::mutex> inner(s_dispatcher->mutex);
    s_dispatcher->controls.push_back(control);
    s_dispatcher->cv.notify_all();
    return true;
}

std::vector<SERVICE_STATUS> reportedServiceStatuses() {
    std::lock_guard<std::mutex> lock(s_statusMutex);
    return {s_statuses.begin(), s_statuses.end()};
}

void clearReportedServiceStatuses() {
    std::lock_guard<std::mutex> lock(s_statusMutex);
    s_statuses.clear();
}

// An all-digit account is looked up as a user id and anything else as a name; an empty account
// fails. The outputs are set only on success.
bool accountIds(const std::string& account, uid_t* uid, gid_t* gid) {
    const passwd* user = nullptr;
    if (!account.empty() &&
        std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        errno = 0;
        char* end = nullptr;
        const unsigned long id = std::strtoul(account.c_str(), &end, 10);
        // An id that overflows strtoul or equals 0xFFFFFFFF is not looked up.
        if (errno == 0 && id < 0xFFFFFFFFul) user = ::getpwuid(static_cast<uid_t>(id));
    } else if (!account.empty()) {
        user = ::getpwnam(account.c_str());
    }
    if (user == nullptr) return false;
    *uid = user->pw_uid;
    *gid = user->pw_gid;
    return true;
}

}  // namespace NS_PLATFORM
