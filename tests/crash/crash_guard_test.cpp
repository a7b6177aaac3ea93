// The crash guard of the core in real processes: the crash program fails on request, logging
// through the kernel's rotating log, and leaves its dump, its dumps.log line and its log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core_stacktrace_win32.h"
#include "core_testdumps.h"

namespace NS_CORE {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;
using testing::DumpTest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readFile;
using testing::readLines;

ChildResult runCrashProgram(const fs::path& dir, const std::string& mode,
                            const std::string& option = "") {
    std::vector<std::string> args{VM_CRASH_PROGRAM, mode};
    if (!option.empty()) args.push_back(option);
    return testing::runChild(dir, std::move(args));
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
                                        "crash_program-" + minidumpVersion() + "-")
                   ? dumps[0]
                   : fs::path();
    }
    std::string childOutput() const { return testing::childOutput(d_dir); }
};

TEST_F(CrashGuardTest, EachFatalKindLeavesOneDumpOneLineAndStatus129) {
    struct Row {
        const char* mode;
        // Start of the dump's reason line; "<self>" stands for the process's pid (its dump's
        // "Process:" line), "<sender>" for the one the sender wrote on standard output.
        std::string reason;
        const char* site;  // a function the faulting stack must show
    };
    const Row rows[] = {
        {"segv", "Reason: signal 11 (SIGSEGV), code 1, address 0x0\n",
         "crashprogFaultSite(char const*)"},
        // A signal sent rather than raised by a fault has no address: its sender is named.
        {"abort", "Reason: signal 6 (SIGABRT), sent by pid <self> (this process)\n",
         "crashprogFaultSite(char const*)"},
        {"kill", "Reason: signal 11 (SIGSEGV), sent by pid <self> (this process)\n", "main"},
        {"sigqueue", "Reason: signal 11 (SIGSEGV), sent by pid <self> (this process)\n", "main"},
        {"killed", "Reason: signal 11 (SIGSEGV), sent by pid <sender>\n", "main"},
        {"kill-in-dump", "Reason: signal 11 (SIGSEGV), sent by pid <self> (this process)\n",
         "written without symbol names"},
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
        std::string reason = row.reason;
        std::smatch found;
        const std::string output = readFile(d_dir / "stdout.txt");
        for (const auto& [mark, pattern, text] :
             {std::tuple{"<self>", std::regex("\nProcess: ([0-9]+)\n"), &dump},
              std::tuple{"<sender>", std::regex("sender ([0-9]+)\n"), &output}}) {
            const std::size_t at = reason.find(mark);
            if (at == std::string::npos) continue;
            ASSERT_TRUE(std::regex_search(*text, found, pattern)) << *text;
            reason.replace(at, std::strlen(mark), found[1].str());
        }
        EXPECT_THAT(dump, HasSubstr(reason)) << dump;
        EXPECT_THAT(dump, HasSubstr(row.site)) << dump;
        EXPECT_THAT(dump, HasSubstr("\nModules:\n"));
        const auto lines = readLines(d_dir / "work/logs/dumps.log");
        ASSERT_EQ(lines.size(), 1u) << childOutput();
        EXPECT_TRUE(std::regex_match(
            lines[0], std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: "
                                 "crash_program " +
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
    const std::string written = "CORE::writeMinidump - Wrote minidump for 'crash_program' to ";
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
        {"kill",
         129,
         false,
         {"[INFO] {0} last line before the fault",
          "[CRIT] {1} CORE::CrashGuard - signal 11 (SIGSEGV), sent by pid ",
          " (this process) in thread ", "[CRIT] {1} " + written}},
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

// A dump that cannot be written (a link or a file in place of the dumps folder) is said so in the
// log file, with the reason worded as the other refusals are, and nothing is written through
// the link; the crash still ends with 129 and its dumps.log line.
TEST_F(CrashGuardTest, ADumpThatCannotBeWrittenIsToldWithItsReason) {
    struct Row {
        const char* name;
        std::function<void()> plant;
        const char* why;
    };
    const fs::path elsewhere = d_dir / "elsewhere";
    const Row rows[] = {
        {"a link in place of the folder",
         [&] {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, d_dir / "work/dumps");
         },
         "it is a symbolic link"},
        {"a file in place of the folder",
         [&] { std::ofstream(d_dir / "work/dumps") << "not a folder\n"; }, "it is a file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(d_dir / "work");
        fs::remove_all(elsewhere);
        fs::create_directories(d_dir / "work/logs");
        row.plant();
        const ChildResult result = runCrashProgram(d_dir, "segv", "logged");
        EXPECT_TRUE(result.exited) << childOutput();
        EXPECT_EQ(result.status, 129) << childOutput();
        const std::string log = readFile(d_dir / "work/logs/wrapper.txt");
        EXPECT_TRUE(std::regex_search(
            log, std::regex("\\[CRIT\\] \\{1\\} CORE::writeMinidump - Failed to write minidump "
                            "for 'crash_program' to '[^']*work/dumps/crash_program-[^']*\\.dmp', "
                            "version '[^']*' \\(" +
                            std::string(row.why) + "\\)\n")))
            << log;
        EXPECT_THAT(log, Not(HasSubstr("Wrote minidump")));
        EXPECT_EQ(readLines(d_dir / "work/logs/dumps.log").size(), 1u) << childOutput();
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

TEST_F(CrashGuardTest, WithoutTheGuardNoDumpIsWritten) {
    const ChildResult result = runCrashProgram(d_dir, "unguarded");
    EXPECT_FALSE(result.exited && result.status == 129) << childOutput();
    EXPECT_FALSE(fs::exists(d_dir / "work/dumps"));
    EXPECT_FALSE(fs::exists(d_dir / "work/logs/dumps.log"));
}

}  // namespace
}  // namespace NS_CORE
