/*
 * Tests RegistryKey against a text registry file that the platform layer reads from the path in an
 * environment variable. SetUp points that variable at a fresh temporary folder for each test, and
 * TearDown removes both. The cases cover text reads across the first buffer's size and across
 * value types, the raw bytes a consumer sees, a refused second open and a read before any open.
 * They also check the log lines that name the file read and say why a value or an open failed.
 */
#include "utl_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"

namespace fs = std::filesystem;
using NS_CORE::LOG_INFO;
using NS_CORE::LOG_WARN;

namespace {

// Every test opens this key path below HKEY_LOCAL_MACHINE, and SetUp writes values under it.
const char* const kKey = "SOFTWARE\\Wow6432Node\\Vendor\\{1234}";
// What follows the reason of a value that was simply never stored.
const char* const kNotStored =
    "; nothing is stored yet, which is no fault (a first run, or nothing installed)";

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/utl_registry_XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so pattern holds the created folder's name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
        d_file = d_dir / "hklm.reg";
        ::setenv(NS_PLATFORM::kRegistryFileVariable, d_file.c_str(), 1);
        std::ofstream out(d_file, std::ios::binary);
        // The sizes sit around getValue's 16-byte first buffer: Fits fills it exactly, and
        // JustOver needs one byte more and so a second query. NoNul has no terminator and
        // ZeroLength has no bytes at all. Expand and Binary carry types other than REG_SZ.
        out << "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Vendor\\{1234}]\n"
               "\"Fits\"=\"0123456789abcde\"\n"       // 15 characters + NUL = 16 bytes
               "\"JustOver\"=\"0123456789abcdef\"\n"  // 17 bytes
               "\"Long\"=\"/opt/keri systems/doors.net/a rather long install folder\"\n"
               "\"Expand\"=hex(2):2f,6f,70,74,00\n"
               "\"EmptyText\"=\"\"\n"
               "\"ZeroLength\"=hex(1):\n"
               "\"NoNul\"=hex(1):2f,6f,70,74\n"
               "\"Binary\"=hex:01,02,03\n";
    }
    // The variable is unset so that no later test in the process reads a file that is about to be
    // removed.
    void TearDown() override {
        ::unsetenv(NS_PLATFORM::kRegistryFileVariable);
        fs::remove_all(d_dir);
    }

    fs::path d_dir;
    fs::path d_file;
};

TEST_F(RegistryKeyTest, TextValues) {
    struct Case {
        const char* name;
        bool ok;
        std::string text;               // the output after the call (starts as "unchanged")
        std::uint64_t queries;          // registry queries the read takes
        std::vector<std::string> warn;  // the WARN lines
        std::size_t checks;             // check reports
    };
    // Fits needs 16 bytes, which fit the first buffer, so it takes one query. JustOver's 17 bytes
    // get ERROR_MORE_DATA; the buffer grows to 17 and a second query succeeds. EmptyText stores
    // only the NUL, which is stripped to an empty string. NoNul has no NUL to strip. ZeroLength
    // gives an empty view, which the text consumer reports as a check with no WARN line. Missing
    // counts only its WARN line, because the filter drops other levels.
    const std::vector<Case> cases = {
        {"Fits", true, "0123456789abcde", 1, {}, 0},
        {"JustOver", true, "0123456789abcdef", 2, {}, 0},
        {"Long", true, "/opt/keri systems/doors.net/a rather long install folder", 2, {}, 0},
        {"EmptyText", true, "", 1, {}, 0},
        {"NoNul", true, "/opt", 1, {}, 0},
        {"Expand",
         false,
         "unchanged",
         1,
         {"UTL::RegistryKey::getValue(Expand) - type=2 expected 1"},
         0},
        {"Binary",
         false,
         "unchanged",
         1,
         {"UTL::RegistryKey::getValue(Binary) - type=3 expected 1"},
         0},
        {"Missing", false, "unchanged", 1, {"UTL::RegistryKey::getValue(Missing) - error 2"}, 0},
        {"ZeroLength", false, "unchanged", 1, {}, 1},
    };
    NS_UTL::RegistryKey key;
    ASSERT_TRUE(key.open(kKey));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder and check capture for each case make the lines and check reports count
        // per case, on the one key opened above.
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        std::string out = "unchanged";
        // The difference in query counts shows whether the grow-and-retry loop in getValue ran.
        const std::uint64_t before = NS_PLATFORM::registryQueryCount();
        EXPECT_EQ(key.getValue(c.name, out), c.ok);
        EXPECT_EQ(NS_PLATFORM::registryQueryCount() - before, c.queries);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(log.texts(LOG_WARN), c.warn);
        EXPECT_EQ(checks.count(), c.checks);
    }
}

TEST_F(RegistryKeyTest, ConsumerSeesTheBytesAsStoredAndDecides) {
    NS_UTL::RegistryKey key;
    ASSERT_TRUE(key.open(kKey));
    std::string seen;
    // The consumer sees the terminating NUL as part of the bytes. getValue answers with the
    // consumer's result even when the read itself succeeded, so false here comes from the
    // consumer.
    EXPECT_FALSE(key.getValue("Fits", NS_PLATFORM::REG_SZ, [&seen](GBufView view) {
        seen = std::string(view.str());
        return false;
    }));
    // The length constructor is needed here, since a literal with an embedded NUL would stop at
    // it: 15 characters plus the NUL make 16 bytes.
    EXPECT_EQ(seen, std::string("0123456789abcde\0", 16));
    EXPECT_TRUE(key.getValue("Binary", NS_PLATFORM::REG_BINARY, [&seen](GBufView view) {
        seen = std::string(view.str());
        return true;
    }));
    EXPECT_EQ(seen, "\x01\x02\x03");
}

TEST_F(RegistryKeyTest, SecondOpenIsRefusedAndTheFirstKeyStays) {
    NS_UTL::RegistryKey key;
    ASSERT_TRUE(key.open(kKey));
    {
        NS_CORE::AssertCapture checks;
        // The refused open raises one check report and leaves the first key open, so the read
        // below still finds Fits.
        EXPECT_FALSE(key.open("SOFTWARE\\Other"));
        EXPECT_EQ(checks.count(), 1u);
    }
    std::string out;
    EXPECT_TRUE(key.getValue("Fits", out));
    EXPECT_EQ(out, "0123456789abcde");
}

TEST_F(RegistryKeyTest, ReadWithoutOpenKeyIsACheck) {
    NS_UTL::RegistryKey key;
    NS_CORE::AssertCapture checks;
    std::string out = "unchanged";
    EXPECT_FALSE(key.getValue("Fits", out));
    EXPECT_EQ(checks.count(), 1u);
    EXPECT_EQ(out, "unchanged");
}

TEST_F(RegistryKeyTest, KeyAbsentFromTheFileOpensEmpty) {
    NS_UTL::RegistryKey key;
    NS_CORE::testing::LogRecorder log;
    // The open creates the key when it is absent, so it succeeds. The miss shows only at the read,
    // as error 2 followed by an INFO line that names the key absent from the file.
    ASSERT_TRUE(key.open("SOFTWARE\\Nobody"));
    std::string out;
    EXPECT_FALSE(key.getValue("InstallLocation", out));
    EXPECT_EQ(
        log.labelled(),
        (std::vector<std::string>{
            "WARN UTL::RegistryKey::getValue(InstallLocation) - error 2",
            "INFO UTL::RegistryKey::getValue(InstallLocation) - registry file '" + d_file.string() +
                "' (chosen by VESSMAR_REGISTRY_FILE): no key "
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Nobody]" +
                kNotStored}));
}

// The line beside "error 2" names the file that was read and how it was chosen, from what the key
// kept when it was opened (the variable may have changed since), and says plainly when nothing
// was stored yet: only a file that is not in the text form is a fault.
TEST_F(RegistryKeyTest, MissingValueNamesTheFileHowItWasChosenAndTheCase) {
    struct Case {
        const char* name;
        bool variable;  // the file named by the variable, or the default
        bool file;
        std::string content;
        std::string line;  // the second line, labelled, after "UTL::RegistryKey::getValue(...)"
    };
    // These are the two ways a line can tell how the file was chosen: by the variable, or by
    // default when the variable is unset.
    const std::string viaVariable = "' (chosen by VESSMAR_REGISTRY_FILE): ";
    const std::string viaDefault = "' (the default: VESSMAR_REGISTRY_FILE is not set): ";
    const std::string keyLine = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Vendor\\{1234}]";
    const std::string file = d_file.string();
    // The default file is whatever path the platform names. Whether it exists on this machine
    // decides which reason the default case expects.
    const std::string fallback = NS_PLATFORM::kRegistryFileDefault;
    const std::vector<Case> cases = {
        {"no file", true, false, "",
         "INFO '" + file + viaVariable + "there is no such file" + kNotStored},
        {"no key", true, true, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n",
         "INFO '" + file + viaVariable + "no key " + keyLine + kNotStored},
        {"value missing", true, true, keyLine + "\n\"Other\"=\"x\"\n",
         "INFO '" + file + viaVariable + "no value \"InstallLocation\" under " + keyLine +
             kNotStored},
        {"garbage", true, true, "PK\x03\x04 an archive",
         "WARN '" + file + viaVariable + "not the regedit text form: no [key] line"},
        {"default file", false, false, "",
         "INFO '" + fallback + viaDefault +
             (fs::exists(fallback) ? "no key " + keyLine : std::string("there is no such file")) +
             kNotStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file and writes one only when the case asks for it.
        fs::remove(d_file);
        if (c.file) std::ofstream(d_file, std::ios::binary) << c.content;
        // The variable is unset only for the default case; the setenv at the end of the loop
        // restores it for the next case.
        if (!c.variable) ::unsetenv(NS_PLATFORM::kRegistryFileVariable);
        NS_UTL::RegistryKey key;
        NS_CORE::testing::LogRecorder log;
        ASSERT_TRUE(key.open(kKey));
        // What the key read is what its lines name, whatever the variable says by now.
        ::setenv(NS_PLATFORM::kRegistryFileVariable, "/elsewhere.reg", 1);
        std::string out = "unchanged";
        EXPECT_FALSE(key.getValue("InstallLocation", out));
        EXPECT_EQ(out, "unchanged");
        const std::string second = c.line.substr(0, 5) +
                                   "UTL::RegistryKey::getValue(InstallLocation) - registry file " +
                                   c.line.substr(5);
        EXPECT_EQ(log.labelled(),
                  (std::vector<std::string>{
                      "WARN UTL::RegistryKey::getValue(InstallLocation) - error 2", second}));
        ::setenv(NS_PLATFORM::kRegistryFileVariable, d_file.c_str(), 1);
    }
}

// A file that cannot be read fails the open with the system's code and text, and the line
// beside it says what is wrong in words that are true of the file.
TEST_F(RegistryKeyTest, UnreadableRegistryFailsTheOpenAndSaysWhy) {
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        std::string systemText;
        std::string reason;
    };
    // A folder and a FIFO both give the system text Access denied, so only the second line tells
    // them apart.
    const std::vector<Case> cases = {
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "Access denied",
         "a folder, not a file"},
        {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); }, "Access denied",
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all is used here because the previous case may have left a folder at the file's
        // path.
        fs::remove_all(d_file);
        c.make(d_file);
        NS_UTL::RegistryKey key;
        NS_CORE::testing::LogRecorder log;
        EXPECT_FALSE(key.open(kKey));
        EXPECT_FALSE(key.isOpen());
        std::string expected = "RegistryKey: failed open '";
        expected.append(kKey).append("': ").append(c.systemText);
        EXPECT_EQ(log.texts(LOG_WARN),
                  (std::vector<std::string>{
                      expected, "registry file '" + d_file.string() +
                                    "' (chosen by VESSMAR_REGISTRY_FILE): " + c.reason}));
    }
}

}  // namespace
