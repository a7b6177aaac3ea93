/*
 * Tests copySdkFile and copySdkFiles against real files in a fresh temporary folder, with "keri"
 * as the SDK source and "bin" as the destination. One case table checks that only regular files
 * within the limit are copied and that each refusal is a single WARN line that names the file and
 * leaves the old destination. Other tests check the permission bits under a umask, a multi-chunk
 * copy, and the one-line report for an unusable SDK folder. Log lines are caught by a LogRecorder
 * created just before each call.
 */
#include "warden_sdkcopy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core_testlog.h"

namespace fs = std::filesystem;
using NS_CORE::LOG_WARN;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SdkCopy : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/warden_sdkcopy_XXXXXX";
        // mkdtemp replaces the X's in place, so pattern then holds the name of the new folder.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_dir = pattern;
        fs::create_directories(d_dir / "keri");
        fs::create_directories(d_dir / "bin");
    }
    void TearDown() override { fs::remove_all(d_dir); }
    fs::path d_dir;
};

TEST_F(SdkCopy, OnlyRegularFilesWithinTheLimitAreCopied) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* refusal;  // in the WARN line; null when the copy succeeds
    };
    // Each case's make builds the source at the given path; refusal is the text its WARN line must
    // contain.
    const std::vector<Case> cases = {
        {"regular", [](const fs::path& p) { std::ofstream(p) << "sdk bytes"; }, nullptr},
        {"link to a regular file",
         [this](const fs::path& p) {
             std::ofstream(d_dir / "real") << "sdk bytes";
             fs::create_symlink(d_dir / "real", p);
         },
         nullptr},
        // Opening a FIFO for reading would wait for a writer for ever.
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "is a FIFO, not a regular file: not copied"},
        // Reading /dev/zero never ends.
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is a character device, not a regular file: not copied"},
        {"folder", [](const fs::path& p) { fs::create_directory(p); },
         "is a folder, not a regular file: not copied"},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             // sun_path has a fixed size; the copy stops one byte short so the name stays
             // null-terminated.
             std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
             // Binding creates the socket's file at p, and that file stays after the descriptor is
             // closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
             ::close(fd);
         },
         "is a socket, not a regular file: not copied"},
        // Sparse: the size is what counts, not the blocks.
        {"too large",
         [](const fs::path& p) {
             std::ofstream(p) << "x";
             // 256 * 1024 * 1024 is 268435456, so the file holds 268435457 bytes, as the expected
             // line says.
             fs::resize_file(p, static_cast<std::uintmax_t>(kSdkFileLimit) + 1);
         },
         "holds 268435457 bytes, more than 268435456: not copied"},
        {"missing", [](const fs::path&) {}, "failed opening"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path from = d_dir / "keri" / "DHS.dll";
        const fs::path to = d_dir / "bin" / "DHS.dll";
        // Clears what the last case made, a folder or a link included, so each case starts from
        // nothing.
        fs::remove_all(from);
        fs::remove(d_dir / "real");
        // Each case starts with a known destination, so a refusal can be checked as leaving it
        // unchanged.
        std::ofstream(to) << "previous copy";
        c.make(from);
        NS_CORE::testing::LogRecorder log;
        EXPECT_EQ(copySdkFile(from.string(), to.string()), c.refusal == nullptr);
        const std::vector<std::string> warnings = log.texts(LOG_WARN);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(readFile(to), "sdk bytes");
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            // rfind from position 0 only matches at the start, so this checks that the line begins
            // with the context.
            EXPECT_EQ(warnings[0].rfind("CopyDependencies - ", 0), 0u) << warnings[0];
            EXPECT_NE(warnings[0].find(from.string()), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(c.refusal), std::string::npos) << warnings[0];
            EXPECT_EQ(readFile(to), "previous copy");  // left as it was
        }
        // The part file is gone whether or not the copy succeeded.
        EXPECT_FALSE(fs::exists(to.string() + ".copy-part"));
    }
}

TEST_F(SdkCopy, PermissionBitsOfTheSourceAreKept) {
    struct Case {
        mode_t source;
        mode_t copy;
    };
    // The umask does not cut them; set-id and sticky bits are not carried into the program
    // folder.
    const std::vector<Case> cases = {
        {0644, 0644}, {0755, 0755}, {0600, 0600}, {0666, 0666}, {04755, 0755}, {01777, 0777},
    };
    // With umask 022 a 0666 source would come out 0644 if the mode given to open were all that set
    // the bits.
    const mode_t previous = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path from = d_dir / "keri" / "SocketServices.dll";
        const fs::path to = d_dir / "bin" / "SocketServices.dll";
        std::ofstream(from) << "bytes";
        ASSERT_EQ(::chmod(from.c_str(), c.source), 0);
        EXPECT_TRUE(copySdkFile(from.string(), to.string()));
        struct stat st {};
        ASSERT_EQ(::stat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.copy);
        EXPECT_EQ(readFile(to), "bytes");
        // Removing the source lets the next case's stream create a new file, so its chmod alone
        // sets the mode.
        fs::remove(from);
    }
    ::umask(previous);
}

TEST_F(SdkCopy, LargeFileIsCopiedWhole) {
    const fs::path from = d_dir / "keri" / "DHS.dll";
    // 3 * 32768 + 17 = 98321 bytes take three full reads of the 32768-byte buffer and one of 17;
    // the varied bytes, zeros included, show any chunk that is lost or misplaced.
    std::string bytes(3 * 32768 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(from, std::ios::binary) << bytes;
    EXPECT_TRUE(copySdkFile(from.string(), (d_dir / "bin" / "DHS.dll").string()));
    EXPECT_EQ(readFile(d_dir / "bin" / "DHS.dll"), bytes);
}

// A folder that is not there is one line that names it and the files, not a pair of lines per
// file; a folder that is there reports each file that fails on its own.
TEST_F(SdkCopy, MissingFolderIsOneLineAndAMissingFileIsItsOwn) {
    const char* const names[] = {"ClientSocketServices.dll", "DHS.dll", "DHS_Commands.dll"};
    const std::string list = "ClientSocketServices.dll, DHS.dll, DHS_Commands.dll";
    const fs::path keri = d_dir / "keri";
    const fs::path bin = d_dir / "bin";
    struct Case {
        const char* name;
        std::function<void()> make;
        fs::path folder;
        int copied;
        std::vector<std::string> warnings;
    };
    // The cases run in order on one folder: "plain" is made as a file before the two cases that
    // use it, and only the last case copies anything into bin.
    const std::vector<Case> cases = {
        {"missing folder",
         [] {},
         d_dir / "gone",
         0,
         {"CopyDependencies - the SDK folder '" + (d_dir / "gone").string() +
          "' (InstallLocation) does not exist: none of the 3 SDK files (" + list + ") is copied"}},
        {"below a file",
         [this] { std::ofstream(d_dir / "plain") << "x"; },
         d_dir / "plain" / "keri",
         0,
         {"CopyDependencies - the SDK folder '" + (d_dir / "plain" / "keri").string() +
          "' (InstallLocation) does not exist: none of the 3 SDK files (" + list + ") is copied"}},
        {"a file, not a folder",
         [this] { std::ofstream(d_dir / "plain") << "x"; },
         d_dir / "plain",
         0,
         {"CopyDependencies - the SDK folder '" + (d_dir / "plain").string() +
          "' (InstallLocation) is not a folder: none of the 3 SDK files (" + list + ") is copied"}},
        {"one file missing",
         [&] {
             std::ofstream(keri / "ClientSocketServices.dll") << "a";
             std::ofstream(keri / "DHS_Commands.dll") << "c";
         },
         keri,
         2,
         {"CopyDependencies - failed opening '" + (keri / "DHS.dll").string() +
              "' for reading: No such file or directory",
          "CopyDependencies - Failed copying 'DHS.dll' from '" + keri.string() + "' to '" +
              bin.string() + "'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        NS_CORE::testing::LogRecorder log;
        EXPECT_EQ(copySdkFiles(c.folder.string(), bin.string(), names), c.copied);
        EXPECT_EQ(log.texts(LOG_WARN), c.warnings);
        // Besides the WARN lines, no line is logged at any level.
        EXPECT_EQ(log.texts().size(), c.warnings.size());
    }
    // After the loop, bin holds what the last case copied, so the second file present shows the
    // copies went on past the missing one.
    EXPECT_EQ(readFile(bin / "DHS_Commands.dll"), "c");
}

}  // namespace
