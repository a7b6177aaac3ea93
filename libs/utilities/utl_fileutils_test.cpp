/*
 * Tests FileUtils against real files in a fresh temporary folder per test, checking results, file
 * contents, the folder's entries, log lines and captured reports. Each test builds files with
 * writeAll or pattern, calls exists, isFile, renameFile or copy, then reads the outcome back with
 * readAll and entries. The fixture's AssertCapture and LogRecorder collect what the calls raise,
 * so each test can demand exactly the lines it expects and, in most, no reports at all. Two tests
 * change process-wide state (a file-size limit, signal handlers) and restore it after the call
 * under test.
 */
#include "utl_fileutils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core_assert.h"
#include "core_testlog.h"

namespace {

using NS_UTL::FileUtils;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Reads the whole file as raw bytes, so binary pattern data compares exactly.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const std::string& data) {
    // Truncates first, so a longer previous content never survives under a shorter one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    // i*31 alone repeats every 256 bytes, so every 32768-byte chunk would be identical; the i>>9
    // term makes bytes 32768 apart differ by 64 in that term, so a chunk copied twice, dropped or
    // out of order does not match.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 9));
    return data;
}

class FileUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's with a unique name and creates the folder, so runs never
        // share files.
        char templ[] = "/tmp/utl_fileutils_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        d_dir = templ;
    }
    // Removes the folder with everything left in it, including any temporary copy file.
    void TearDown() override { std::filesystem::remove_all(d_dir); }
    std::string path(const std::string& name) const { return d_dir + "/" + name; }
    // The folder's entries, so that a left-over temporary file shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(d_dir))
            out.push_back(e.path().filename().string());
        // Sorted so ElementsAre can name entries alphabetically; directory iteration has no set
        // order.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string d_dir;
    // Keeps the reports raised during the test; most tests end by checking how many.
    NS_CORE::AssertCapture d_checks;
    // Records the test's log lines, read back with lines() or labelled() and emptied with clear().
    NS_CORE::testing::LogRecorder d_log;
};

TEST_F(FileUtilsTest, ExistsTellsFilesFromFolders) {
    writeAll(path("f"), "x");
    ASSERT_TRUE(std::filesystem::create_directory(path("d")));
    struct Case {
        std::string path;
        bool exists;
        bool isDirectory;
    };
    // A trailing slash or backslash on a folder still finds it, and the root counts as a folder.
    const Case cases[] = {
        {path("f"), true, false},  {path("d"), true, true},         {path("d/"), true, true},
        {path("d\\"), true, true}, {path("missing"), false, false}, {"/", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool isDirectory = !c.isDirectory;  // must be overwritten when the path exists
        EXPECT_EQ(FileUtils::exists(c.path, &isDirectory), c.exists);
        if (c.exists) {
            EXPECT_EQ(isDirectory, c.isDirectory);
        }
        // Also called without the out-parameter, which the header allows to be null.
        EXPECT_EQ(FileUtils::exists(c.path), c.exists);
        EXPECT_EQ(FileUtils::isFile(c.path), c.exists && !c.isDirectory);
    }
    EXPECT_EQ(d_checks.count(), 0u);

    // An empty path and a name that is not UTF-8 are failed checks.
    EXPECT_FALSE(FileUtils::exists(""));
    EXPECT_FALSE(FileUtils::exists(path("bad\xff")));
    // Each failed check reports the same source file with the path as message, empty for the empty
    // path.
    const auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].file, "utl_fileutils_win32");
    EXPECT_EQ(reports[0].message, "");
    EXPECT_EQ(reports[1].file, "utl_fileutils_win32");
    EXPECT_EQ(reports[1].message, path("bad\xff"));
}

TEST_F(FileUtilsTest, RenameReplacesAnExistingTargetAndLogsFailures) {
    writeAll(path("from"), "new");
    writeAll(path("to"), "old and longer");
    // The target already exists and is longer; afterwards it must hold exactly the source's bytes.
    EXPECT_TRUE(FileUtils::renameFile(path("from"), path("to")));
    EXPECT_EQ(readAll(path("to")), "new");
    EXPECT_FALSE(std::filesystem::exists(path("from")));
    EXPECT_THAT(d_log.lines(), IsEmpty());

    // The source is gone now, so this fails with the system's reason, logged as one INFO line
    // naming both paths.
    EXPECT_FALSE(FileUtils::renameFile(path("from"), path("to")));
    EXPECT_THAT(d_log.labelled(),
                ElementsAre("INFO UTL::FileUtils::renameFile - '" + path("from") + "'=>'" +
                            path("to") + "' failed : No such file or directory"));
    // Quiet form: the reason comes back and nothing reaches the log.
    d_log.clear();
    std::string failure;
    EXPECT_FALSE(FileUtils::renameFile(path("from"), path("to"), &failure));
    // The stored reason is the log text without its level and label prefix.
    EXPECT_EQ(failure,
              "'" + path("from") + "'=>'" + path("to") + "' failed : No such file or directory");
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(FileUtilsTest, CopyReplacesTheDestinationWithTheWholeSource) {
    struct Case {
        const char* what;
        std::size_t size;
        const char* existing;  // destination content before, null for none
    };
    // Sizes sit around the 32768-byte chunk: 65536 ends on a chunk boundary, so only the next
    // read's 0 ends the copy; 32769 leaves one byte for a second read; 1000003 is 30 full chunks
    // (983040 bytes) and one of 16963.
    const Case cases[] = {
        {"empty file", 0, nullptr},
        {"one byte", 1, nullptr},
        {"exactly two chunks", 65536, nullptr},
        {"chunk and a bit", 32769, nullptr},
        {"larger destination is truncated", 10, "a destination much longer than the source"},
        {"large", 1000003, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = pattern(c.size);
        writeAll(path("src"), data);
        // Each case starts with no destination unless it supplies one.
        std::filesystem::remove(path("dst"));
        if (c.existing) writeAll(path("dst"), c.existing);
        EXPECT_TRUE(FileUtils::copy(path("src"), path("dst")));
        ASSERT_TRUE(std::filesystem::exists(path("dst")));
        EXPECT_TRUE(readAll(path("dst")) == data);
        // Only dst and src remain: the temporary file has replaced the destination rather than
        // staying beside it.
        EXPECT_THAT(entries(), ElementsAre("dst", "src"));
    }
    EXPECT_THAT(d_log.lines(), IsEmpty());
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(FileUtilsTest, FailedCopyLeavesTheDestinationAsItWas) {
    ASSERT_TRUE(std::filesystem::create_directory(path("folder")));
    struct Case {
        const char* what;
        std::string from;
        std::string to;
        std::string line;  // the WARN line
    };
    // The cases fail at different steps: opening the source, reading it (a folder opens but its
    // read fails with the error shown), and creating the temporary file in a folder that does not
    // exist.
    const Case cases[] = {
        {"missing source", path("missing"), path("dst"),
         "WARN UTL::FileUtils::copy - failed opening '" + path("missing") + "' for reading"},
        {"source opens but cannot be read", path("folder"), path("dst"),
         "WARN UTL::FileUtils::copy - error reading from " + path("folder") +
             " (21:Is a directory)"},
        {"destination folder missing", path("src"), path("nowhere/dst"),
         "WARN UTL::FileUtils::copy - failed opening '" + path("nowhere/dst") + "' for writing"},
    };
    writeAll(path("src"), "source");
    // Each case runs without and with a previous destination, showing a failure neither creates
    // one nor touches one.
    for (const bool existing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", existing destination" : ""));
            d_log.clear();
            std::filesystem::remove(path("dst"));
            if (existing) writeAll(path("dst"), "previous");
            EXPECT_FALSE(FileUtils::copy(c.from, c.to));
            EXPECT_THAT(d_log.labelled(), ElementsAre(c.line));
            EXPECT_EQ(std::filesystem::exists(path("dst")), existing);
            if (existing) {
                EXPECT_EQ(readAll(path("dst")), "previous");
            }
            // No temporary file is left behind in either run.
            if (existing)
                EXPECT_THAT(entries(), ElementsAre("dst", "folder", "src"));
            else
                EXPECT_THAT(entries(), ElementsAre("folder", "src"));
        }
    }
    EXPECT_EQ(d_checks.count(), 0u);
}

// The file-size limit makes the system refuse part of a write and then the rest: the copy
// must report the failure and leave neither a partial destination nor its temporary file.
TEST_F(FileUtilsTest, WriteFailureMidwayLeavesNoPartialDestination) {
    const std::string data = pattern(100000);
    writeAll(path("src"), data);
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        d_log.clear();
        std::filesystem::remove(path("dst"));
        if (existing) writeAll(path("dst"), "previous");
        struct rlimit before {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit small = before;
        // The first chunk fills 32768 bytes; the second may only grow the file to 40000, so 40000
        // - 32768 = 7232 of its bytes are written, the figure in the expected WARN line.
        small.rlim_cur = 40000;  // inside the second chunk
        // Ignored, a write past the limit returns an error instead of ending the process with
        // SIGXFSZ.
        const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool copied = FileUtils::copy(path("src"), path("dst"));
        // The limit goes back right after the call, before the checks below run.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        ::signal(SIGXFSZ, previousHandler);

        EXPECT_FALSE(copied);
        EXPECT_THAT(
            d_log.labelled(),
            ElementsAre("WARN UTL::FileUtils::copy - only wrote 7232 of 32768 to " + path("dst")));
        EXPECT_EQ(std::filesystem::exists(path("dst")), existing);
        if (existing) {
            EXPECT_EQ(readAll(path("dst")), "previous");
        }
        // Only src, plus dst when it existed: no temporary file is left.
        EXPECT_EQ(entries().size(), existing ? 2u : 1u);
    }
}

// A FIFO delivers what its writer has written so far: most reads return far fewer than 32768
// bytes long before the end. The copy must go on until the read that returns 0.
TEST_F(FileUtilsTest, ShortReadsFromAFifoAreCopiedWhole) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 200017 bytes: 200 pieces of 1000 and a last one of 17.
    const std::string data = pattern(200 * 1000 + 17);
    // A copy that stops early closes the FIFO under the writer: that must fail the writer's
    // check, not end the process.
    const auto previousHandler = ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> copyDone{false};
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for the copy to open it
        ASSERT_GE(fd, 0);
        std::size_t sent = 0;
        while (sent < data.size()) {
            // Pieces of at most 1000 bytes, far below the 32768 one read asks for.
            const std::size_t piece = std::min<std::size_t>(1000, data.size() - sent);
            ASSERT_EQ(::write(fd, data.data() + sent, piece), static_cast<ssize_t>(piece));
            sent += piece;
            // Wait until the copy has taken this piece, so each read sees one small piece.
            int waiting = 1;
            // FIONREAD gives the bytes still unread in the pipe; copyDone ends the wait if the
            // copy returned without draining it, so join cannot hang.
            while (waiting > 0 && !copyDone.load()) {
                ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
                if (waiting > 0) std::this_thread::yield();
            }
        }
        ::close(fd);
    });
    const bool copied = FileUtils::copy(fifo, path("dst"));
    // Set only after copy returns, so the writer's wait loop can tell a finished reader from a
    // slow one.
    copyDone.store(true);
    // Joined before SIGPIPE is restored, so any late write still sees it ignored.
    writer.join();
    ::signal(SIGPIPE, previousHandler);
    EXPECT_TRUE(copied);
    const std::string got = readAll(path("dst"));
    EXPECT_EQ(got.size(), data.size());
    // Size first, then content, so a short copy shows the byte counts.
    EXPECT_TRUE(got == data);
    EXPECT_THAT(d_log.lines(), IsEmpty());
}

}  // namespace
