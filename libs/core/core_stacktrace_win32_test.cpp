/*
 * Tests stack-trace formatting and the dump writer declared in core_stacktrace_win32.h. Synthetic
 * frame lists go straight to StackTrace::frameLines. The real-stack tests call through external
 * noinline probes, so known names appear at known positions. The DumpTest cases call writeMinidump
 * under different Paths settings, then check the dump file, the CRIT lines caught by a LogRecorder
 * and the lines of dumps.log. A second thread parked on a condition variable lets one case check
 * that another thread's stack reaches the dump.
 */
#include "core_stacktrace_win32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "core_testdumps.h"
#include "core_testlog.h"
#include "platform_module.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// External names, so that stack texts can show them.
__attribute__((noinline)) std::string stackTraceProbe() {
    // The walker's own frames are dropped, so the first line names backtraceText and the second
    // this probe; RealStackNamesItsFunctionsAndNumbersFromOne relies on that order.
    std::string text = NS_CORE::backtraceText();
    asm volatile("" ::: "memory");  // keeps this frame: no tail call
    return text;
}

// getStack, print and this probe are the three skipped frames, so stackTracePrintOuter is the
// first frame print logs.
__attribute__((noinline)) void stackTracePrintProbe() {
    NS_CORE::StackTrace trace;
    trace.print(NS_CORE::LOG_WARN);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void stackTracePrintOuter() {
    stackTracePrintProbe();
    asm volatile("" ::: "memory");
}

// Handshake shared by the dump test and the parked thread, guarded by s_parkMutex: the thread sets
// s_parked once it holds the lock, and the test sets s_parkRelease after the dump.
std::mutex s_parkMutex;
std::condition_variable s_parkCv;
bool s_parkRelease = false;
bool s_parked = false;

// The wait releases the mutex and blocks until released, so this function stays on a live thread's
// stack while the dump is written and its name can be found there.
__attribute__((noinline)) void stackTraceParkedThread() {
    std::unique_lock<std::mutex> lock(s_parkMutex);
    s_parked = true;
    s_parkCv.notify_all();
    s_parkCv.wait(lock, [] { return s_parkRelease; });
    asm volatile("" ::: "memory");
}

namespace NS_CORE {
namespace {

using testing::DumpTest;
using testing::readFile;
using testing::readLines;

// Empty source and image stand for an unknown file and module; a frame with an empty function, as
// unnamed gives, prints as "?".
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
    // Each row begins with three "own" frames standing for the kSkippedFrames walker frames that
    // frameLines drops. With fewer than three frames the header line still says "discarded 3". A
    // run of four unnamed frames after a() is numbered 02 to 05 and shows only "#02 in ?" and "#05
    // in ?", so b() is #06.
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
    // The row's description goes with each failure, so a failing row is named.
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
    // Numbers are always two digits, so "#1" would fail the match.
    const std::regex numbered("^#([0-9]{2}) in .*");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, numbered)) << lines[i];
        // Numbers only skip inside a run of unnamed frames, which shows as two "?" lines.
        if (i > 0 && lines[i - 1].find(" in ?") == std::string::npos) {
            // The substring from index 1 of length 2 is the two digits after '#'; after a "?" line
            // the check is skipped, since the second line of a run may jump ahead.
            EXPECT_EQ(std::stoi(m[1]), std::stoi(lines[i - 1].substr(1, 2)) + 1) << text;
        }
    }
}

TEST(StackTraceTest, PrintWritesLinesOfTheGivenType) {
    // The recorder catches log lines for as long as it lives, so it must exist before the trace is
    // printed.
    testing::LogRecorder log;
    stackTracePrintOuter();
    const auto lines = log.texts(LOG_WARN);
    ASSERT_FALSE(lines.empty());
    // Three frames are dropped: getStack, print and print's caller (toString when the text is
    // asked for), so the caller's caller comes first.
    EXPECT_THAT(lines[0], ::testing::StartsWith("#01 in stackTracePrintOuter() ("));
    // print logs only at the type it is given, here LOG_WARN.
    EXPECT_TRUE(log.texts(LOG_CRIT).empty());
}

TEST_F(DumpTest, NameParts) {
    // The version is compared with the build's fixed release name and stamp.
    EXPECT_EQ(minidumpVersion(), "tag_moorquell_1_1_final_0_191120-144957");
    struct Row {
        std::string module;
        const char* program;
    };
    // Only a trailing ".exe" is removed. A base name that is empty after removal, or a
    // 1500-character path, gives "unknown".
    const Row rows[] = {
        {"/opt/q/bin/vessmar.exe", "vessmar"},
        {"/opt/q/bin/vessmar", "vessmar"},
        {"/opt/q/bin/vessmar.exe.bak", "vessmar.exe.bak"},
        {"/opt/q/bin/.exe", "unknown"},
        {std::string(1500, 'x'), "unknown"},
    };
    for (const Row& row : rows) {
        // The override stands in for the program file path that minidumpProgram reads.
        NS_PLATFORM::setModuleFileNameOverride(row.module);
        EXPECT_EQ(minidumpProgram(), row.program) << row.module;
    }
}

TEST_F(DumpTest, WritesTheDumpTheCritLineAndOneDumpsLogLine) {
    {
        // The flags are statics, so they are reset before each run of this test.
        std::lock_guard<std::mutex> lock(s_parkMutex);
        s_parked = false;
        s_parkRelease = false;
    }
    std::thread parked(&stackTraceParkedThread);
    {
        std::unique_lock<std::mutex> lock(s_parkMutex);
        // Waiting until the thread is parked ensures its frame is on its stack before the dump is
        // taken.
        s_parkCv.wait(lock, [] { return s_parked; });
    }
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump(nullptr), 1);
    {
        std::lock_guard<std::mutex> lock(s_parkMutex);
        // Release and join only after the dump, so the parked thread is present while dumping and
        // does not outlive the test.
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
    // Exactly one labelled line: the CRIT report with the dump's path under './work/dumps/' and
    // the version.
    EXPECT_EQ(log.labelled(),
              std::vector<std::string>{"CRIT CORE::writeMinidump - Wrote minidump for '" + program +
                                       "' to './work/dumps/" + file.filename().string() +
                                       "', version '" + version + "'"});
    const std::string dump = readFile(file);
    EXPECT_THAT(dump, HasSubstr("Dump of core_threaded_tests version " + version + "\n"));
    EXPECT_THAT(dump, HasSubstr("Process: " + std::to_string(::getpid()) + "\n"));
    EXPECT_THAT(dump, HasSubstr("Reason: none (no exception information)\n"));
    EXPECT_THAT(dump, HasSubstr(" (dumping):\n"));
    // The dumping thread's frames carry the module name and a hex offset.
    EXPECT_THAT(dump, HasSubstr(" in NS_CORE::writeMinidump(char const*) (core_threaded_tests+0x"));
    // Another thread's stack, with its function names.
    EXPECT_THAT(dump, HasSubstr("stackTraceParkedThread()"));
    EXPECT_THAT(dump, HasSubstr("\nModules:\n"));
    EXPECT_THAT(dump, HasSubstr("core_threaded_tests\n"));  // the program's own mapping

    // One dumps.log line per dump: a date and time, then the program name and version.
    const auto lines = readLines("work/logs/dumps.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: core_threaded_tests " +
                   version)))
        << lines[0];
}

TEST_F(DumpTest, DumpsLogThatCannotBeOpenedKeepsTheDumpAndTheCritLineAndSaysWhy) {
    // A regular file where a folder is needed makes creating blocker/logs fail with "Not a
    // directory".
    std::ofstream("blocker") << "a file where a folder should be";
    Paths::setPath(Logs, "blocker/logs");
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump("test reason"), 1);
    // The dump itself still succeeds and is reported once, before the failure line.
    EXPECT_EQ(log.count(LOG_CRIT, "Wrote minidump for 'core_threaded_tests'"), 1);
    EXPECT_EQ(log.texts(LOG_CRIT).back(),
              "CORE::writeMinidump - Failed to record the dump in './blocker/logs/dumps.log' (Not "
              "a directory)");
    EXPECT_THAT(readFile(dumpFile()), HasSubstr("Reason: test reason\n"));
}

TEST_F(DumpTest, MissingLogsFolderIsCreatedForDumpsLog) {
    // Nested folders that do not exist are created before dumps.log is written, so no failure line
    // appears.
    Paths::setPath(Logs, "no/such/logs");
    testing::LogRecorder log;
    writeMinidump(nullptr);
    EXPECT_EQ(readLines("no/such/logs/dumps.log").size(), 1u);
    EXPECT_EQ(log.count(LOG_CRIT, "Failed"), 0);
}

TEST_F(DumpTest, EachDumpKeepsItsOwnFile) {
    // Two dumps within the same second still get two files.
    writeMinidump("first");
    // Both reasons must be found across the two files, so neither dump overwrote the other.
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
    // Eleven older dumps, each one minute newer than the one before, starting a day ago, so old[0]
    // is the oldest.
    for (int i = 0; i < 11; ++i) {
        old.push_back(folder / ("core_threaded_tests-" + minidumpVersion() + "-old" +
                                std::to_string(100 + i) + ".dmp"));
        std::ofstream(old.back()) << "old";
        fs::last_write_time(old.back(), now - std::chrono::hours(24) + std::chrono::minutes(i));
    }
    // Another program's dump, older than all of them, and a non-dump file must both survive the
    // pruning.
    const fs::path other = folder / "vessmar_warden-x.dmp";
    std::ofstream(other) << "other";
    fs::last_write_time(other, now - std::chrono::hours(48));
    std::ofstream(folder / "notes.txt") << "not a dump";

    writeMinidump("newest");
    const auto dumps = dumpsIn(folder);
    // The new dump makes twelve of this program; keeping kKeptDumps (10) removes old[0] and
    // old[1]. That leaves 9 old plus the new one, plus the other program's dump: 11.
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
    // Blocking the dumps folder makes the dump fail while the logs folder still works.
    Paths::setPath(Dumps, "blocker/dumps");
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump(nullptr), 1);
    const std::string version = minidumpVersion();
    const auto lines = log.texts(LOG_CRIT);
    // The failure line replaces the success line rather than following it, and it ends with the
    // system's error text.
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

// The work folder may be another account's: a link in place of the dumps folder or of
// dumps.log is not followed, and a file of root's it points to stays as it was; the failures are
// said as any other.
TEST_F(DumpTest, LinksInTheWorkFolderAreNotFollowed) {
    fs::create_directories("elsewhere");
    std::ofstream("elsewhere/root-only") << "keep\n";
    fs::create_directories("work/logs");
    // The dumps folder is a link to a folder outside work, and dumps.log is a link to a file
    // there.
    fs::create_symlink(d_dir / "elsewhere", "work/dumps");
    fs::create_symlink(d_dir / "elsewhere/root-only", "work/logs/dumps.log");
    testing::LogRecorder log;
    EXPECT_EQ(writeMinidump("planted"), 1);
    // Both links make their step fail, and each failure is logged as a CRIT line.
    EXPECT_EQ(log.count(LOG_CRIT, "Failed to write minidump"), 1);
    EXPECT_EQ(log.count(LOG_CRIT, "Failed to record the dump in './work/logs/dumps.log'"), 1);
    // The file behind the dumps.log link keeps its content, and no dump lands in the linked
    // folder.
    EXPECT_EQ(readFile("elsewhere/root-only"), "keep\n");
    EXPECT_EQ(dumpsIn(d_dir / "elsewhere").size(), 0u);
}

TEST_F(DumpTest, MissingDumpsFolderIsCreated) {
    // Three missing levels of folders are created for the dump.
    Paths::setPath(Dumps, "deeper/still/dumps");
    writeMinidump(nullptr);
    EXPECT_EQ(dumpsIn(d_dir / "deeper/still/dumps").size(), 1u);
}

}  // namespace
}  // namespace NS_CORE
