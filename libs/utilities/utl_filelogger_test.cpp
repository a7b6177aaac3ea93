#include "utl_filelogger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_v2masterlogger.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The texts of a log file's lines, without their time stamps (which are checked for shape).
std::vector<std::string> texts(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, stamp)) << line;
        out.push_back(m.size() > 1 ? m[1].str() : line);
    }
    return out;
}

class FileLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/utl_filelogger_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
    }
    void TearDown() override { fs::remove_all(d_dir); }

    // Writes a line whose text is n characters long: the line takes n + 21 bytes.
    static void line(NS_UTL::FileLogger& logger, std::size_t n, char fill = 'x') {
        const std::string text(n, fill);
        logger.log(NS_CORE::LOG_INFO, 0, nullptr, 4, text.data(),
                   static_cast<std::int32_t>(text.size()));
    }

    fs::path d_dir;
};

TEST_F(FileLoggerTest, LineIsStampTextAndLineFeed) {
    NS_UTL::FileLogger logger(d_dir.string(), "service.log", 5000000, 1);
    const char text[] = "Running and more that is not part of the line";
    logger.log(NS_CORE::LOG_INFO, 3, nullptr, 4, text, 7);
    const std::string content = readFile(d_dir / "service.log");
    ASSERT_EQ(content.size(), 19u + 1 + 7 + 1);
    EXPECT_EQ(content.substr(19), " Running\n");
    EXPECT_EQ(texts(d_dir / "service.log"), std::vector<std::string>{"Running"});
    EXPECT_EQ(fs::status(d_dir / "service.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(FileLoggerTest, RotatesOnlyWhenAWritePassesTheLimit) {
    const fs::path log = d_dir / "service.log";
    const fs::path old = d_dir / "service.log.old";
    struct Step {
        std::size_t textLength;
        std::uintmax_t logSize;  // 0: no log file
        std::uintmax_t oldSize;  // 0: no old file
    };
    // Limit 100: a line of 79 characters makes exactly 100 bytes and stays; the next line
    // lands in the same file, which then becomes the old one; the one after starts anew.
    const std::vector<Step> steps = {
        {79, 100, 0}, {0, 0, 121}, {5, 26, 121}, {80, 0, 127},  // an existing old file is replaced
    };
    NS_UTL::FileLogger logger(d_dir.string(), "service.log", 100, 1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        line(logger, steps[i].textLength);
        EXPECT_EQ(fs::exists(log) ? fs::file_size(log) : 0u, steps[i].logSize);
        EXPECT_EQ(fs::exists(old) ? fs::file_size(old) : 0u, steps[i].oldSize);
    }
    EXPECT_EQ(texts(old), (std::vector<std::string>{"xxxxx", std::string(80, 'x')}));
}

TEST_F(FileLoggerTest, NumberedRotationKeepsTheNewestCount) {
    NS_UTL::FileLogger logger(d_dir.string(), "app.log", 10, 2);
    for (char c : std::string("abcde")) line(logger, 1, c);  // each line rotates at once
    EXPECT_FALSE(fs::exists(d_dir / "app.log"));
    EXPECT_EQ(texts(d_dir / "app.log.0"), std::vector<std::string>{"e"});
    EXPECT_EQ(texts(d_dir / "app.log.1"), std::vector<std::string>{"d"});
    EXPECT_EQ(texts(d_dir / "app.log.2"), std::vector<std::string>{"c"});
    EXPECT_FALSE(fs::exists(d_dir / "app.log.3"));
}

// The log folder may be another account's: a link at the file's name is never written through.
TEST_F(FileLoggerTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    const fs::path logs = d_dir / "logs";
    fs::create_directories(logs);
    { std::ofstream(d_dir / "root-only") << "keep\n"; }
    fs::create_symlink(d_dir / "root-only", logs / "service.log");
    NS_UTL::FileLogger logger(logs.string(), "service.log", 5000000, 1);
    NS_CORE::AssertCapture checks;
    line(logger, 3);
    ASSERT_EQ(checks.count(), 1u);
    EXPECT_EQ(checks.reports()[0].message,
              (logs / "service.log").string() + ": it is a symbolic link");
    std::ifstream in(d_dir / "root-only");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep\n");
}

TEST_F(FileLoggerTest, MissingFolderLosesEachLineWithOneReport) {
    const fs::path missing = d_dir / "work" / "logs";
    NS_UTL::FileLogger logger(missing.string(), "service.log", 5000000, 1);
    NS_CORE::AssertCapture checks;
    line(logger, 3);
    line(logger, 3);
    EXPECT_EQ(checks.count(), 2u);
    for (const auto& report : checks.reports()) {
        EXPECT_EQ(report.file, "utl_filelogger");
        EXPECT_EQ(report.message,
                  (missing / "service.log").string() + ": No such file or directory");
    }
    EXPECT_FALSE(fs::exists(d_dir / "work"));
}

TEST_F(FileLoggerTest, FailedRotationIsReportedAndRetriedWithTheNextLine) {
    fs::create_directory(d_dir / "service.log.old");  // a folder cannot be replaced by a file
    fs::create_directory(d_dir / "service.log.old" / "inside");
    NS_UTL::FileLogger logger(d_dir.string(), "service.log", 10, 1);
    NS_CORE::AssertCapture checks;
    line(logger, 1);
    line(logger, 1);
    ASSERT_EQ(checks.count(), 2u);
    const std::string path = (d_dir / "service.log").string();
    EXPECT_EQ(checks.reports()[0].message, "failed renaming " + path + " to " + path + ".old");
    EXPECT_EQ(fs::file_size(d_dir / "service.log"), 44u);  // both lines stayed
}

TEST_F(FileLoggerTest, HubLinesArriveWithTheirContext) {
    NS_CORE::MasterLogger::instance().setImpl(
        new NS_UTL::FileLogger(d_dir.string(), "service.log", 5000000, 1));
    NS_LOG_CTX(NS_CORE::LOG_WARN, "CopyDependencies", "Failed copying '%s'", "DHS.dll");
    NS_LOG_RAW(NS_CORE::LOG_INFO, "Running");
    NS_CORE::MasterLogger::instance().setImpl(nullptr);
    NS_LOG_RAW(NS_CORE::LOG_INFO, "after the back-end is gone");
    EXPECT_EQ(texts(d_dir / "service.log"),
              (std::vector<std::string>{"CopyDependencies - Failed copying 'DHS.dll'", "Running"}));
}

}  // namespace
