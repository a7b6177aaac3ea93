// Runs a program built on the entry chain as a real process and looks at its exit status,
// its output and the files it leaves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_testsupport.h"

namespace {

namespace fs = std::filesystem;
using NS_CORE::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct ProbeRun {
    int status = -1;  // exit status, or 128 + signal for a killed process
    // Tells a child killed by signal 1 apart from one that exited with 129, since both give status
    // 129.
    bool signalled = false;
    std::string out;
    std::string err;
};

// A missing file reads as an empty string, which the empty dumps.log check relies on.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts the probe in the folder with the words; waits for it.
ProbeRun runProbe(const TempDir& dir, const std::vector<std::string>& words) {
    const fs::path out = dir.path() / "stdout.txt";
    const fs::path err = dir.path() / "stderr.txt";
    std::vector<std::string> args{CORE_ENTRY_PROBE};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // argv points into args, which must stay alive until execv; the child's copy of memory keeps
    // them valid.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
            ::chdir(dir.path().c_str()) != 0)
            ::_exit(250);
        ::execv(argv[0], argv.data());
        ::_exit(251);
    }
    ProbeRun run;
    int status = 0;
    // If fork or wait fails, the run keeps status -1 and empty output.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        run.signalled = true;
        run.status = 128 + WTERMSIG(status);
    }
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ignored;
    // The error_code overload makes a missing folder an empty list instead of an exception, so a
    // dumps folder that was never created counts as no dumps.
    for (const auto& entry : fs::directory_iterator(folder, ignored)) files.push_back(entry.path());
    return files;
}

std::size_t lineCount(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(EntryChainProcessTest, ExitsWithMainsResult) {
    for (const int code : {0, 3, 42}) {
        TempDir dir;
        const ProbeRun run = runProbe(dir, {"return", std::to_string(code)});
        EXPECT_FALSE(run.signalled);
        EXPECT_EQ(run.status, code);
        EXPECT_TRUE(filesIn(dir.path() / "work" / "dumps").empty());
    }
}

TEST(EntryChainProcessTest, ArgumentVectorStartsWithTheProgramsFullPath) {
    TempDir dir;
    // The empty argument must arrive as its own entry, and argv[0] is the canonical path even
    // though execv got CORE_ENTRY_PROBE.
    const ProbeRun run = runProbe(dir, {"args", "two words", "", "x"});
    EXPECT_EQ(run.status, 0);
    const std::string path = fs::canonical(CORE_ENTRY_PROBE).string();
    EXPECT_EQ(run.out, "argc=5\nargv[0]=" + path +
                           "\nargv[1]=args\nargv[2]=two words\nargv[3]=\nargv[4]=x\n"
                           "argv[argc]=null\n");
}

TEST(EntryChainProcessTest, MainRunsWithTheGlobalsAndTheDefaultHandler) {
    TempDir dir;
    // The check in main must not end the program: the exit status stays 0 and the report goes to
    // standard output.
    const ProbeRun run = runProbe(dir, {"state", "check-in-main"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out,
                HasSubstr("app=quellmoor\ndumps=./work/dumps\nlevel=1\nhandler=default\n"));
    // The default handler logs on CRIT, which is echoed on standard output.
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "\\[CRIT\\] GASSERT failed at core_entry_probe:[0-9]+ \\(CHECKF\\) "
                             "\\(in main\\)"));
}

TEST(EntryChainProcessTest, ExceptionLeavingMainWritesOneDumpAndExits129) {
    for (const char* word : {"throw", "throw-other"}) {
        SCOPED_TRACE(word);
        TempDir dir;
        // The logs folder is made first so that dumps.log can be written; the check expects
        // exactly one line in it.
        fs::create_directories(dir.path() / "work" / "logs");
        const ProbeRun run = runProbe(dir, {"backend", word});
        EXPECT_FALSE(run.signalled);
        EXPECT_EQ(run.status, 129);
        EXPECT_EQ(filesIn(dir.path() / "work" / "dumps").size(), 1u);
        EXPECT_EQ(lineCount(readFile(dir.path() / "work" / "logs" / "dumps.log")), 1u);
        // The globals went while the exception passed: the program's back-end was deleted.
        EXPECT_THAT(run.err, HasSubstr("back-end deleted\n"));
    }
}

TEST(EntryChainProcessTest, DebugWordLeavesFailuresToTheRuntime) {
    TempDir dir;
    fs::create_directories(dir.path() / "work" / "logs");
    // appMain throws at "throw" before it reaches "jitd", so the word is read by the entry chain,
    // and the exception ends the process with SIGABRT and no dump.
    const ProbeRun run = runProbe(dir, {"throw", "jitd"});
    EXPECT_TRUE(run.signalled);
    EXPECT_EQ(run.status, 128 + SIGABRT);
    EXPECT_TRUE(filesIn(dir.path() / "work" / "dumps").empty());
    EXPECT_EQ(readFile(dir.path() / "work" / "logs" / "dumps.log"), "");

    // Only the exact word counts.
    for (const char* other : {"JITD", "jitdx", "jit"}) {
        TempDir again;
        const ProbeRun guarded = runProbe(again, {"throw", other});
        EXPECT_FALSE(guarded.signalled) << other;
        EXPECT_EQ(guarded.status, 129) << other;
    }
}

TEST(EntryChainProcessTest, TeardownReachesThePlainHandlerAfterTheGlobalsAreGone) {
    TempDir dir;
    // The return word comes last, so the exit status is 5 even though a check fails during
    // teardown.
    const ProbeRun run = runProbe(dir, {"backend", "check-after", "return", "5"});
    EXPECT_EQ(run.status, 5);
    // The program's back-end is deleted with the globals, before the late check fails; that
    // check reaches the plain handler (standard error, no kind) and the late line goes nowhere.
    const std::size_t deleted = run.err.find("back-end deleted\n");
    const std::size_t late = run.err.find("GASSERT failed at core_entry_probe:");
    ASSERT_NE(deleted, std::string::npos) << run.err;
    ASSERT_NE(late, std::string::npos) << run.err;
    EXPECT_LT(deleted, late);
    EXPECT_THAT(run.err, ::testing::ContainsRegex(
                             "GASSERT failed at core_entry_probe:[0-9]+ \\(after teardown\\)\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("after teardown")));
    // Only the line logged in main reaches the file; the line from the atexit handler is dropped.
    EXPECT_EQ(readFile(dir.path() / "backend.txt"), "[WARN] line in main\n");
}

}  // namespace
