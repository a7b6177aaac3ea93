// Test support (header only): a scratch working directory with the default folder table, for the
// tests that write dumps or run programs that do, a runner for such programs, and readers of the
// files they leave.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_paths.h"
#include "core_stacktrace_win32.h"
#include "core_testsupport.h"
#include "platform_module.h"

extern char** environ;

namespace NS_CORE {
namespace testing {

inline std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A scratch working directory with the default folder table.
class DumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        d_start = std::filesystem::current_path();
        d_dir = std::filesystem::temp_directory_path() /
                ("vm_dump_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(d_dir);
        std::filesystem::create_directories(d_dir / "work/logs");
        std::filesystem::current_path(d_dir);
        NS_CORE::Paths::setDefaults();
    }
    void TearDown() override {
        NS_PLATFORM::setModuleFileNameOverride(std::nullopt);
        std::filesystem::current_path(d_start);
        std::filesystem::remove_all(d_dir);
    }
    // The dump files in a folder, by name.
    static std::vector<std::filesystem::path> dumpsIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> out;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error))
            if (it->path().extension() == ".dmp") out.push_back(it->path());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The one dump of work/dumps; empty when there is none or more than one.
    std::filesystem::path dumpFile() const {
        const auto dumps = dumpsIn(d_dir / "work/dumps");
        return dumps.size() == 1 ? dumps[0] : std::filesystem::path();
    }
    // "<program>-<version>-YYYYMMDD-HHMMSS-<pid>.dmp", as a pattern.
    static std::string dumpNamePattern(const std::string& program, pid_t pid) {
        return program + "-" + NS_CORE::minidumpVersion() + "-[0-9]{8}-[0-9]{6}-" +
               std::to_string(pid) + "(-[0-9]+)?\\.dmp";
    }
    std::filesystem::path d_start;
    std::filesystem::path d_dir;
};

struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status, or the signal that ended the child
    bool killedBySignal = false;
    bool timedOut = false;  // still running after the limit, and killed (nothing else set)
};

// Runs args[0] (a path) with args in dir, its standard output and error going to stdout.txt and
// stderr.txt there. A child still running after `limit` is killed, so that a test fails instead
// of hanging.
inline ChildResult runChild(const std::filesystem::path& dir, std::vector<std::string> args,
                            std::chrono::seconds limit = std::chrono::seconds(60)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ChildResult result;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timedOut = true;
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

// The child's standard output and error, for failure messages.
inline std::string childOutput(const std::filesystem::path& dir) {
    return "stdout:\n" + readFile(dir / "stdout.txt") + "\nstderr:\n" +
           readFile(dir / "stderr.txt");
}

}  // namespace testing
}  // namespace NS_CORE
