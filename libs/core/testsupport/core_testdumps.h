// Test support (header only): a scratch working directory with the default folder table, for the
// tests that write dumps or run programs that do, and readers of the files they leave.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_paths.h"
#include "core_stacktrace_win32.h"
#include "platform_module.h"

namespace NS_CORE {
namespace testing {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

}  // namespace testing
}  // namespace NS_CORE
