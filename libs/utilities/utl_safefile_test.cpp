#include "utl_safefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core_testsupport.h"

namespace {

using NS_UTL::SafeFile;
namespace fs = std::filesystem;

// What another account may put where a file is expected. Each is planted at `at` inside the
// folder; `outside` is a file of the folder's owner elsewhere, which must stay as it is.
struct Hostile {
    const char* name;
    const char* why;  // what the refusal says
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

const Hostile kHostile[] = {
    {"a link to another file", "symbolic link",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
    {"a link to a missing file", "symbolic link",
     [](const fs::path& at, const fs::path& outside) {
         fs::create_symlink(outside.string() + ".new", at);
     }},
    {"a link to /dev/zero", "symbolic link",
     [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); }},
    {"a pipe", "pipe", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0666); }},
    {"a folder", "folder",
     [](const fs::path& at, const fs::path&) { fs::create_directories(at / "x"); }},
    {"a hard link to another file", "hard link",
     [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
};

struct Fixture {
    NS_CORE::testing::TempDir top;
    fs::path work = top.path() / "work";
    fs::path outside = top.path() / "root-only.txt";
    SafeFile::Fd dir;
    Fixture() {
        fs::create_directories(work);
        top.write("root-only.txt", "keep\n");
        std::string why;
        dir = SafeFile::openFolder(work.string(), false, why);
    }
    std::string outsideContent() const { return NS_CORE::testing::readFile(outside); }
};

// Opened for appending (a log) or read whole (a small state file), each hostile entry is refused
// at once with a line that says what it is, and what it points to stays as it was; nothing
// waits for a pipe's other end.
TEST(SafeFileTest, AHostileEntryIsRefusedNeverFollowedNorWaitedFor) {
    for (const Hostile& row : kHostile) {
        SCOPED_TRACE(row.name);
        Fixture f;
        ASSERT_TRUE(f.dir);
        row.plant(f.work / "f", f.outside);
        std::string why;
        bool missing = true;
        EXPECT_FALSE(
            SafeFile::openAt(f.dir.get(), "f", O_WRONLY | O_APPEND | O_CREAT, why, &missing));
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        EXPECT_FALSE(missing);
        std::string content;
        why.clear();
        const bool read = SafeFile::readAt(f.dir.get(), "f", 4096, content, missing, why);
        // Only a hard link may be read: reading it writes nothing.
        if (std::string(row.why) != "hard link") {
            EXPECT_FALSE(read);
            EXPECT_NE(why.find(row.why), std::string::npos) << why;
        }
        EXPECT_EQ(f.outsideContent(), "keep\n");
        EXPECT_FALSE(fs::exists(f.outside.string() + ".new"));
    }
}

// A log that cannot be moved aside is emptied where it is, unless a stranger put something
// else at its name: then nothing is written through it and the line says why it was not
// emptied either. A folder at the old file's name is named as such, whatever the rename said.
TEST(SafeFileTest, ALogThatCannotBeMovedAsideIsEmptiedOnlyWhenItIsItsOwnFile) {
    struct Row {
        const char* name;
        std::function<void(const Fixture&)> plant;
        const char* failure;  // what the rename said
        bool emptied;
        const char* after;  // how the line goes on after the log's and the target's paths
    } rows[] = {
        {"the log with a folder at the target",
         [](const Fixture& f) {
             f.top.write("work/service.log", "lines\n");
             fs::create_directories(f.work / "service.log.old" / "x");
         },
         "Is a directory", true,
         " (it is a folder): it is emptied in place instead each time it grows beyond 100 "
         "bytes\n"},
        {"the log in a folder that refused the rename",
         [](const Fixture& f) { f.top.write("work/service.log", "lines\n"); }, "Permission denied",
         true,
         " (Permission denied): it is emptied in place instead each time it grows beyond 100 "
         "bytes\n"},
        {"a hard link at the log's name",
         [](const Fixture& f) {
             fs::create_hard_link(f.outside, f.work / "service.log");
             fs::create_directories(f.work / "service.log.old");
         },
         "Is a directory", false,
         " (it is a folder; nor can it be emptied: it has other hard links)\n"},
        {"a link at the log's name",
         [](const Fixture& f) { fs::create_symlink(f.outside, f.work / "service.log"); },
         "Permission denied", false,
         " (Permission denied; nor can it be emptied: it is a symbolic link)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        ASSERT_TRUE(f.dir);
        row.plant(f);
        std::string told;
        EXPECT_EQ(SafeFile::emptyLogInPlace(f.dir.get(), f.work.string(), "service.log",
                                            "service.log.old", row.failure, 100, told),
                  row.emptied);
        const std::string log = (f.work / "service.log").string();
        EXPECT_EQ(told,
                  " cannot move the log file " + log + " aside to " + log + ".old" + row.after);
        EXPECT_EQ(fs::file_size(log) == 0, row.emptied);
        EXPECT_EQ(f.outsideContent(), "keep\n");
    }
}

// A file longer than asked for is refused from its size, however long (a sparse 400 MB file
// costs no disk); one that is missing says so; one within the size is read whole.
TEST(SafeFileTest, ReadingTakesOnlyASmallRegularFile) {
    Fixture f;
    std::string content;
    std::string why;
    bool missing = false;
    EXPECT_FALSE(SafeFile::readAt(f.dir.get(), "f", 4096, content, missing, why));
    EXPECT_TRUE(missing);
    {
        const int fd = ::open((f.work / "f").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 400LL << 20), 0);
        ::close(fd);
    }
    EXPECT_FALSE(SafeFile::readAt(f.dir.get(), "f", 4096, content, missing, why));
    EXPECT_FALSE(missing);
    EXPECT_EQ(why, "larger than 4096 bytes");
    EXPECT_TRUE(content.empty());
    f.top.write("work/f", std::string(4096, 'x'));
    ASSERT_TRUE(SafeFile::readAt(f.dir.get(), "f", 4096, content, missing, why)) << why;
    EXPECT_EQ(content.size(), 4096u);
}

// A replacement goes through "<name>.tmp": whatever was put there is removed, never followed,
// and the new content lands in the file; only a folder there stops it (and says so). The file
// itself may be a link: the link is replaced, its target is not touched.
TEST(SafeFileTest, AReplacementNeverWritesThroughWhatIsPlantedAtItsTemporary) {
    for (const Hostile& row : kHostile) {
        SCOPED_TRACE(row.name);
        Fixture f;
        row.plant(f.work / "f.tmp", f.outside);
        std::string why;
        const bool folder = std::string(row.why) == "folder";
        EXPECT_EQ(SafeFile::replaceAt(f.dir.get(), "f", "new\n", why), !folder) << why;
        if (folder) {
            EXPECT_NE(why.find("'f.tmp': it is a folder"), std::string::npos) << why;
            EXPECT_FALSE(fs::exists(f.work / "f"));
        } else {
            EXPECT_EQ(NS_CORE::testing::readFile(f.work / "f"), "new\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.work / "f.tmp")));
        }
        EXPECT_EQ(f.outsideContent(), "keep\n");
        EXPECT_FALSE(fs::exists(f.outside.string() + ".new"));
    }
    Fixture f;
    fs::create_symlink(f.outside, f.work / "f");
    std::string why;
    ASSERT_TRUE(SafeFile::replaceAt(f.dir.get(), "f", "new\n", why)) << why;
    EXPECT_FALSE(fs::is_symlink(f.work / "f"));
    EXPECT_EQ(f.outsideContent(), "keep\n");
    // A folder at the name: refused, the temporary gone.
    fs::remove(f.work / "f");
    fs::create_directories(f.work / "f" / "x");
    EXPECT_FALSE(SafeFile::replaceAt(f.dir.get(), "f", "new\n", why));
    EXPECT_FALSE(fs::exists(f.work / "f.tmp"));
}

// A folder's last step is never a link (a link there would lead the files below it anywhere);
// with create it is made, and the steps above it too.
TEST(SafeFileTest, AFolderIsOpenedOnlyAsAFolder) {
    Fixture f;
    fs::create_directories(f.top.path() / "elsewhere");
    fs::create_symlink(f.top.path() / "elsewhere", f.work / "logs");
    std::string why;
    EXPECT_FALSE(SafeFile::openFolder((f.work / "logs").string(), true, why));
    EXPECT_EQ(why, "it is a symbolic link");
    // The work folder itself is the installation owner's to place: a link there is followed.
    EXPECT_TRUE(SafeFile::openFolderAsIs((f.work / "logs").string(), why));
    f.top.write("work/file", "x");
    EXPECT_FALSE(SafeFile::openFolder((f.work / "file").string(), true, why));
    EXPECT_EQ(why, "it is a file");
    bool missing = false;
    EXPECT_FALSE(SafeFile::openFolder((f.work / "none").string(), false, why, &missing));
    EXPECT_TRUE(missing);
    EXPECT_TRUE(SafeFile::openFolder((f.work / "a" / "b").string(), true, why)) << why;
    EXPECT_TRUE(fs::is_directory(f.work / "a" / "b"));
    EXPECT_TRUE(SafeFile::openFolder("..", false, why));
    EXPECT_EQ(SafeFile::folderOf("../work/logs"), "../work");
    EXPECT_EQ(SafeFile::nameOf("../work/logs/"), "logs");
    EXPECT_EQ(SafeFile::folderOf("f"), ".");
    EXPECT_EQ(SafeFile::folderOf("/f"), "/");
}

// A file whose content decides something counts only while no other account could have put it
// there: it is the reader's, with no second name, and no one else may write it or its folder
// (the folder may be root's). Judged from the two stats alone.
TEST(SafeFileTest, AFileCountsAsOwnOnlyWhenNoOtherAccountCouldHaveWrittenIt) {
    constexpr uid_t kRoot = 0, kService = 1000, kNobody = 65534;
    struct Row {
        const char* name;
        uid_t euid;
        uid_t fileOwner;
        mode_t fileMode;
        nlink_t links;
        uid_t folderOwner;
        mode_t folderMode;
        const char* why;  // empty: it counts
    } rows[] = {
        {"root's, in root's folder", kRoot, kRoot, 0600, 1, kRoot, 0755, ""},
        {"the service's, in its folder", kService, kService, 0644, 1, kService, 0700, ""},
        {"the service's, read-only, in root's folder", kService, kService, 0400, 1, kRoot, 0755,
         ""},
        {"a second hard link", kRoot, kRoot, 0600, 2, kRoot, 0755, "it has other hard links"},
        {"another account's, to root", kRoot, kNobody, 0600, 1, kRoot, 0755,
         "it belongs to another account"},
        {"root's, to the service", kService, kRoot, 0644, 1, kService, 0755,
         "it belongs to another account"},
        {"writable by all", kRoot, kRoot, 0666, 1, kRoot, 0755, "others may write it"},
        {"writable by its group", kService, kService, 0620, 1, kService, 0755,
         "others may write it"},
        {"writable by others only", kRoot, kRoot, 0602, 1, kRoot, 0755, "others may write it"},
        {"in another account's folder", kRoot, kRoot, 0600, 1, kNobody, 0755,
         "its folder belongs to another account"},
        {"in a folder its group may write", kService, kService, 0600, 1, kService, 0770,
         "others may write its folder"},
        {"in a folder all may write", kRoot, kRoot, 0600, 1, kRoot, 0777,
         "others may write its folder"},
        {"in a sticky folder all may write", kRoot, kRoot, 0600, 1, kRoot, 01777,
         "others may write its folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat file {};
        file.st_mode = S_IFREG | row.fileMode;
        file.st_uid = row.fileOwner;
        file.st_nlink = row.links;
        struct stat folder {};
        folder.st_mode = S_IFDIR | row.folderMode;
        folder.st_uid = row.folderOwner;
        folder.st_nlink = 2;
        EXPECT_EQ(SafeFile::ownReason(file, folder, row.euid), row.why);
    }
}

}  // namespace
