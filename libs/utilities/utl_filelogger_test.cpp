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
#include "core_testcapture.h"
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

// A log that cannot be moved aside (a folder at the old file's name, which the service's
// account can plant) is emptied in place each time a line takes it past its limit, rather than
// grow without bound; that is said once on standard error, never as a check report per line
// (which would come back into the log hub). Once a rotation succeeds again, a new failure is
// said again.
TEST_F(FileLoggerTest, ALogThatCannotBeMovedAsideStaysWithinItsLimit) {
    const fs::path log = d_dir / "service.log";
    const fs::path aside = d_dir / "service.log.old";
    struct Row {
        const char* name;
        fs::path plant;
    } rows[] = {{"a folder with an entry", aside / "inside"}, {"an empty folder", aside}};
    constexpr std::uint32_t kLimit = 100;
    const std::string told = " cannot move the log file " + log.string() + " aside to " +
                             aside.string() +
                             " (it is a folder): it is emptied in place instead each time it "
                             "grows beyond 100 bytes\n";
    static const std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d( .*\n)$)");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(aside);
        fs::remove(log);
        ASSERT_TRUE(fs::create_directories(row.plant));
        NS_UTL::FileLogger logger(d_dir.string(), "service.log", kLimit, 1);
        NS_CORE::AssertCapture checks;
        NS_CORE::testing::OutputCapture capture(STDERR_FILENO);
        // Lines of 61 bytes: every second one takes the file past its limit.
        for (int i = 0; i < 13; ++i) {
            line(logger, 40, static_cast<char>('a' + i));
            EXPECT_LE(fs::file_size(log), kLimit) << "after line " << i;
        }
        const std::string said = capture.text();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(said, m, stamped)) << said;
        EXPECT_EQ(m[1].str(), told);
        EXPECT_EQ(checks.count(), 0u);
        EXPECT_TRUE(fs::is_directory(row.plant));
        // The line since the file was last emptied is there.
        EXPECT_EQ(texts(log), std::vector<std::string>{std::string(40, 'm')});

        // With the folder gone the file is moved aside again; planted anew, it is said anew.
        fs::remove_all(aside);
        line(logger, 40, 'n');
        EXPECT_EQ(texts(aside),
                  (std::vector<std::string>{std::string(40, 'm'), std::string(40, 'n')}));
        EXPECT_FALSE(fs::exists(log));
        fs::remove(aside);
        ASSERT_TRUE(fs::create_directories(row.plant));
        NS_CORE::testing::OutputCapture again(STDERR_FILENO);
        for (int i = 0; i < 4; ++i) line(logger, 40, 'o');
        const std::string saidAgain = again.text();
        ASSERT_TRUE(std::regex_match(saidAgain, m, stamped)) << saidAgain;
        EXPECT_EQ(m[1].str(), told);
        EXPECT_LE(fs::file_size(log), kLimit);
        EXPECT_EQ(checks.count(), 0u);
    }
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
