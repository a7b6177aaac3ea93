/*
 * Tests of File, each in a fresh temporary folder made by SetUp and removed by TearDown. The
 * fixture captures check reports and log lines, so each test can prove which checks fired and what
 * was logged. The tests cover appending to existing content and close resetting the object, misuse
 * raising exactly one CHECKF while leaving state alone, WARN logging gated by setLogErrors, and a
 * FIFO write that signals keep interrupting and that must still deliver every byte in order.
 */
#include "utl_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core_assert.h"
#include "core_testlog.h"

namespace {

using NS_UTL::File;
using ::testing::ElementsAre;

std::string readAll(const std::string& path) {
    // Binary mode, so the bytes are compared exactly as written.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in pattern itself, so pattern then holds the folder's name;
        // a null result means no folder was made.
        char pattern[] = "/tmp/utl_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(d_dir); }
    std::string path(const char* name) const { return d_dir + "/" + name; }

    std::string d_dir;
    // Collects the check reports raised while the test runs; the tests read their count and
    // content to prove which checks fired.
    NS_CORE::AssertCapture d_checks;
    NS_CORE::testing::LogRecorder d_log;
};

TEST_F(FileTest, OpenAppendsWritesSizesAndCloseResets) {
    const std::string name = path("a.txt");
    { std::ofstream(name, std::ios::binary) << "old"; }
    File file;
    ASSERT_TRUE(file.openFile(name));
    EXPECT_EQ(file.path(), name);
    // 167 is File::OpenMode (0xa7) and 384 is 0600 in octal.
    EXPECT_EQ(file.mode(), 167);
    EXPECT_EQ(file.permission(), 384);
    EXPECT_EQ(file.writeFrom(GBufView(std::string_view("abc"))), 3);
    EXPECT_EQ(file.writeFrom(GBufView(std::string_view("de"))), 2);
    EXPECT_EQ(file.totalWritten(), 5u);
    // 3 bytes already there plus 5 appended make 8, while totalWritten counts only this object's
    // 5.
    EXPECT_EQ(file.size(), 8);
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.path(), "");
    EXPECT_EQ(file.totalWritten(), 0u);
    EXPECT_EQ(file.mode(), 0);
    EXPECT_EQ(readAll(name), "oldabcde");

    // A new file gets 0600.
    const std::string fresh = path("fresh.txt");
    // A closed object can be opened again.
    ASSERT_TRUE(file.openFile(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST_F(FileTest, MisuseIsReportedAndChangesNothing) {
    struct Case {
        const char* what;
        bool open;  // whether the object holds "a.txt" before the action
        std::function<void(File&, const std::string&)> action;
        std::string message;  // of the one expected check
    };
    // Every case expects exactly one CHECKF; only the second open carries a message, naming both
    // files.
    const Case cases[] = {
        {"write while closed", false,
         [](File& f, const std::string&) {
             EXPECT_EQ(f.writeFrom(GBufView(std::string_view("x"))), -1);
         },
         ""},
        {"size while closed", false, [](File& f, const std::string&) { EXPECT_EQ(f.size(), -1); },
         ""},
        {"write without the writable bit", true,
         [](File& f, const std::string&) {
             // Clears only the writable bit and keeps the other mode bits.
             f.setMode(f.mode() & ~File::ModeWritable);
             EXPECT_EQ(f.writeFrom(GBufView(std::string_view("x"))), -1);
         },
         ""},
        {"second open", true,
         [](File& f, const std::string& dir) {
             EXPECT_FALSE(f.openFile(dir + "/b.txt"));
             EXPECT_EQ(f.path(), dir + "/a.txt");
             EXPECT_TRUE(f.isOpen());
         },
         "can't open '" + d_dir + "/b.txt', '" + d_dir + "/a.txt' already open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        d_checks.clear();
        File file;
        if (c.open) {
            // Opening creates an empty a.txt, which must still be empty at the end.
            ASSERT_TRUE(file.openFile(path("a.txt")));
        }
        c.action(file, d_dir);
        const auto reports = d_checks.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, "CHECKF");
        EXPECT_EQ(reports[0].file, "utl_file");
        EXPECT_EQ(reports[0].message, c.message);
        file.close();
        // The second close must raise no report, or the count above would be wrong on the next
        // loop pass.
        file.close();  // closing a closed object does nothing
    }
    // A refused second open creates nothing, and no refused write reaches a.txt.
    EXPECT_FALSE(std::filesystem::exists(path("b.txt")));
    EXPECT_EQ(readAll(path("a.txt")), "");
}

TEST_F(FileTest, FailuresAreLoggedOnWarnOnlyWhileLoggingErrors) {
    const std::string missing = path("no/such/dir.txt");
    File file;
    EXPECT_FALSE(file.openFile(missing));
    // The missing folder no/such gives ENOENT; the WARN line shows mode 167 and permission 384.
    EXPECT_EQ(file.lastError(), ENOENT);
    EXPECT_THAT(d_log.labelled(),
                ElementsAre("WARN File:openFile(" + missing + ",167,384) - failed opening"));

    d_log.clear();
    file.setLogErrors(false);
    EXPECT_FALSE(file.openFile(missing));
    EXPECT_TRUE(d_log.lines().empty());

    // A device that refuses every write.
    file.setLogErrors(true);
    // /dev/full opens normally but refuses every write with ENOSPC (error 28).
    ASSERT_TRUE(file.openFile("/dev/full"));
    EXPECT_EQ(file.writeFrom(GBufView(std::string_view("abc"))), -1);
    EXPECT_EQ(file.lastError(), ENOSPC);
    EXPECT_THAT(d_log.labelled(), ElementsAre("WARN File(/dev/full):writeFrom - failed writing 3 "
                                              "bytes with error 28:No space left on device"));
    EXPECT_EQ(d_checks.count(), 0u);
}

// A FIFO whose reader is slow and whose writer is interrupted by signals: write(2) returns
// short counts and EINTR, and every byte must still arrive once and in order.
TEST_F(FileTest, InterruptedAndShortWritesAreContinued) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the write is cut short
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    // Byte i is i*7 + i/4096 cut to a char, so each 4096-byte block is shifted by one: a block
    // lost, repeated or reordered changes the content.
    std::string data(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

    File file;
    ASSERT_TRUE(file.openFile(fifo));  // read-write: opening does not wait for a reader
    const int reader = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    std::atomic<bool> done{false};
    int result = 0;
    // Taken on the thread that will call writeFrom, so the signals land during its write calls.
    const pthread_t writerThread = ::pthread_self();
    std::thread readerThread([&] {
        std::string got;
        char buffer[1024];
        while (got.size() < data.size()) {
            const ssize_t n = ::read(reader, buffer, sizeof(buffer));
            // read returns 0 once the last write end is closed, which file.close() does below.
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            // One signal per chunk read, sent only while writeFrom has not returned.
            if (!done.load()) ::pthread_kill(writerThread, SIGUSR1);
        }
        EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
    });
    // The length is passed as int32; 2 MiB fits.
    result = file.writeFrom(GBufView(data.data(), static_cast<std::int32_t>(data.size())));
    done.store(true);
    // Read before close, because close resets the count to 0.
    const std::uint64_t total = file.totalWritten();
    file.close();  // the reader sees the end of the stream even when bytes went missing
    readerThread.join();
    ::close(reader);
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, static_cast<int>(data.size()));
    EXPECT_EQ(total, data.size());
    EXPECT_EQ(d_checks.count(), 0u);
}

}  // namespace
