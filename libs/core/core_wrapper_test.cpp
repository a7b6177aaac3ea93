/*
 * Tests a wrapper layer: bounded random draws with one seeded engine per thread, fixed-size
 * zero-filled text fields cut only at UTF-8 character boundaries, peer-address records with their
 * four-entry list, and file calls that set close-on-exec and refuse names that are not UTF-8.
 * Failed checks are caught by AssertCapture, which lets each test count the reports and read their
 * kind, file and message. The file tests each run in a fresh directory from mkdtemp that TearDown
 * removes with everything in it.
 */
#include "core_wrapper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_assert.h"

namespace NS_CORE {
namespace {

// The bounds run from 1, where only 0 is allowed, up to INT32_MAX, and the signed bound is cast so
// the comparison is unsigned; each bound gets 2000 draws.
TEST(RandomTest, DrawsStayBelowTheBound) {
    for (std::int32_t n : {1, 2, 3, 1000, 16777215, INT32_MAX}) {
        for (int i = 0; i < 2000; ++i)
            ASSERT_LT(Wrapper::randomBelow(n), static_cast<std::uint32_t>(n)) << n;
    }
}

// Missing one of four values in 1000 fair draws has a chance of about 4·(3/4)^1000, so a failure
// here means a biased or stuck draw, not bad luck.
TEST(RandomTest, SmallBoundsReachEveryValue) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(Wrapper::randomBelow(4));
    EXPECT_EQ(seen, (std::set<std::uint32_t>{0, 1, 2, 3}));
}

// A fresh capture for each bound keeps the counts apart, so each non-positive bound, INT32_MIN
// included, must give exactly one CHECKF from core_wrapper and the answer 0.
TEST(RandomTest, BoundOfZeroOrBelowAnswersZeroWithACheck) {
    for (std::int32_t n : {0, -1, INT32_MIN}) {
        AssertCapture capture;
        EXPECT_EQ(Wrapper::randomBelow(n), 0u);
        const auto reports = capture.reports();
        ASSERT_EQ(reports.size(), 1u) << n;
        EXPECT_EQ(reports[0].kind, "CHECKF");
        EXPECT_EQ(reports[0].file, "core_wrapper");
    }
}

// Called first thing on a new thread, these are the first eight outputs of that thread's engine.
std::vector<std::uint32_t> firstDraws() {
    std::vector<std::uint32_t> draws;
    for (int i = 0; i < 8; ++i) draws.push_back(Wrapper::randomBelow(INT32_MAX));
    return draws;
}

TEST(RandomTest, EachThreadSeedsItsOwnEngine) {
    // With a fixed or shared seed the first draws of fresh threads would repeat.
    std::vector<std::uint32_t> a, b;
    std::thread ta([&a] { a = firstDraws(); });
    std::thread tb([&b] { b = firstDraws(); });
    ta.join();
    tb.join();
    // Two runs of eight draws from a 31-bit range match only if both engines started in the same
    // state.
    EXPECT_NE(a, b);
}

TEST(RandomTest, SeedRandomCountsOncePerThread) {
    auto seedTwice = [] {
        Wrapper::seedRandom();
        Wrapper::seedRandom();
    };
    // The first thread runs before the baseline is read, so seeding done earlier by startup or by
    // other tests does not count.
    std::thread(seedTwice).join();
    const std::uint16_t before = Wrapper::seedCount();
    std::thread(seedTwice).join();
    std::thread(seedTwice).join();
    // Two threads that each seed twice must add 2, not 4; casting the difference back to 16 bits
    // keeps it right across a wrap, e.g. before 65535 and after 1 gives 2.
    EXPECT_EQ(static_cast<std::uint16_t>(Wrapper::seedCount() - before), 2u);
}

// The field as text up to its first NUL, and whether every byte after it is zero.
std::string fieldText(const char (&field)[Wrapper::FieldSize], bool* zeroTail) {
    // strnlen stops at FieldSize, so a field with no NUL yields all its bytes and an empty tail
    // that counts as zero.
    const std::size_t n = strnlen(field, Wrapper::FieldSize);
    *zeroTail = true;
    for (std::size_t i = n; i < Wrapper::FieldSize; ++i) {
        if (field[i] != '\0') *zeroTail = false;
    }
    return std::string(field, n);
}

// Each field starts filled with 'Z', so a missing zero fill shows as a tail that is not zero; a
// cut that would split a character drops all of it, e.g. a 3-byte euro sign at bytes 18-20 leaves
// only the 17 x's.
TEST(CopyFieldTest, CopiesZeroFillsAndCutsOnlyAtCharacterBoundaries) {
    const std::string a19(19, 'a');
    const std::string e = "\xC3\xA9";         // 2-byte UTF-8
    const std::string euro = "\xE2\x82\xAC";  // 3-byte UTF-8
    const struct {
        const char* name;
        std::string source;
        std::string kept;
        bool reported;
    } cases[] = {
        {"address", "127.100.100.200", "127.100.100.200", false},
        {"empty", "", "", false},
        {"19 bytes fit", a19, a19, false},
        {"20 bytes", a19 + "b", a19, true},
        {"25 bytes", std::string(25, 'x'), std::string(19, 'x'), true},
        {"2-byte char at bytes 19-20", std::string(18, 'x') + e + "yy", std::string(18, 'x'), true},
        {"3-byte char at bytes 18-20", std::string(17, 'x') + euro + "y", std::string(17, 'x'),
         true},
        {"whole 2-byte char at bytes 18-19", std::string(17, 'x') + e + "yy",
         std::string(17, 'x') + e, true},
        {"char starting at byte 20", std::string(19, 'x') + e, std::string(19, 'x'), true},
        // Nothing but continuation bytes: the walk stops at the start of the field.
        {"continuation bytes only", std::string(25, '\x80'), "", true},
    };
    for (const auto& c : cases) {
        char field[Wrapper::FieldSize];
        std::memset(field, 'Z', sizeof(field));
        AssertCapture capture;
        Wrapper::copyField(field, c.source.c_str());
        bool zeroTail = false;
        EXPECT_EQ(fieldText(field, &zeroTail), c.kept) << c.name;
        EXPECT_TRUE(zeroTail) << c.name;
        // Only a cut reports: 19 bytes or an empty source give no report, and anything longer
        // gives exactly one.
        EXPECT_EQ(capture.count(), c.reported ? 1u : 0u) << c.name;
    }
}

TEST(CopyFieldTest, ReportNamesTheSizeAndTheText) {
    char field[Wrapper::FieldSize];
    AssertCapture capture;
    const std::string source(25, 'q');
    Wrapper::copyField(field, source.c_str());
    const auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "CHECKF");
    EXPECT_EQ(reports[0].file, "core_wrapper");
    // The message holds the field size and the whole source, not the part that was kept.
    EXPECT_EQ(reports[0].message, "20 '" + source + "'");
}

TEST(CopyFieldTest, NullTextGivesAnEmptyField) {
    char field[Wrapper::FieldSize];
    std::memset(field, 'Z', sizeof(field));
    // A null source is taken as empty text, and the field is still zeroed to its end.
    Wrapper::copyField(field, nullptr);
    bool zeroTail = false;
    EXPECT_EQ(fieldText(field, &zeroTail), "");
    EXPECT_TRUE(zeroTail);
}

TEST(PeerAddressTest, NewRecordIsAllZero) {
    const PeerAddress peer;
    const char zeros[Wrapper::FieldSize] = {};
    EXPECT_EQ(std::memcmp(peer.text, zeros, sizeof(zeros)), 0);
    EXPECT_EQ(peer.port, 0);
    EXPECT_EQ(peer.list.count, 0);
    // The last of the four entries is zero too, so the whole list is cleared, not just its count.
    EXPECT_EQ(peer.list.entries[3].value, 0);
    EXPECT_EQ(peer.list.entries[3].text[0], '\0');
}

TEST(PeerAddressTest, FromSocketAddressTakesDottedTextAndHostOrderPort) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port goes in network order through htons and must come back as 34001 in host order.
    sa.sin_port = htons(34001);
    ASSERT_EQ(inet_pton(AF_INET, "127.100.100.200", &sa.sin_addr), 1);
    const PeerAddress peer = PeerAddress::fromSockAddr(sa);
    EXPECT_STREQ(peer.text, "127.100.100.200");
    EXPECT_EQ(peer.port, 34001);
    EXPECT_EQ(peer.list.count, 0);
}

TEST(AddressListTest, HoldsFourEntriesThenRefuses) {
    AddressList list;
    // The values 7 to 10 go in, so the fourth entry holds 10; a fifth add returns false, reports
    // once and leaves the count and the entries as they were.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(list.add("127.0.0.11", i + 7));
    AssertCapture capture;
    EXPECT_FALSE(list.add("127.0.0.12", 99));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_EQ(list.count, 4);
    EXPECT_STREQ(list.entries[3].text, "127.0.0.11");
    EXPECT_EQ(list.entries[3].value, 10);
}

TEST(EmptyTextTest, IsOneSharedEmptyString) {
    EXPECT_TRUE(Wrapper::emptyText().empty());
    // The same address on two calls shows one shared object, not a new string each time.
    EXPECT_EQ(&Wrapper::emptyText(), &Wrapper::emptyText());
}

}  // namespace
}  // namespace NS_CORE

// ---- files --------------------------------------------------------------------------------

namespace NS_CORE {
namespace {

class WrapperFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/core_wrapper_test.XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        d_dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(d_dir); }
    std::string path(const char* name) const { return d_dir + "/" + name; }

    std::string d_dir;
    // Lives for the whole test, so any test can assert that no check failed.
    AssertCapture d_checks;
};

TEST_F(WrapperFileTest, OpenAndFopenNeverLeakIntoChildren) {
    const std::string name = path("a");
    const int fd = Wrapper::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(Wrapper::fileWrite(fd, "abcd", 4), 4);
    struct stat st {};
    ASSERT_EQ(Wrapper::fileStat(fd, st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Wrapper::fileSeek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(Wrapper::fileCommit(fd), 0);
    ::close(fd);

    std::FILE* f = Wrapper::fopen(name.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Both open and fopen must set FD_CLOEXEC, so a child process started by exec does not inherit
    // the descriptor.
    EXPECT_TRUE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC);
    char buffer[8] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), f), 4u);
    EXPECT_STREQ(buffer, "abcd");
    std::fclose(f);
    EXPECT_EQ(d_checks.count(), 0u);
}

// The lone lead byte \xc3 makes the name invalid; open and unlink fail with -1 without a report,
// while fopen reports once for the name and once for the mode.
TEST_F(WrapperFileTest, NamesThatAreNotUtf8FailBeforeAnySystemCall) {
    const std::string bad = path("bad\xc3");
    errno = 0;
    EXPECT_EQ(Wrapper::open(bad.c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Wrapper::unlink(bad.c_str()), -1);
    EXPECT_EQ(d_checks.count(), 0u);
    EXPECT_EQ(Wrapper::fopen(bad.c_str(), "w"), nullptr);
    EXPECT_EQ(Wrapper::fopen(path("ok").c_str(), "w\xff"), nullptr);
    const auto reports = d_checks.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].file, "core_wrapper_win32");
    EXPECT_EQ(reports[0].message, bad);
    EXPECT_EQ(reports[1].file, "core_wrapper_win32");
    // fopen reports the mode with an e appended; the literal is split because "\xffe" would be
    // read as one hex escape.
    EXPECT_EQ(reports[1].message,
              "w\xff"
              "e");
    EXPECT_FALSE(std::filesystem::exists(bad));
    // Neither call may create a file, so each must fail before any system call.
    EXPECT_FALSE(std::filesystem::exists(path("ok")));
}

// The file is made read-only first, yet unlink must still remove it; a second unlink fails with
// ENOENT and raises no check.
TEST_F(WrapperFileTest, UnlinkDeletesReadOnlyFilesAndKeepsTheFirstError) {
    const std::string name = path("ro");
    std::ofstream(name) << "x";
    ASSERT_EQ(::chmod(name.c_str(), 0400), 0);
    EXPECT_EQ(Wrapper::unlink(name.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(name));

    errno = 0;
    EXPECT_EQ(Wrapper::unlink(name.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(d_checks.count(), 0u);
}

TEST(WrapperProgramTest, ProgramFileNameHasNoFolder) {
    // The expected value is this test program's own name, so the test passes only in a binary of
    // that name.
    EXPECT_EQ(Wrapper::programFileName(), "core_threaded_tests");
}

}  // namespace
}  // namespace NS_CORE
