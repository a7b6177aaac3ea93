#include "platform_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace P = NS_PLATFORM;
namespace fs = std::filesystem;

namespace {

// Starts the command line and waits for its end; the exit code, or -1 when it did not start.
// endSignal (when given) receives the signal that ended it.
long run(const std::string& commandLine, P::DWORD flags = 0, const char* dir = nullptr,
         int* endSignal = nullptr) {
    std::string buffer = commandLine;
    P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
    P::PROCESS_INFORMATION pi{};
    if (!P::CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, 0, flags, nullptr, dir, &si,
                           &pi))
        return -1;
    EXPECT_EQ(P::WaitForSingleObject(pi.hProcess, P::INFINITE), P::WAIT_OBJECT_0);
    P::DWORD code = 0;
    EXPECT_TRUE(P::GetExitCodeProcess(pi.hProcess, &code));
    if (endSignal != nullptr) *endSignal = P::processEndSignal(pi.hProcess);
    EXPECT_TRUE(P::CloseHandle(pi.hProcess));
    EXPECT_TRUE(P::CloseHandle(pi.hThread));
    return code;
}

// The state letter of /proc/<pid>/stat ('Z' for an ended process not yet reaped), or 0 when
// there is no such process.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(CommandLine, SplitsAtBlanksAndGroupsQuotes) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"vessmar", {"vessmar"}},
        {"  a   b  ", {"a", "b"}},
        {"\"/opt/my dir/prog\" -x", {"/opt/my dir/prog", "-x"}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(P::splitCommandLine(c.line), c.words) << c.line;
}

TEST(Process, ExitCodesIncludingSignalEnds) {
    struct Case {
        const char* command;
        long code;
        int signal;
    };
    const std::vector<Case> cases = {
        {"/bin/sh -c \"exit 3\"", 3, 0},
        {"/bin/sh -c \"exit 0\"", 0, 0},
        {"/bin/sh -c \"kill -9 $$\"", 128 + 9, 9},
        // The same code by an exit of its own is no signal.
        {"/bin/sh -c \"exit 137\"", 137, 0},
    };
    for (const Case& c : cases) {
        int signal = -1;
        EXPECT_EQ(run(c.command, 0, nullptr, &signal), c.code) << c.command;
        EXPECT_EQ(signal, c.signal) << c.command;
    }
}

TEST(Process, ChildEndsWhenItsCreatorDies) {
    // An intermediate process starts the child and dies without waiting for it.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t creator = ::fork();
    ASSERT_GE(creator, 0);
    if (creator == 0) {
        ::close(pipeFds[0]);
        std::string line = "/bin/sleep 30";
        P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
        P::PROCESS_INFORMATION pi{};
        pid_t child = -1;
        if (P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, P::DETACHED_PROCESS,
                              nullptr, nullptr, &si, &pi))
            child = static_cast<pid_t>(pi.dwProcessId);
        ssize_t ignored = ::write(pipeFds[1], &child, sizeof(child));
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(pipeFds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
    ::close(pipeFds[0]);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(creator, &status, 0), creator);
    // Without the parent-death signal the sleep would run on for 30 s.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        const char state = processState(child);
        ended = state == 0 || state == 'Z';
        if (!ended) ::usleep(10000);
    }
    EXPECT_TRUE(ended) << "the child " << child << " outlived its creator";
    if (!ended) ::kill(child, SIGKILL);
}

TEST(Process, ProgramIsNeverLookedUpThroughPath) {
    std::string line = "sh -c true";  // /bin/sh exists, but not beside this test program
    P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
    P::PROCESS_INFORMATION pi{};
    P::SetLastError(0);
    EXPECT_FALSE(P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &si, &pi));
    EXPECT_EQ(P::GetLastError(), P::ERROR_FILE_NOT_FOUND);
}

TEST(Process, BareNameIsFoundInTheProgramFolder) {
    char self[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    ASSERT_GT(n, 0);
    const std::string name = fs::path(std::string(self, static_cast<std::size_t>(n))).filename();
    EXPECT_EQ(run(name + " --gtest_filter=NoSuchTest.None"), 0);
    EXPECT_EQ(P::runningProgramFolder(),
              fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path().string());
}

TEST(Process, ChildStartsCleanDetachedAndInTheGivenFolder) {
    // Its own process group: field 5 of /proc/<pid>/stat is the group.
    EXPECT_EQ(run("/bin/sh -c \"set -- $(cat /proc/$$/stat); test $5 = $$\"", P::DETACHED_PROCESS),
              0);
    EXPECT_NE(run("/bin/sh -c \"set -- $(cat /proc/$$/stat); test $5 = $$\""), 0);

    // A signal blocked here is not blocked in the child.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &previous), 0);
    EXPECT_EQ(run("/bin/sh -c \"kill -TERM $$; exit 7\""), 128 + SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);

    // A signal ignored here (the supervisor ignores SIGPIPE) has its default action in the
    // child: the bridge decides for itself.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    EXPECT_EQ(run("/bin/sh -c \"kill -PIPE $$; exit 7\""), 128 + SIGPIPE);
    ASSERT_EQ(::sigaction(SIGPIPE, &before, nullptr), 0);

    // A descriptor without close-on-exec stays here.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(run("/bin/sh -c \"test ! -e /proc/$$/fd/" + std::to_string(fd) + "\""), 0);
    ::close(fd);

    EXPECT_EQ(run("/bin/sh -c \"test $(/bin/pwd) = /tmp\"", 0, "/tmp"), 0);
}

// The role of ParentHandlersNeverRunInANewChild, played by a copy of this program in a process
// group of its own: a thread sends SIGUSR2 to the whole group without pause while children are
// started. A child that still held this process's handler when a signal reached it tells so
// through a pipe. The copy ends before the tests run, with one of these exit codes.
enum RoleOutcome {
    RoleClean = 0,
    RoleForeignHandlerRan = 1,
    RoleNoStorm = 2,
    RoleTooFewChildren = 3
};
constexpr const char* kSignalRoleVariable = "PLATFORM_PROCESS_SIGNAL_ROLE";
int s_foreignHandlerRuns[2] = {-1, -1};
pid_t s_handlerOwner = 0;
std::atomic<int> s_ownHandlerRuns{0};

void onUsr2(int) {
    const int saved = errno;
    if (::getpid() != s_handlerOwner) {
        const char byte = 'x';
        [[maybe_unused]] const ssize_t n = ::write(s_foreignHandlerRuns[1], &byte, 1);
    } else {
        s_ownHandlerRuns.fetch_add(1, std::memory_order_relaxed);
    }
    errno = saved;
}

int childrenStartedUnderASignalStorm() {
    if (::pipe2(s_foreignHandlerRuns, O_NONBLOCK) != 0) return RoleNoStorm;
    s_handlerOwner = ::getpid();
    struct sigaction action {};
    action.sa_handler = onUsr2;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGUSR2, &action, nullptr) != 0) return RoleNoStorm;
    std::atomic<bool> storm{true};
    std::thread sender([&storm] {
        while (storm.load()) ::kill(0, SIGUSR2);
    });
    int started = 0;
    for (int i = 0; i < 50; ++i) {
        std::string line = "/bin/true";
        P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
        P::PROCESS_INFORMATION pi{};
        if (!P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &si,
                               &pi))
            continue;
        ++started;
        P::WaitForSingleObject(pi.hProcess, P::INFINITE);
        P::CloseHandle(pi.hProcess);
        P::CloseHandle(pi.hThread);
    }
    storm = false;
    sender.join();
    char bytes[256];
    if (::read(s_foreignHandlerRuns[0], bytes, sizeof(bytes)) > 0) return RoleForeignHandlerRan;
    if (s_ownHandlerRuns.load() == 0) return RoleNoStorm;
    return started > 40 ? RoleClean : RoleTooFewChildren;
}

// Runs at start-up, before any test: only in the copy that plays the role.
[[maybe_unused]] const bool s_signalRole = [] {
    if (std::getenv(kSignalRoleVariable) != nullptr) ::_exit(childrenStartedUnderASignalStorm());
    return false;
}();

TEST(Process, ParentHandlersNeverRunInANewChild) {
    char self[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    ASSERT_GT(n, 0);
    // Detached: the role's process group holds only it and its children.
    ::setenv(kSignalRoleVariable, "1", 1);
    const long code =
        run("\"" + std::string(self, static_cast<std::size_t>(n)) + "\"", P::DETACHED_PROCESS);
    ::unsetenv(kSignalRoleVariable);
    EXPECT_NE(code, RoleForeignHandlerRan) << "a child ran this process's signal handler";
    EXPECT_EQ(code, RoleClean);
}

// The role of ChildHoldsTheSignalsItIsGivenBlocked, played by a copy of this program before any
// of its own code beyond this runs: it says which stop signals it holds (bit 0 SIGTERM, bit 1
// SIGINT, bit 2 SIGHUP), then sends itself SIGTERM and SIGINT, which end it unless it holds them.
constexpr const char* kMaskRoleVariable = "PLATFORM_PROCESS_MASK_ROLE";

[[maybe_unused]] const bool s_maskRole = [] {
    if (std::getenv(kMaskRoleVariable) == nullptr) return false;
    sigset_t held;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &held);
    const int code = (sigismember(&held, SIGTERM) == 1 ? 1 : 0) |
                     (sigismember(&held, SIGINT) == 1 ? 2 : 0) |
                     (sigismember(&held, SIGHUP) == 1 ? 4 : 0);
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
    ::_exit(code);
}();

// A program given the stop signals blocked holds them from its start: one that comes before it
// could block them itself waits for it. Every other child starts with none blocked, whatever
// this process holds.
TEST(Process, ChildHoldsTheSignalsItIsGivenBlocked) {
    char self[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", self, PATH_MAX);
    ASSERT_GT(n, 0);
    const std::string program = "\"" + std::string(self, static_cast<std::size_t>(n)) + "\"";
    sigset_t stop, none, term, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigemptyset(&none);
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    struct Row {
        const char* name;
        const sigset_t* given;  // null: CreateProcessA
        const sigset_t* heldHere;
        long code;
        int endSignal;
    };
    const Row rows[] = {
        {"SIGTERM and SIGINT given", &stop, &none, 3, 0},
        {"... while this process holds SIGTERM", &stop, &term, 3, 0},
        {"none given", &none, &none, 128 + SIGTERM, SIGTERM},
        {"CreateProcessA, while this process holds SIGTERM", nullptr, &term, 128 + SIGTERM,
         SIGTERM},
    };
    ::setenv(kMaskRoleVariable, "1", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, row.heldHere, &previous), 0);
        std::string line = program;
        P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
        P::PROCESS_INFORMATION pi{};
        const P::BOOL started = row.given != nullptr
                                    ? P::createProcessWithBlockedSignals(
                                          *row.given, nullptr, line.data(), 0, nullptr, &pi)
                                    : P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0,
                                                        0, nullptr, nullptr, &si, &pi);
        sigset_t after;
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, &after), 0);
        // This process's own mask is as it was.
        EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(row.heldHere, SIGTERM));
        EXPECT_EQ(sigismember(&after, SIGINT), 0);
        ASSERT_TRUE(started);
        EXPECT_EQ(P::WaitForSingleObject(pi.hProcess, P::INFINITE), P::WAIT_OBJECT_0);
        P::DWORD code = 0;
        EXPECT_TRUE(P::GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(P::processEndSignal(pi.hProcess), row.endSignal);
        P::CloseHandle(pi.hProcess);
        P::CloseHandle(pi.hThread);
    }
    ::unsetenv(kMaskRoleVariable);
}

TEST(Process, TimedWaitSignalAndStillActive) {
    std::string line = "/bin/sleep 30";
    P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
    P::PROCESS_INFORMATION pi{};
    ASSERT_TRUE(P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                  &si, &pi));
    EXPECT_GT(pi.dwProcessId, 0u);
    EXPECT_EQ(P::WaitForSingleObject(pi.hProcess, 20), P::WAIT_TIMEOUT);
    P::DWORD code = 0;
    EXPECT_TRUE(P::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, P::STILL_ACTIVE);
    EXPECT_TRUE(P::signalProcess(pi.hProcess, SIGKILL));
    EXPECT_EQ(P::WaitForSingleObject(pi.hProcess, P::INFINITE), P::WAIT_OBJECT_0);
    EXPECT_TRUE(P::GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_FALSE(P::signalProcess(pi.hProcess, SIGKILL));  // already waited for
    EXPECT_EQ(P::WaitForSingleObject(pi.hThread, 0), P::WAIT_FAILED);
    EXPECT_TRUE(P::CloseHandle(pi.hProcess));
    EXPECT_TRUE(P::CloseHandle(pi.hThread));
}

TEST(Process, NotAProgram) {
    char dir[] = "/tmp/platform_process_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/data";
    std::ofstream(file) << "not a program\n";
    fs::permissions(file, fs::perms::owner_all);
    std::string line = file;
    P::STARTUPINFOA si{sizeof(P::STARTUPINFOA)};
    P::PROCESS_INFORMATION pi{};
    EXPECT_FALSE(P::CreateProcessA(nullptr, line.data(), nullptr, nullptr, 0, 0, nullptr, nullptr,
                                   &si, &pi));
    EXPECT_EQ(P::GetLastError(), P::ERROR_BAD_EXE_FORMAT);
    fs::remove_all(dir);
}

}  // namespace
