#include "core_stacktrace_win32.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_log.h"
#include "core_paths.h"
#include "core_testlog.h"
#include "platform_module.h"

extern char** environ;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// External names, so that stack texts can show them.
__attribute__((noinline)) std::string stackTraceProbe() {
    std::string text = NS_CORE::backtraceText();
    asm volatile("" ::: "memory");  // keeps this frame: no tail call
    return text;
}

__attribute__((noinline)) void stackTracePrintProbe() {
    NS_CORE::StackTrace trace;
    trace.print(NS_CORE::LOG_WARN);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void stackTracePrintOuter() {
    stackTracePrintProbe();
    asm volatile("" ::: "memory");
}

std::mutex s_parkMutex;
std::condition_variable s_parkCv;
bool s_parkRelease = false;
bool s_parked = false;

__attribute__((noinline)) void stackTraceParkedThread() {
    std::unique_lock<std::mutex> lock(s_parkMutex);
    s_parked = true;
    s_parkCv.notify_all();
    s_parkCv.wait(lock, [] { return s_parkRelease; });
    asm volatile("" ::: "memory");
}

namespace NS_CORE {
namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

StackFrame named(const char* function, const char* source = "", int line = 0,
                 const char* image = "") {
    StackFrame f;
    f.function = function;
    f.sourceFile = source;
    f.line = line;
    f.image = image;
    return f;
}
StackFrame unnamed() { return StackFrame{}; }

TEST(StackTraceLinesTest, SyntheticFrameLists) {
    const StackFrame own = named("own()");
    struct Row {
        const char* what;
        std::vector<StackFrame> frames;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"nothing", {}, {"Stack with 0 frames (discarded 3)"}},
        {"only the walker's own frames", {own, own, own}, {"Stack with 0 frames (discarded 3)"}},
        {"named frames, file and module by base name",
         {own, own, own, named("NS_A::f()", "/src/a/a.cpp", 12, "/opt/q/bin/vessmar"),
          named("g()", "", 0, "/lib/libc.so.6"), named("h()")},
         {"#01 in NS_A::f() at a.cpp:12 (vessmar)", "#02 in g() (libc.so.6)", "#03 in h()"}},
        {"a single unnamed frame shows its number twice",
         {own, own, own, named("a()"), unnamed(), named("b()")},
         {"#01 in a()", "#02 in ?", "#02 in ?", "#03 in b()"}},
        {"a run between named frames shows its first and last number",
         {own, own, own, named("a()"), unnamed(), unnamed(), unnamed(), unnamed(), named("b()")},
         {"#01 in a()", "#02 in ?", "#05 in ?", "#06 in b()"}},
        {"a run that ends the stack",
         {own, own, own, named("a()"), unnamed(), unnamed()},
         {"#01 in a()", "#02 in ?", "#03 in ?"}},
        {"a run right at the start, then numbers above 9",
         {own, own, own, unnamed(), unnamed(), named("a()"), named("b()"), named("c()"),
          named("d()"), named("e()"), named("f()"), named("g()"), named("h()")},
         {"#01 in ?", "#02 in ?", "#03 in a()", "#04 in b()", "#05 in c()", "#06 in d()",
          "#07 in e()", "#08 in f()", "#09 in g()", "#10 in h()"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StackTrace::frameLines(row.frames), row.lines) << row.what;
}

TEST(StackTraceTest, RealStackNamesItsFunctionsAndNumbersFromOne) {
    const std::string text = stackTraceProbe();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << text;
    // The walker's own frames are gone: the first line is the function that asked.
    EXPECT_THAT(lines[0], ::testing::StartsWith("#01 in NS_CORE::backtraceText() (")) << text;
    EXPECT_THAT(lines[1], ::testing::StartsWith("#02 in stackTraceProbe() (")) << text;
    EXPECT_THAT(text, Not(HasSubstr("StackTrace::getStack"))) << text;
    const std::regex numbered("^#([0-9]{2}) in .*");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, numbered)) << lines[i];
        // Numbers only skip inside a run of unnamed frames, which shows as two "?" lines.
        if (i > 0 && lines[i - 1].find(" in ?") == std::string::npos) {
            EXPECT_EQ(std::stoi(m[1]), std::stoi(lines[i - 1].substr(1, 2)) + 1) << text;
        }
    }
}

TEST(StackTraceTest, PrintWritesLinesOfTheGivenType) {
    testing::LogRecorder log;
    stackTracePrintOuter();
    const auto lines = log.texts(LOG_WARN);
    ASSERT_FALSE(lines.empty());
    // Three frames are dropped: getStack, print and print's caller (toString when the text is
    // asked for), so the caller's caller comes first.
    EXPECT_THAT(lines[0], ::testing::StartsWith("#01 in stackTracePrintOuter() ("));
    EXPECT_TRUE(log.texts(LOG_CRIT).empty());
}

// A scratch working directory with the default folder table.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        d_start = fs::current_path();
        d_dir = fs::temp_directory_path() /
                ("vm_dump_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(d_dir);
        fs::create_directories(d_dir / "work/logs");
        fs::current_path(d_dir);
        Paths::setDefaults();
    }
    void TearDown() override {
        NS_PLATFORM::setModuleFileNameOverride(std::nullopt);
        fs::current_path(d_start);
        fs::remove_all(d_dir);
    }
    // The dump files in a folder, by name.
    static std::vector<fs::path> dumpsIn(const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            if (it->path().extension() == ".dmp") out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The one dump of work/dumps; empty when there is none or more than one.
    fs::path dumpFile() const {
        const auto dumps = dumpsIn(d_dir / "work/dumps");
        return dumps.size() == 1 ? dumps[0] : fs::path();
    }
    // "<program>-<version>-YYYYMMDD-HHMMSS-<pid>.dmp", as a pattern.
    static std::string dumpNamePattern(const std::string& program, pid_t pid) {
        return program + "-" + minidumpVersion() + "-[0-9]{8}-[0-9]{6}-" + std::to_string(pid) +
               "(-[0-9]+)?\\.dmp";
    }
    fs::path d_start;
    fs::path d_dir;
};

TEST_F(DumpTest, NameParts) {
    EXPECT_EQ(minidumpVersion(), "tag_moorquell_1_1_final_0_191120-144957");
    struct Row {
        std::string module;
        const char* program;
    };
    const Row rows[] = {
        {"/opt/q/bin/vessmar.exe", "vessmar"},
        {"/opt/q/bin/vessmar", "vessmar"},
        {"/opt/q/bin/vessmar.exe.bak", "vessmar.exe.bak"},
        {"/opt/q/bin/.exe", "unknown"},
        {std::string(1500, 'x'), "unknown"},
    };
    for (const Row& row : rows) {
        NS_PLATFORM::setModuleFileNameOverride(row.module);
        EXPECT_EQ(minidumpProgram(), row.program) << row.module;
    }
}

TEST_F(DumpTest, WritesTheDumpTheCritLineAndOneDumpsLogLine) {
    {
        std::lock_guard<std::mutex> lock(s_parkMutex);
        s_parked = false;
        s_parkRelease = false;
    }
    std::thread parked(&stackTraceParkedThread);
    {
        std::unique_lock<std::mutex> lock(s_parkMutex);
        s_parkCv.wait(lock, [] { return s_parked; });
    }
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump(nullptr), 1);
    {
        std::lock_guard<std::mutex> lock(s_parkMutex);
        s_parkRelease = true;
    }
    s_parkCv.notify_all();
    parked.join();

    const std::string program = minidumpProgram();
    const std::string version = minidumpVersion();
    EXPECT_EQ(program, "core_threaded_tests");
    const fs::path file = dumpFile();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::regex_match(file.filename().string(),
                                 std::regex(dumpNamePattern(program, ::getpid()))))
        << file;
    EXPECT_EQ(log.labelled(),
              std::vector<std::string>{"CRIT CORE::writeMinidump - Wrote minidump for '" + program +
                                       "' to './work/dumps/" + file.filename().string() +
                                       "', version '" + version + "'"});
    const std::string dump = readFile(file);
    EXPECT_THAT(dump, HasSubstr("Dump of core_threaded_tests version " + version + "\n"));
    EXPECT_THAT(dump, HasSubstr("Process: " + std::to_string(::getpid()) + "\n"));
    EXPECT_THAT(dump, HasSubstr("Reason: none (no exception information)\n"));
    EXPECT_THAT(dump, HasSubstr(" (dumping):\n"));
    EXPECT_THAT(dump, HasSubstr(" in NS_CORE::writeMinidump(char const*) (core_threaded_tests+0x"));
    // Another thread's stack, with its function names.
    EXPECT_THAT(dump, HasSubstr("stackTraceParkedThread()"));
    EXPECT_THAT(dump, HasSubstr("\nModules:\n"));
    EXPECT_THAT(dump, HasSubstr("core_threaded_tests\n"));  // the program's own mapping

    const auto lines = readLines("work/logs/dumps.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: core_threaded_tests " +
                   version)))
        << lines[0];
}

TEST_F(DumpTest, DumpsLogThatCannotBeOpenedKeepsTheDumpAndTheCritLineAndSaysWhy) {
    std::ofstream("blocker") << "a file where a folder should be";
    Paths::setPath(Logs, "blocker/logs");
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump("test reason"), 1);
    EXPECT_EQ(log.count(LOG_CRIT, "Wrote minidump for 'core_threaded_tests'"), 1);
    EXPECT_EQ(log.texts(LOG_CRIT).back(),
              "CORE::writeMinidump - Failed to record the dump in './blocker/logs/dumps.log' (Not "
              "a directory)");
    EXPECT_THAT(readFile(dumpFile()), HasSubstr("Reason: test reason\n"));
}

TEST_F(DumpTest, MissingLogsFolderIsCreatedForDumpsLog) {
    Paths::setPath(Logs, "no/such/logs");
    testing::LogRecorder log;
    writeMinidump(nullptr);
    EXPECT_EQ(readLines("no/such/logs/dumps.log").size(), 1u);
    EXPECT_EQ(log.count(LOG_CRIT, "Failed"), 0);
}

TEST_F(DumpTest, EachDumpKeepsItsOwnFile) {
    // Two dumps within the same second still get two files.
    writeMinidump("first");
    writeMinidump("second");
    const auto dumps = dumpsIn(d_dir / "work/dumps");
    ASSERT_EQ(dumps.size(), 2u);
    const std::string both = readFile(dumps[0]) + readFile(dumps[1]);
    EXPECT_THAT(both, HasSubstr("Reason: first\n"));
    EXPECT_THAT(both, HasSubstr("Reason: second\n"));
    EXPECT_EQ(readLines("work/logs/dumps.log").size(), 2u);
}

TEST_F(DumpTest, OnlyTheNewestTenDumpsOfTheProgramStay) {
    // Older dumps of this program, oldest first, and one of another program.
    const fs::path folder = d_dir / "work/dumps";
    fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> old;
    for (int i = 0; i < 11; ++i) {
        old.push_back(folder / ("core_threaded_tests-" + minidumpVersion() + "-old" +
                                std::to_string(100 + i) + ".dmp"));
        std::ofstream(old.back()) << "old";
        fs::last_write_time(old.back(), now - std::chrono::hours(24) + std::chrono::minutes(i));
    }
    const fs::path other = folder / "vessmar_warden-x.dmp";
    std::ofstream(other) << "other";
    fs::last_write_time(other, now - std::chrono::hours(48));
    std::ofstream(folder / "notes.txt") << "not a dump";

    writeMinidump("newest");
    const auto dumps = dumpsIn(folder);
    EXPECT_EQ(dumps.size(), 11u);  // ten of this program and the other program's
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // The two oldest went; the rest and the new one stay.
    EXPECT_FALSE(fs::exists(old[0]));
    EXPECT_FALSE(fs::exists(old[1]));
    for (std::size_t i = 2; i < old.size(); ++i) EXPECT_TRUE(fs::exists(old[i])) << old[i];
    int newest = 0;
    for (const fs::path& dump : dumps)
        newest += readFile(dump).find("Reason: newest\n") != std::string::npos ? 1 : 0;
    EXPECT_EQ(newest, 1);
}

TEST_F(DumpTest, DumpThatCannotBeWrittenIsReportedWithTheSystemText) {
    std::ofstream("blocker") << "a file where a folder should be";
    Paths::setPath(Dumps, "blocker/dumps");
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump(nullptr), 1);
    const std::string version = minidumpVersion();
    const auto lines = log.texts(LOG_CRIT);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("CORE::writeMinidump - Failed to write minidump for "
                             "'core_threaded_tests' to '\\./blocker/dumps/" +
                             dumpNamePattern("core_threaded_tests", ::getpid()) + "', version '" +
                             version + "' \\(Not a directory\\)")))
        << lines[0];
    // The attempt is still recorded.
    EXPECT_EQ(readLines("work/logs/dumps.log").size(), 1u);
}

TEST_F(DumpTest, MissingDumpsFolderIsCreated) {
    Paths::setPath(Dumps, "deeper/still/dumps");
    writeMinidump(nullptr);
    EXPECT_EQ(dumpsIn(d_dir / "deeper/still/dumps").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The crash guard in a real process.

struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status, or the signal when killed
    bool killedBySignal = false;
};

ChildResult runCrashProgram(const fs::path& dir, const std::string& mode,
                            const std::string& option = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = VM_CORE_CRASHPROG;
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str())};
    if (!option.empty()) argv.push_back(const_cast<char*>(option.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    ChildResult result;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    // A hung child is killed after a generous bound, so the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.killedBySignal = true;
        result.status = WTERMSIG(status);
    }
    return result;
}

class CrashGuardTest : public DumpTest {
protected:
    void SetUp() override {
        DumpTest::SetUp();  // first: TearDown undoes it even for a skipped test
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer owns fatal signals in its programs and ends them itself.
        GTEST_SKIP() << "crash programs are not meaningful under the thread sanitizer";
#endif
    }
    // The child's one dump; empty when there is none or more than one.
    fs::path childDump() const {
        const auto dumps = dumpsIn(d_dir / "work/dumps");
        return dumps.size() == 1 && dumps[0].filename().string().starts_with(
                                        "core_crashprog-" + minidumpVersion() + "-")
                   ? dumps[0]
                   : fs::path();
    }
    std::string childOutput() const {
        return "stdout:\n" + readFile(d_dir / "stdout.txt") + "\nstderr:\n" +
               readFile(d_dir / "stderr.txt");
    }
};

TEST_F(CrashGuardTest, EachFatalKindLeavesOneDumpOneLineAndStatus129) {
    struct Row {
        const char* mode;
        const char* reason;  // start of the dump's reason line
        const char* site;    // a function the faulting stack must show
    };
    const Row rows[] = {
        {"segv", "Reason: signal 11 (SIGSEGV), code 1, address 0x0\n",
         "crashprogFaultSite(char const*)"},
        {"abort", "Reason: signal 6 (SIGABRT)", "crashprogFaultSite(char const*)"},
        {"throw", "Reason: uncaught exception std::runtime_error: crash test\n",
         "crashprogFaultSite(char const*)"},
        {"thread-segv", "Reason: signal 11 (SIGSEGV)", "crashprogSecondThread()"},
        {"two-threads", "Reason: signal 11 (SIGSEGV)", "crashprogFaultSite(char const*)"},
        {"segv-in-dump", "Reason: signal 11 (SIGSEGV)", "written without symbol names"},
        {"hang-in-dump", "Reason: signal 11 (SIGSEGV)", "written without symbol names"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        fs::remove_all(d_dir / "work/dumps");
        fs::remove(d_dir / "work/logs/dumps.log");
        const ChildResult result = runCrashProgram(d_dir, row.mode);
        EXPECT_TRUE(result.exited) << childOutput();
        EXPECT_EQ(result.status, 129) << childOutput();
        ASSERT_TRUE(fs::exists(d_dir / "work/dumps")) << childOutput();
        EXPECT_EQ(
            std::distance(fs::directory_iterator(d_dir / "work/dumps"), fs::directory_iterator()),
            1);
        const std::string dump = readFile(childDump());
        EXPECT_THAT(dump, HasSubstr(row.reason)) << dump;
        EXPECT_THAT(dump, HasSubstr(row.site)) << dump;
        EXPECT_THAT(dump, HasSubstr("\nModules:\n"));
        const auto lines = readLines(d_dir / "work/logs/dumps.log");
        ASSERT_EQ(lines.size(), 1u) << childOutput();
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: "
                                 "core_crashprog " +
                                 minidumpVersion())))
            << lines[0];
    }
}

// The lines a failing process held in memory, the guard's own CRIT line among them, reach the
// log file before the process ends.
TEST_F(CrashGuardTest, TheLogFileKeepsTheLastLinesAndTheCritLines) {
    struct Row {
        const char* mode;
        int status;  // exit status, or the signal that ended the child
        bool bySignal;
        std::vector<std::string> lines;  // texts the log file must hold, in this order
    };
    const std::string written = "CORE::writeMinidump - Wrote minidump for 'core_crashprog' to ";
    const Row rows[] = {
        {"segv",
         129,
         false,
         {"[INFO] {0} last line before the fault",
          "[CRIT] {1} CORE::CrashGuard - signal 11 (SIGSEGV), code 1, address 0x0 in thread ",
          "[CRIT] {1} " + written}},
        {"throw",
         129,
         false,
         {"[INFO] {0} last line before the fault",
          "[CRIT] {1} CORE::CrashGuard - uncaught exception std::runtime_error: crash test in "
          "thread ",
          "[CRIT] {1} " + written}},
        {"thread-segv",
         129,
         false,
         {"[INFO] {0} last line before the fault", "CORE::CrashGuard - signal 11 (SIGSEGV)",
          written}},
        // The watchdog's dump task, then its abort, which bypasses the guard.
        {"watchdog",
         SIGABRT,
         true,
         {"[INFO] {0} last line before the fault", "Watchdog - dump then abort", written}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        fs::remove_all(d_dir / "work");
        const ChildResult result = runCrashProgram(d_dir, row.mode, "logged");
        EXPECT_EQ(result.killedBySignal, row.bySignal) << childOutput();
        EXPECT_EQ(result.status, row.status) << childOutput();
        const std::string log = readFile(d_dir / "work/logs/wrapper.txt");
        EXPECT_THAT(log, HasSubstr("[INFO] {0} first line")) << childOutput();
        std::size_t at = 0;
        for (const std::string& line : row.lines) {
            const std::size_t found = log.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << "\nin:\n" << log;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_FALSE(childDump().empty()) << childOutput();
    }
}

// A process that failed inside a log call holds the log's lock for good: the guard does not wait
// for it (its CRIT line and the flush give up after a short try) and ends the process well
// before the dump writer's time limit (30 s) would.
TEST_F(CrashGuardTest, AFaultInsideTheLogDoesNotHoldUpTheEnd) {
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result = runCrashProgram(d_dir, "segv-in-log", "logged");
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(result.exited) << childOutput();
    EXPECT_EQ(result.status, 129) << childOutput();
    EXPECT_LT(elapsed, std::chrono::seconds(15)) << childOutput();
    const std::string dump = readFile(childDump());
    EXPECT_THAT(dump, HasSubstr("Reason: signal 11 (SIGSEGV)")) << childOutput();
    // Written by the dump writer itself, not by the emergency path.
    EXPECT_THAT(dump, Not(HasSubstr("written without symbol names")));
    EXPECT_EQ(readLines(d_dir / "work/logs/dumps.log").size(), 1u);
}

TEST_F(CrashGuardTest, WithoutTheGuardNoDumpIsWritten) {
    const ChildResult result = runCrashProgram(d_dir, "unguarded");
    EXPECT_FALSE(result.exited && result.status == 129) << childOutput();
    EXPECT_FALSE(fs::exists(d_dir / "work/dumps"));
    EXPECT_FALSE(fs::exists(d_dir / "work/logs/dumps.log"));
}

}  // namespace
}  // namespace NS_CORE
