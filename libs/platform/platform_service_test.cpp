/*
 * Tests the systemd-backed service calls from two sides: the registration calls that write, check
 * and remove unit files, and the dispatcher that runs a service main function and hands it control
 * codes. The TempFolder fixture points the unit folder variable at a fresh folder under /tmp, so
 * every unit a test writes lands there, and tear-down removes that folder. Unit-file tests open a
 * manager, call CreateServiceA and then check the written text, the error and lastUnitFileOutcome.
 * Dispatcher tests share one ServiceRun through the global s_run, which serviceMain and handler
 * both read, so each test sets s_run before StartServiceCtrlDispatcherA and clears it after that
 * call returns.
 */
#include "platform_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform_process.h"

namespace P = NS_PLATFORM;
namespace fs = std::filesystem;

namespace {

// Copies the whole file byte for byte through the stream buffer, so tests can compare the exact
// unit text, including its line breaks.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own unit folder. Tests that set the marker or NOTIFY_SOCKET rely on TearDown
// to unset them, so later tests in the same process start clean.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so after the call pattern holds the
        // name of the folder it created.
        char pattern[] = "/tmp/platform_service_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
        ::setenv(P::kUnitFolderVariable, d_dir.c_str(), 1);
    }
    // Unsets all three variables because tests set them and the code under test reads them from
    // the process environment. remove_all also deletes any unit a failed test left behind.
    void TearDown() override {
        ::unsetenv(P::kUnitFolderVariable);
        ::unsetenv(P::kServiceMarkerVariable);
        ::unsetenv("NOTIFY_SOCKET");
        fs::remove_all(d_dir);
    }
    // Registers with no account, group, dependencies or password. It returns null when the manager
    // cannot be opened, so a caller's null check fails the same way it would for a refused
    // registration.
    P::SC_HANDLE create(const char* name, const char* display, const char* command) {
        P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager, nullptr);
        if (manager == nullptr) return nullptr;
        P::SC_HANDLE service = P::CreateServiceA(
            manager, name, display, P::SERVICE_ALL_ACCESS, P::SERVICE_WIN32_OWN_PROCESS,
            P::SERVICE_AUTO_START, P::SERVICE_ERROR_NORMAL, command, nullptr, nullptr, nullptr,
            nullptr, nullptr);
        // The error is read straight after CreateServiceA and before the manager is closed, so
        // d_error belongs to the registration call.
        d_error = P::GetLastError();
        P::CloseServiceHandle(manager);
        return service;
    }

    fs::path d_dir;
    // The error of the last create() call, which tests compare against the expected refusal.
    P::DWORD d_error = 0;
};

using UnitFiles = TempFolder;

// The service name keeps its ".exe" in the marker variable but loses it in the unit file name. For
// the program "/opt/tolvane app/bin/vessmar_warden", its folder less the last "bin" gives the
// WorkingDirectory "/opt/tolvane app". That root plus "/work" gives the one ReadWritePaths entry.
TEST_F(UnitFiles, InstallWritesANotifyUnitAndKeepsAnExistingOne) {
    P::SC_HANDLE service = create("vessmar_warden.exe", "Tolvane Moorquell",
                                  "\"/opt/tolvane app/bin/vessmar_warden\"");
    ASSERT_NE(service, nullptr);
    P::CloseServiceHandle(service);
    const fs::path unit = d_dir / "vessmar_warden.service";
    // The expected text includes every sandbox line, so any change to the unit template must be
    // made here as well.
    EXPECT_EQ(readFile(unit),
              "# Written by \"service-install\" of the program below; \"service-remove\" deletes "
              "it.\n"
              "[Unit]\n"
              "Description=Tolvane Moorquell\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/tolvane app/bin/vessmar_warden\"\n"
              "WorkingDirectory=/opt/tolvane app\n"
              "Environment=\"VESSMAR_SERVICE=vessmar_warden.exe\"\n"
              "Restart=on-failure\n"
              "# The program stops its own children; the rest of the group only at the "
              "time-out.\n"
              "KillMode=mixed\n"
              "TimeoutStopSec=45\n"
              "# The bridge parses what the network sends: it gets the system read-only and "
              "writes only\n"
              "# its work folder (logs, dumps, the copied SDK files), from which nothing is "
              "loaded or\n"
              "# run; the program folder stays read-only, so that nothing can be planted beside "
              "the\n"
              "# programs, which load libraries from there.\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=strict\n"
              "ReadWritePaths=\"/opt/tolvane app/work\"\n"
              "ProtectHome=yes\n"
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
              "# Neither program needs a capability, the clock, the kernel log, other users' "
              "processes,\n"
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
              "WantedBy=multi-user.target\n");
    EXPECT_EQ(P::lastUnitFileOutcome().path, unit.string());
    EXPECT_EQ(P::lastUnitFileOutcome().failure, "");
    // The unit file must be mode 0644: owner read and write, and read only for group and others.
    EXPECT_EQ(fs::status(unit).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    // A second registration under the same name, with a different display name and program, must
    // leave the file byte for byte as it was. It still reports the unit's path with an empty
    // failure text.
    const std::string before = readFile(unit);
    EXPECT_EQ(create("vessmar_warden.exe", "Other", "\"/elsewhere/vessmar_warden\""), nullptr);
    EXPECT_EQ(d_error, P::ERROR_SERVICE_EXISTS);
    EXPECT_EQ(readFile(unit), before);
    EXPECT_EQ(P::lastUnitFileOutcome().path, unit.string());
    EXPECT_EQ(P::lastUnitFileOutcome().failure, "");
}

// Checks two things: the account becomes User= exactly as given, and the installation root decides
// the ProtectHome setting and the writable folder.
TEST_F(UnitFiles, AccountAndInstallRootShapeTheSandbox) {
    struct Case {
        const char* command;
        const char* account;  // null: none
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Worked roots: "/home/op/v/bin/prog" gives "/home/op/v", so work is "/home/op/v/work" and the
    // homes become read-only. "/homeless/..." is not a home folder, so ProtectHome stays yes.
    // "/bin/prog" gives the root "/" and the work folder "/work".
    const std::vector<Case> cases = {
        {"/opt/v/bin/prog", "nobody", {"User=nobody\n", "ProtectHome=yes\n"}, {}},
        {"/opt/v/bin/prog", "65534", {"User=65534\n"}, {}},
        {"/opt/v/bin/prog", nullptr, {"ProtectHome=yes\n"}, {"User="}},
        // Under a home folder the program must stay visible: the homes are read-only instead.
        {"/home/op/v/bin/prog",
         nullptr,
         {"ProtectHome=read-only\n", "ReadWritePaths=\"/home/op/v/work\"\n"},
         {"ProtectHome=yes"}},
        {"/root/v/bin/prog", nullptr, {"ProtectHome=read-only\n"}, {}},
        {"/homeless/bin/prog", nullptr, {"ProtectHome=yes\n"}, {}},
        // A program directly in /bin: its root is "/".
        {"/bin/prog", nullptr, {"ReadWritePaths=\"/work\"\n"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        P::SC_HANDLE service = P::CreateServiceA(
            manager, "svc", "Svc", P::SERVICE_ALL_ACCESS, P::SERVICE_WIN32_OWN_PROCESS,
            P::SERVICE_AUTO_START, P::SERVICE_ERROR_NORMAL, c.command, nullptr, nullptr, nullptr,
            c.account, nullptr);
        // On failure, the outcome's failure text explains why the unit was refused.
        ASSERT_NE(service, nullptr) << P::lastUnitFileOutcome().failure;
        P::CloseServiceHandle(service);
        P::CloseServiceHandle(manager);
        const std::string text = readFile(d_dir / "svc.service");
        for (const std::string& line : c.present)
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
        for (const std::string& line : c.absent)
            EXPECT_EQ(text.find(line), std::string::npos) << line << text;
        // Removing the unit lets the next case register "svc" again instead of getting
        // ERROR_SERVICE_EXISTS.
        fs::remove(d_dir / "svc.service");
    }

    // An account that is no user (by name or by number: systemd would not start the unit), or
    // that would write more than a name into the unit.
    std::string unknownId = "4321";
    // Counts upward from 4321 until getpwuid knows no such user id, so the numeric case is an id
    // the user database lacks on this machine.
    while (::getpwuid(static_cast<uid_t>(std::stoul(unknownId))) != nullptr)
        unknownId = std::to_string(std::stoul(unknownId) + 1);
    // Covers an unknown name, an unknown id, a name carrying a line break and a second directive,
    // an empty name and a name with a leading dash. Each must be refused with the same error and
    // failure text, and no unit may be left behind.
    for (const std::string& account : std::vector<std::string>{
             "no_such_user_here", unknownId, "root\nExecStartPre=/bin/true", "", "-x"}) {
        SCOPED_TRACE(account);
        P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(P::CreateServiceA(manager, "svc", "Svc", P::SERVICE_ALL_ACCESS,
                                    P::SERVICE_WIN32_OWN_PROCESS, P::SERVICE_AUTO_START,
                                    P::SERVICE_ERROR_NORMAL, "/opt/v/bin/prog", nullptr, nullptr,
                                    nullptr, account.c_str(), nullptr),
                  nullptr);
        EXPECT_EQ(P::GetLastError(), P::ERROR_INVALID_SERVICE_ACCOUNT);
        EXPECT_EQ(P::lastUnitFileOutcome().failure, "no such user '" + account + "'");
        P::CloseServiceHandle(manager);
        EXPECT_FALSE(fs::exists(d_dir / "svc.service"));
    }
}

// Only whole path components count. "/tmpfiles" and "/var/tmpx" are accepted, and so is a "tmp"
// folder deeper in the path, as in "/opt/v/tmp".
TEST_F(UnitFiles, ProgramHiddenByThePrivateTmpIsRefused) {
    struct Case {
        const char* command;
        const char* hiddenUnder;  // null: accepted
    };
    const std::vector<Case> cases = {
        {"/tmp/v/bin/prog", "/tmp"},
        {"\"/tmp/my app/bin/prog\" -x", "/tmp"},
        {"/tmp/prog", "/tmp"},
        {"/var/tmp/v/bin/prog", "/var/tmp"},
        {"/tmpfiles/v/bin/prog", nullptr},
        {"/var/tmpx/bin/prog", nullptr},
        {"/opt/v/tmp/bin/prog", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        P::SC_HANDLE service = create("svc", "Svc", c.command);
        // The outcome must name the program itself, the first word of the command with its quotes
        // removed; for "\"/tmp/my app/bin/prog\" -x" that is "/tmp/my app/bin/prog".
        const std::string program = P::splitCommandLine(c.command).front();
        if (c.hiddenUnder == nullptr) {
            ASSERT_NE(service, nullptr) << P::lastUnitFileOutcome().failure;
            P::CloseServiceHandle(service);
            // An accepted case removes its unit so the next case can register "svc" again.
            fs::remove(d_dir / "svc.service");
            continue;
        }
        EXPECT_EQ(service, nullptr);
        EXPECT_EQ(d_error, P::ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(P::lastUnitFileOutcome().path, program);
        EXPECT_EQ(P::lastUnitFileOutcome().failure,
                  "the service would not see this program: it lies under " +
                      std::string(c.hiddenUnder) +
                      ", which the unit's PrivateTmp=yes hides; install the programs elsewhere "
                      "(for example under /opt) and run service-install from there");
        EXPECT_FALSE(fs::exists(d_dir / "svc.service"));
    }
}

// An installation where the unit's private /tmp does not hide it: beside the test.
struct InstallationBesideTheTest {
    // Stays empty when no installation could be made; tests then skip.
    fs::path root;
    // The root is placed in the current folder because the code refuses programs under /tmp or
    // /var/tmp. For the same reason, nothing is made when the current folder lies there.
    InstallationBesideTheTest() {
        const fs::path cwd = fs::current_path();
        if (cwd.string().rfind("/tmp/", 0) == 0 || cwd.string().rfind("/var/tmp/", 0) == 0) return;
        std::string pattern = (cwd / "platform_service_root_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        root = pattern;
        // Both folders are created because the unit writes to work and reads bin, and both must
        // exist when the unit starts.
        fs::create_directories(root / "bin");
        fs::create_directories(root / "work");
    }
    // Deletes the whole installation, including any programs and libraries a test put in bin.
    ~InstallationBesideTheTest() {
        if (!root.empty()) fs::remove_all(root);
    }
};

// Nothing can be planted beside the programs, which load their libraries from their own folder:
// the unit makes only the work folder writable, whatever lies in the program folder.
TEST_F(UnitFiles, ProgramFolderIsNotWritable) {
    // Puts a program, a shared library and files with other names into bin. The unit must still
    // list exactly one writable path: the installation's work folder.
    InstallationBesideTheTest installation;
    if (installation.root.empty())
        GTEST_SKIP() << "the test runs under /tmp, which a unit cannot run programs from";
    const fs::path bin = installation.root / "bin";
    for (const char* name : {"prog", "libshared.so", "Sdk.dll", "Sdk.dll.copy-part"})
        std::ofstream(bin / name) << name;
    // owner_all makes prog executable by its owner.
    fs::permissions(bin / "prog", fs::perms::owner_all);
    P::SC_HANDLE service = create("svc", "Svc", ("\"" + (bin / "prog").string() + "\" -x").c_str());
    ASSERT_NE(service, nullptr) << P::lastUnitFileOutcome().failure;
    P::CloseServiceHandle(service);
    const std::string text = readFile(d_dir / "svc.service");
    std::vector<std::string> writable;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ReadWritePaths=", 0) == 0) writable.push_back(line);
    // Collecting every ReadWritePaths line, not just finding one, catches a second writable entry
    // that might cover bin.
    EXPECT_EQ(writable, std::vector<std::string>{"ReadWritePaths=\"" + installation.root.string() +
                                                 "/work\""})
        << text;
    EXPECT_NE(text.find("\nProtectSystem=strict\n"), std::string::npos) << text;
}

// systemd's own check of the unit, where the tool is installed: the unit must load cleanly with
// every sandbox setting known to it, and its sandbox must rate at most 3.5 on systemd's exposure
// scale (0 to 10; "OK" up to 4.9).
TEST_F(UnitFiles, SystemdAcceptsTheUnitAndRatesItsSandboxLow) {
    // Skipped where systemd's analysis tool is not installed.
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    InstallationBesideTheTest installation;
    if (installation.root.empty())
        GTEST_SKIP() << "the test runs under /tmp, which a unit cannot run programs from";
    const fs::path root = installation.root;
    fs::copy_file("/bin/true", root / "bin" / "prog");
    fs::copy_file("/bin/true", root / "bin" / "other");
    // The units go into their own subfolder of the test folder, and the unit folder variable is
    // pointed there. The tool's report file, verify.txt, is written to the test folder itself.
    fs::create_directories(d_dir / "units");
    ::setenv(P::kUnitFolderVariable, (d_dir / "units").c_str(), 1);
    // As root, and as a system user ("nobody" would draw systemd's warning about that user).
    for (const char* account : {static_cast<const char*>(nullptr), "daemon"}) {
        SCOPED_TRACE(account != nullptr ? account : "root");
        P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        P::SC_HANDLE service = P::CreateServiceA(
            manager, "svc", "Svc", P::SERVICE_ALL_ACCESS, P::SERVICE_WIN32_OWN_PROCESS,
            P::SERVICE_AUTO_START, P::SERVICE_ERROR_NORMAL, (root / "bin" / "prog").c_str(),
            nullptr, nullptr, nullptr, account, nullptr);
        ASSERT_NE(service, nullptr) << P::lastUnitFileOutcome().failure;
        P::CloseServiceHandle(service);
        P::CloseServiceHandle(manager);
        const fs::path unit = d_dir / "units" / "svc.service";
        const fs::path output = d_dir / "verify.txt";
        // The shell sends both output streams to the report file. The test needs a zero exit
        // status, and the following check needs an empty report, since warnings leave the status
        // at zero.
        const std::string command = "/usr/bin/systemd-analyze verify --man=no '" + unit.string() +
                                    "' >'" + output.string() + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << readFile(output);
        // Warnings do not fail the tool: a setting it does not know is one of them.
        EXPECT_EQ(readFile(output), "");

        const std::string security =
            "/usr/bin/systemd-analyze security --offline=yes --no-pager '" + unit.string() +
            "' >'" + output.string() + "' 2>&1";
        // The status is only printed on failure; the test reads the overall score from the report
        // text.
        const int status = std::system(security.c_str());
        const std::string report = readFile(output);
        const std::string marker = "Overall exposure level for svc.service: ";
        const std::size_t at = report.find(marker);
        ASSERT_NE(at, std::string::npos) << "status " << status << "\n" << report;
        // strtod reads the number right after the marker and stops at the first character that is
        // not part of it, e.g. "2.1 OK" gives 2.1. It gives 0 when no number follows, which the
        // greater-than-zero check catches.
        const double exposure = std::strtod(report.c_str() + at + marker.size(), nullptr);
        EXPECT_GT(exposure, 0.0) << report;
        EXPECT_LE(exposure, 3.5) << report;
        // Removing the unit lets the next account register "svc" again.
        fs::remove(unit);
    }
}

TEST_F(UnitFiles, SpecialCharactersAreEscapedAndLineBreaksRefused) {
    // Shows the escaping rules. In Description, "%" is doubled and quotes stay as written. In
    // ExecStart, "$", "%" and the backslash are doubled, and each argument is quoted, as "-x" is.
    // In WorkingDirectory, only "%" is doubled.
    P::SC_HANDLE service = create("odd", "100% \"odd\"", "\"/srv/a$b%c\\d/prog\" -x");
    ASSERT_NE(service, nullptr);
    P::CloseServiceHandle(service);
    const std::string text = readFile(d_dir / "odd.service");
    EXPECT_NE(text.find("Description=100%% \"odd\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"/srv/a$$b%%c\\\\d/prog\" \"-x\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("WorkingDirectory=/srv/a$b%%c\\d\n"), std::string::npos) << text;

    struct Case {
        const char* name;
        const char* display;
        const char* command;
        P::DWORD error;
    };
    // A line break in the display name or the command, a display name ending in a backslash, and a
    // relative program each give error 87. A name with a path part or an empty name gives
    // ERROR_INVALID_NAME.
    const std::vector<Case> refused = {
        {"evil", "x\n[Service]\nExecStartPre=/bin/rm -rf /", "/usr/bin/prog", 87},
        {"evil", "ends in a backslash\\", "/usr/bin/prog", 87},
        {"evil", "x", "\"/usr/bin/prog\nExecStartPre=/bin/true\"", 87},
        {"evil", "x", "relative/prog", 87},
        {"../evil", "x", "/usr/bin/prog", P::ERROR_INVALID_NAME},
        {"", "x", "/usr/bin/prog", P::ERROR_INVALID_NAME},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(create(c.name, c.display, c.command), nullptr) << c.display;
        EXPECT_EQ(d_error, c.error) << c.display;
    }
    // None of the refused calls may leave even part of a unit.
    EXPECT_FALSE(fs::exists(d_dir / "evil.service"));
}

TEST_F(UnitFiles, RemoveDeletesTheUnitAndAMissingOneIsReported) {
    // The ".exe" name maps to "svc.service", as the registration call names it.
    P::CloseServiceHandle(create("svc.exe", "Svc", "/usr/bin/prog"));
    ASSERT_TRUE(fs::exists(d_dir / "svc.service"));
    P::SC_HANDLE manager = P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    P::SC_HANDLE service = P::OpenServiceA(manager, "svc.exe", 0xF003F);
    ASSERT_NE(service, nullptr);
    // DeleteService removes the file; a second call on the same handle fails, since the file is
    // gone.
    EXPECT_TRUE(P::DeleteService(service));
    EXPECT_FALSE(fs::exists(d_dir / "svc.service"));
    EXPECT_FALSE(P::DeleteService(service));
    EXPECT_EQ(P::GetLastError(), P::ERROR_SERVICE_DOES_NOT_EXIST);
    P::CloseServiceHandle(service);
    // Opening a service whose unit is missing fails. The outcome names the unit file and gives the
    // system's text for the missing file.
    EXPECT_EQ(P::OpenServiceA(manager, "svc.exe", 0xF003F), nullptr);
    EXPECT_EQ(P::GetLastError(), P::ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(P::lastUnitFileOutcome().path, (d_dir / "svc.service").string());
    EXPECT_EQ(P::lastUnitFileOutcome().failure, "No such file or directory");
    P::CloseServiceHandle(manager);
}

TEST_F(UnitFiles, ManagerNeedsAnExistingFolder) {
    ::setenv(P::kUnitFolderVariable, (d_dir / "missing").c_str(), 1);
    EXPECT_EQ(P::OpenSCManagerA(nullptr, nullptr, P::SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(P::GetLastError(), P::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(P::lastUnitFileOutcome().path, (d_dir / "missing").string());
    EXPECT_EQ(P::lastUnitFileOutcome().failure, "No such file or directory");
    ::unsetenv(P::kUnitFolderVariable);
    // With the variable unset, the folder falls back to the default.
    EXPECT_EQ(P::unitFolder(), "/etc/systemd/system");
}

// ---- dispatcher -----------------------------------------------------------------------

struct ServiceRun {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
    std::vector<P::DWORD> controls;
    std::thread::id handlerThread;
    std::thread::id mainThread;
    P::SERVICE_STATUS_HANDLE handle = nullptr;
    P::SERVICE_STATUS status{};
    // True: serviceMain stops itself with SIGTERM. False: it posts an interrogate before
    // registering and then a stop control.
    bool sendTerm = false;
};
// Set by each dispatcher test around its run; handler and serviceMain read it without checking for
// null.
ServiceRun* s_run = nullptr;

// Records each control and the thread it arrived on. A stop reports STOP_PENDING, sets stopped and
// wakes serviceMain, which then reports STOPPED.
void handler(P::DWORD control) {
    std::lock_guard<std::mutex> lock(s_run->mutex);
    s_run->controls.push_back(control);
    s_run->handlerThread = std::this_thread::get_id();
    if (control == P::SERVICE_CONTROL_STOP) {
        s_run->status.dwCurrentState = P::SERVICE_STOP_PENDING;
        P::SetServiceStatus(s_run->handle, &s_run->status);
        s_run->stopped = true;
        s_run->cv.notify_all();
    }
}

// Runs one full life: it posts an early control when sendTerm is false, registers the handler,
// reports START_PENDING then RUNNING, triggers a stop and waits for it. Returning from here lets
// StartServiceCtrlDispatcherA return.
void serviceMain(P::DWORD argc, char** argv) {
    s_run->mainThread = std::this_thread::get_id();
    // The dispatcher passes the service name as the only argument.
    EXPECT_EQ(argc, 1u);
    EXPECT_STREQ(argv[0], "svc.exe");
    // A control asked for before the handler exists waits for it.
    if (!s_run->sendTerm) {
        EXPECT_TRUE(P::postServiceControl(P::SERVICE_CONTROL_INTERROGATE));
    }
    const P::SERVICE_STATUS_HANDLE handle = P::RegisterServiceCtrlHandlerA("svc.exe", handler);
    ASSERT_NE(handle, nullptr);
    {
        // The handler reads both on the dispatcher's thread; a SIGTERM reaches it through the
        // signal-waiting thread, which orders nothing with this one.
        std::lock_guard<std::mutex> lock(s_run->mutex);
        s_run->handle = handle;
        s_run->status = {P::SERVICE_WIN32_OWN_PROCESS, P::SERVICE_START_PENDING, 0, 0, 0, 0, 0};
        P::SetServiceStatus(s_run->handle, &s_run->status);
        s_run->status.dwCurrentState = P::SERVICE_RUNNING;
        P::SetServiceStatus(s_run->handle, &s_run->status);
    }
    // kill delivers SIGTERM to the whole process; the dispatcher must turn it into
    // SERVICE_CONTROL_STOP for the handler.
    if (s_run->sendTerm)
        ::kill(::getpid(), SIGTERM);
    else
        P::postServiceControl(P::SERVICE_CONTROL_STOP);
    std::unique_lock<std::mutex> lock(s_run->mutex);
    // wait releases the mutex while blocked, so handler can take it, set stopped and notify.
    s_run->cv.wait(lock, [] { return s_run->stopped; });
    s_run->status.dwCurrentState = P::SERVICE_STOPPED;
    P::SetServiceStatus(s_run->handle, &s_run->status);
}

using Dispatcher = TempFolder;

// Without the marker the process was not started by the unit, so all three calls fail.
// SetLastError(0) first ensures the error checked comes from the dispatcher call.
TEST_F(Dispatcher, RefusesWithoutTheServiceMarker) {
    const P::SERVICE_TABLE_ENTRYA table[] = {{"svc.exe", serviceMain}, {nullptr, nullptr}};
    ::unsetenv(P::kServiceMarkerVariable);
    P::SetLastError(0);
    EXPECT_FALSE(P::StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(P::GetLastError(), P::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(P::RegisterServiceCtrlHandlerA("svc.exe", handler), nullptr);
    EXPECT_FALSE(P::postServiceControl(P::SERVICE_CONTROL_STOP));
}

TEST_F(Dispatcher, SigtermIsTheStopControlAndSystemdHearsEachState) {
    // A datagram socket bound in the test folder receives whatever the code sends to the address
    // in NOTIFY_SOCKET.
    const std::string socketPath = (d_dir / "notify").string();
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    ::setenv(P::kServiceMarkerVariable, "svc.exe", 1);
    // Clears earlier reports, so the list afterwards holds only this run's four states.
    P::clearReportedServiceStatuses();

    ServiceRun run;
    run.sendTerm = true;
    s_run = &run;
    const P::SERVICE_TABLE_ENTRYA table[] = {{"svc.exe", serviceMain}, {nullptr, nullptr}};
    // Blocks until serviceMain returns, delivering the SIGTERM-turned-stop to handler on this
    // thread meanwhile.
    EXPECT_TRUE(P::StartServiceCtrlDispatcherA(table));
    s_run = nullptr;

    EXPECT_EQ(run.controls, std::vector<P::DWORD>{P::SERVICE_CONTROL_STOP});
    EXPECT_EQ(run.handlerThread, std::this_thread::get_id());
    EXPECT_NE(run.mainThread, std::this_thread::get_id());
    std::vector<P::DWORD> states;
    for (const P::SERVICE_STATUS& s : P::reportedServiceStatuses())
        states.push_back(s.dwCurrentState);
    EXPECT_EQ(states, (std::vector<P::DWORD>{P::SERVICE_START_PENDING, P::SERVICE_RUNNING,
                                             P::SERVICE_STOP_PENDING, P::SERVICE_STOPPED}));

    std::vector<std::string> messages;
    // poll with a zero time-out checks for a waiting datagram without blocking, so the loop ends
    // once the queue is empty. Each datagram is one message.
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) break;
        char buffer[256];
        const ssize_t n = ::recv(listener, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    // READY=1 goes with the running report and STOPPING=1 with both stop reports. Each report also
    // carries a STATUS text, and the stopped one includes the exit code, here 0.
    EXPECT_EQ(messages, (std::vector<std::string>{"STATUS=Starting", "READY=1\nSTATUS=Running",
                                                  "STOPPING=1\nSTATUS=Stopping",
                                                  "STOPPING=1\nSTATUS=Stopped with exit code 0"}));
    ::close(listener);
    // Children of the service inherit neither.
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv(P::kServiceMarkerVariable), nullptr);
    // SIGTERM has its own action back.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// The interrogate posted before the handler existed must arrive first, ahead of the stop posted
// after registration.
TEST_F(Dispatcher, ControlsWaitForTheHandlerAndArriveInOrder) {
    ::setenv(P::kServiceMarkerVariable, "svc.exe", 1);
    ServiceRun run;
    s_run = &run;
    const P::SERVICE_TABLE_ENTRYA table[] = {{"svc.exe", serviceMain}, {nullptr, nullptr}};
    EXPECT_TRUE(P::StartServiceCtrlDispatcherA(table));
    s_run = nullptr;
    EXPECT_EQ(run.controls,
              (std::vector<P::DWORD>{P::SERVICE_CONTROL_INTERROGATE, P::SERVICE_CONTROL_STOP}));
}

}  // namespace
