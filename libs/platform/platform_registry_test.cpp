/*
 * Tests the file-backed registry calls against files written into a fresh temporary folder, with
 * VESSMAR_REGISTRY_FILE naming a file there that does not exist until a test writes it. The
 * fixture's read helper opens the key, asks for the value's size, reads the value into a buffer of
 * that size and closes the key. Each case can therefore check the open code, the query code, the
 * type and the exact bytes together. The cases cover the value forms, line continuation, missing
 * files and keys, UTF-16 input, failed opens, short buffers and how the file path is chosen.
 */
#include "platform_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace P = NS_PLATFORM;
namespace fs = std::filesystem;

namespace {

// The subkey every test reads; its section is written in several spellings below, since key paths
// compare without regard to ASCII case.
const char* const kKey = "SOFTWARE\\Vendor\\Product";

// A temporary folder holding the registry file that VESSMAR_REGISTRY_FILE names for the test.
class RegistryFile : public ::testing::Test {
protected:
    // Each test gets its own folder, so tests cannot see each other's files; only the variable is
    // set here, and the file stays absent until write is called.
    void SetUp() override {
        char pattern[] = "/tmp/platform_registry_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
        d_file = d_dir / "registry.reg";
        ::setenv(P::kRegistryFileVariable, d_file.c_str(), 1);
    }
    // Unsetting the variable keeps the temporary path from leaking into RegistryPath, which
    // expects the default when nothing is set.
    void TearDown() override {
        ::unsetenv(P::kRegistryFileVariable);
        fs::remove_all(d_dir);
    }
    // Binary mode keeps CR LF pairs, NUL bytes and byte-order marks exactly as given; trunc
    // replaces whatever an earlier case wrote.
    void write(const std::string& content) {
        std::ofstream out(d_file, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The value's type and bytes, or the error code of the open or the read.
    struct Answer {
        P::LONG code;
        P::DWORD type = 0;
        std::string bytes;
    };
    // The usual two-call pattern: a first query with no buffer learns the length, and a second
    // fills a buffer of that length.
    Answer read(const char* key, const char* name) {
        P::HKEY handle = nullptr;
        const P::LONG open =
            P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, key, 0, nullptr, P::REG_OPTION_NON_VOLATILE,
                               P::KEY_QUERY_VALUE, nullptr, &handle, nullptr);
        // A failed open leaves no handle to close, so the open's own code is the answer.
        if (open != 0) return {open, 0, {}};
        P::DWORD size = 0;
        P::DWORD type = 0;
        P::LONG code = P::RegQueryValueExA(handle, name, nullptr, &type, nullptr, &size);
        Answer answer{code, 0, {}};
        if (code == 0) {
            // The buffer starts as 0xAA bytes, so any byte the query reports but does not write
            // shows up as a mismatch.
            std::string bytes(size, '\xAA');
            code = P::RegQueryValueExA(handle, name, nullptr, &type,
                                       reinterpret_cast<P::BYTE*>(bytes.data()), &size);
            // The second query sets size to the length it wrote, so the copy is cut to that
            // length.
            answer = {code, type, bytes.substr(0, size)};
        }
        EXPECT_EQ(P::RegCloseKey(handle), 0);
        return answer;
    }

    fs::path d_dir;
    fs::path d_file;
};

// The Other section comes first and holds its own "Text", so a wrong section match would give the
// wrong bytes. The broken lines sit before "Later", which must still be read, showing that a bad
// line is skipped without ending the parse.
TEST_F(RegistryFile, ValueFormsAreReadAsTypedBytes) {
    write(
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; comment line\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"
        "\"Text\"=\"from another key\"\r\n"
        "[hkey_local_machine\\software\\VENDOR\\product]\r\n"
        "\"Text\"=\"/opt/vendor product\"\r\n"
        "\"Escaped\"=\"a\\\\b\\\"c\"\r\n"
        "\"TrailingSlash\"=\"C:\\\\\"\r\n"
        "\"Empty\"=\"\"\r\n"
        "\"Expand\"=hex(2):41,42,00\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03,ff\r\n"
        "\"NoBytes\"=hex(1):\r\n"
        "\"Count\"=dword:0000002a\r\n"
        "@=\"default\"\r\n"
        "\"Gone\"=\"x\"\r\n"
        "\"Gone\"=-\r\n"
        "\"Broken\"=something\r\n"
        "\"Unclosed\"=\"abc\r\n"
        "\"Later\"=\"still read\"\r\n");
    // code 0 is success and 2 is the missing-value answer, ERROR_FILE_NOT_FOUND.
    struct Case {
        const char* name;
        P::LONG code;
        P::DWORD type;
        std::string bytes;
    };
    // Trace for Escaped: the file holds "a\\b\"c", which reads as a, backslash, b, quote, c, plus
    // the stored NUL, six bytes in all. NoBytes keeps the type hex(1) names, with no bytes at all.
    const std::vector<Case> cases = {
        {"Text", 0, P::REG_SZ, std::string("/opt/vendor product\0", 20)},
        {"TEXT", 0, P::REG_SZ, std::string("/opt/vendor product\0", 20)},
        {"Escaped", 0, P::REG_SZ, std::string("a\\b\"c\0", 6)},
        {"TrailingSlash", 0, P::REG_SZ, std::string("C:\\\0", 4)},
        {"Empty", 0, P::REG_SZ, std::string("\0", 1)},
        {"Expand", 0, P::REG_EXPAND_SZ, std::string("AB\0", 3)},
        {"Blob", 0, P::REG_BINARY, std::string("\x01\x02\x03\xff", 4)},
        {"NoBytes", 0, P::REG_SZ, std::string()},
        {"Count", 0, P::REG_DWORD, std::string("\x2a\0\0\0", 4)},
        {"", 0, P::REG_SZ, std::string("default\0", 8)},
        {"Gone", 2, 0, ""},
        {"Broken", 2, 0, ""},
        {"Unclosed", 2, 0, ""},
        {"Later", 0, P::REG_SZ, std::string("still read\0", 11)},
        {"Absent", 2, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = read(kKey, c.name);
        EXPECT_EQ(a.code, c.code);
        // A failed read returns type 0 and no bytes, so only successful reads compare them.
        if (c.code == 0) {
            EXPECT_EQ(a.type, c.type);
            EXPECT_EQ(a.bytes, c.bytes);
        }
    }
}

// The same value line follows each case's line, so any continuation that goes too far eats it and
// the read answers 2.
TEST_F(RegistryFile, OnlyByteListsGoOnOverTheNextLine) {
    // Each case: one line before "InstallLocation" that ends in a backslash. Only a byte list
    // continues; anything else must leave the next line its own.
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\n";
    // The value every case reads back; its stored form carries the NUL that REG_SZ text keeps.
    const std::string value = "\"InstallLocation\"=\"/opt/keri\"\n";
    const std::string keri("/opt/keri\0", 10);
    struct Case {
        const char* name;
        std::string before;  // the lines before the value line, after the key line
        P::LONG code;
        std::string bytes;
    };
    // The "key line" case lacks its closing bracket and repeats the key line after it, so
    // InstallLocation lands under Vendor\Product however the broken line is taken; "comment with
    // blanks" ends in spaces and CR after the backslash.
    const std::vector<Case> cases = {
        {"comment", "; was \"InstallLocation\"=hex(2):2f,00,\\\n", 0, keri},
        {"comment with blanks", "  ;\"X\" = hex:01,\\  \r\n", 0, keri},
        {"text value", "\"Other\"=\"a=hex(2):2f,\\\"\n", 0, keri},
        {"unparsed value", "\"Other\"=something =hex:\\\n", 0, keri},
        {"key line", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other=hex:\\\n" + key, 0, keri},
        // A byte list that goes on swallows the line, as it must.
        {"byte list", "\"Other\"=hex:01,\\\n", 2, ""},
        {"default value", "@=hex(2):41,\\\n", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(key + c.before + value);
        const Answer a = read(kKey, "InstallLocation");
        EXPECT_EQ(a.code, c.code);
        EXPECT_EQ(a.bytes, c.bytes);
    }
    // A byte list over three lines is one value.
    write(key + "\"Blob\"=hex:01,\\\n  02,\\\r\n  03\n" + value);
    EXPECT_EQ(read(kKey, "Blob").bytes, std::string("\x01\x02\x03", 3));
    EXPECT_EQ(read(kKey, "InstallLocation").bytes, keri);
}

// The open succeeds even with no file, so the failure comes from the query.
TEST_F(RegistryFile, MissingKeyOrFileOpensEmptyAndWritesNothing) {
    // No file at all.
    EXPECT_EQ(read(kKey, "Text").code, 2);
    // Reading must not create the file.
    EXPECT_FALSE(fs::exists(d_file));
    // A file without the key.
    const std::string content = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Text\"=\"x\"\n";
    write(content);
    // Time and size both unchanged show that a missing key is not added to the file.
    const auto before = fs::last_write_time(d_file);
    EXPECT_EQ(read(kKey, "Text").code, 2);
    EXPECT_EQ(fs::last_write_time(d_file), before);
    EXPECT_EQ(fs::file_size(d_file), content.size());
}

// Each case writes its content into a fresh state and compares the operator text that
// registryValueAbsence gives.
TEST_F(RegistryFile, AbsentValueIsExplainedByWhatTheFileHolds) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\n";
    // Each character followed by a NUL byte makes little-endian UTF-16 with no byte-order mark.
    std::string utf16NoMark;
    for (char c : "Windows Registry Editor Version 5.00\r\n\r\n" + key) {
        utf16NoMark.push_back(c);
        utf16NoMark.push_back('\0');
    }
    struct Case {
        const char* name;
        std::optional<std::string> content;  // nullopt: no file
        const char* value;
        std::string absence;
    };
    // The garbage string is split into two literals so the hex escape cannot swallow the letters
    // that follow it. The "value there" case asks for "text", so it relies on names comparing
    // without case.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "Text", "there is no such file"},
        {"garbage",
         std::string("\x7f"
                     "ELF\x02\x01 not a registry"),
         "Text", "not the regedit text form: no [key] line"},
        {"empty", std::string(), "Text", "not the regedit text form: no [key] line"},
        {"UTF-16 without its mark", utf16NoMark, "Text",
         "not the regedit text form: it holds NUL bytes (UTF-16 without a byte-order mark?); "
         "save it as UTF-8, or as UTF-16 with its byte-order mark"},
        {"other key", std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Text\"=\"x\"\n"),
         "Text", "no key [HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]"},
        {"other value", key + "\"Other\"=\"x\"\n", "Text",
         "no value \"Text\" under [HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]"},
        {"value there", key + "\"Text\"=\"x\"\n", "text", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without a file; nullopt leaves it that way.
        fs::remove(d_file);
        if (c.content) write(*c.content);
        P::HKEY handle = nullptr;
        // Even garbage or empty content opens; only a file that cannot be read fails the open.
        ASSERT_EQ(P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr,
                                     &handle, nullptr),
                  0);
        EXPECT_EQ(P::registryValueAbsence(handle, c.value), c.absence);
        EXPECT_EQ(P::RegCloseKey(handle), 0);
    }
}

// Both byte orders are written from one UTF-16 text by swapping the bytes of each code unit after
// the mark.
TEST_F(RegistryFile, Utf16WithItsByteOrderMarkIsRead) {
    // regedit's default export: UTF-16 little-endian with a byte-order mark, CR LF lines.
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\r\n"
        u"\"InstallLocation\"=\"/opt/K\u00e9ri \U0001F511\"\r\n"
        u"\"Count\"=dword:0000002a\r\n";
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        // The mark comes first and tells the reader which byte order follows.
        std::string bytes = little ? "\xFF\xFE" : "\xFE\xFF";
        for (char16_t unit : text) {
            const char low = static_cast<char>(unit & 0xFF);
            const char high = static_cast<char>(unit >> 8);
            bytes.push_back(little ? low : high);
            bytes.push_back(little ? high : low);
        }
        write(bytes);
        const Answer location = read(kKey, "InstallLocation");
        EXPECT_EQ(location.code, 0);
        EXPECT_EQ(location.type, P::REG_SZ);
        // REG_SZ text comes back as UTF-8 with a NUL. The character outside the Basic Multilingual
        // Plane is two UTF-16 units in the file and four UTF-8 bytes here, so surrogate pairs must
        // be joined.
        EXPECT_EQ(location.bytes, std::string("/opt/K\xC3\xA9ri \xF0\x9F\x94\x91") + '\0');
        EXPECT_EQ(read(kKey, "Count").bytes, std::string("\x2a\0\0\0", 4));
    }
}

// A folder at the file's path exists but cannot be read as a file.
TEST_F(RegistryFile, UnreadableFileFailsTheOpen) {
    fs::create_directory(d_file);  // a folder where the file should be
    P::HKEY handle = nullptr;
    EXPECT_EQ(P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, P::KEY_QUERY_VALUE,
                                 nullptr, &handle, nullptr),
              static_cast<P::LONG>(P::ERROR_ACCESS_DENIED));
    // A failed open leaves the caller's handle untouched.
    EXPECT_EQ(handle, nullptr);
    // The code is the one a caller tests for; the words say what the file really is.
    const P::RegistryOpenFailure failure = P::lastRegistryOpenFailure();
    EXPECT_EQ(failure.file.path, d_file.string());
    EXPECT_TRUE(failure.file.fromVariable);
    EXPECT_EQ(failure.reason, "a folder, not a file");
    // A later open that works leaves nothing behind, and its key keeps the file it read.
    fs::remove(d_file);
    ASSERT_EQ(P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, P::KEY_QUERY_VALUE,
                                 nullptr, &handle, nullptr),
              static_cast<P::LONG>(P::ERROR_SUCCESS));
    // A successful open clears the thread's recorded failure.
    EXPECT_EQ(P::lastRegistryOpenFailure().reason, "");
    EXPECT_EQ(P::registryKeyFile(handle).path, d_file.string());
    P::RegCloseKey(handle);
}

// A null root is not HKEY_LOCAL_MACHINE, and the root itself is not an opened key, so it cannot be
// queried.
TEST_F(RegistryFile, RootOtherThanLocalMachineIsRefused) {
    P::HKEY handle = nullptr;
    EXPECT_EQ(P::RegCreateKeyExA(nullptr, kKey, 0, nullptr, 0, 0, nullptr, &handle, nullptr),
              static_cast<P::LONG>(P::ERROR_INVALID_PARAMETER));
    EXPECT_EQ(P::RegQueryValueExA(P::HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, nullptr),
              static_cast<P::LONG>(P::ERROR_INVALID_HANDLE));
}

// Ten characters plus the stored NUL need 11 bytes.
TEST_F(RegistryFile, ShortBufferAnswersMoreDataWithTheSizeNeeded) {
    write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product]\n\"Text\"=\"0123456789\"\n");
    P::HKEY handle = nullptr;
    ASSERT_EQ(P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &handle,
                                 nullptr),
              0);
    P::BYTE small[4];
    P::DWORD size = sizeof(small);
    P::DWORD type = 0;
    EXPECT_EQ(P::RegQueryValueExA(handle, "Text", nullptr, &type, small, &size),
              static_cast<P::LONG>(P::ERROR_MORE_DATA));
    // On ERROR_MORE_DATA, size receives the needed length and type is still filled in.
    EXPECT_EQ(size, 11u);
    EXPECT_EQ(type, P::REG_SZ);
    P::BYTE exact[11];
    size = sizeof(exact);
    EXPECT_EQ(P::RegQueryValueExA(handle, "Text", nullptr, &type, exact, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(exact), size), std::string("0123456789\0", 11));
    EXPECT_EQ(P::RegCloseKey(handle), 0);
}

// Seeking to the limit and writing one byte makes a file exactly one byte over kRegistryFileLimit
// without writing the bytes before it.
TEST_F(RegistryFile, OversizedFileIsRefused) {
    {
        std::ofstream out(d_file, std::ios::binary);
        out.seekp(P::kRegistryFileLimit);
        out.put('x');
    }
    P::HKEY handle = nullptr;
    EXPECT_EQ(P::RegCreateKeyExA(P::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, 0, nullptr, &handle,
                                 nullptr),
              static_cast<P::LONG>(P::ERROR_NOT_ENOUGH_MEMORY));
}

// Not a fixture test, so it sets and clears the variable itself; an empty value counts as unset.
TEST(RegistryPath, DefaultUnderEtcAndVariableOverrides) {
    struct Case {
        const char* value;  // null: unset
        std::string path;
        bool fromVariable;
        std::string choice;
    };
    const Case cases[] = {
        {nullptr, "/etc/vessmar/registry.reg", false,
         "the default: VESSMAR_REGISTRY_FILE is not set"},
        {"", "/etc/vessmar/registry.reg", false, "the default: VESSMAR_REGISTRY_FILE is not set"},
        {"/tmp/elsewhere.reg", "/tmp/elsewhere.reg", true, "chosen by VESSMAR_REGISTRY_FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv(P::kRegistryFileVariable, c.value, 1);
        else
            ::unsetenv(P::kRegistryFileVariable);
        EXPECT_EQ(P::registryFilePath(), c.path);
        const P::RegistryFile file = P::registryFile();
        EXPECT_EQ(file.path, c.path);
        EXPECT_EQ(file.fromVariable, c.fromVariable);
        EXPECT_EQ(file.choice(), c.choice);
    }
    ::unsetenv(P::kRegistryFileVariable);
}

}  // namespace
