#include "vessmar_provenfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core_testaccesslist.h"
#include "core_testsupport.h"

namespace {

using NS_VESSMAR::ProvenFile;
using Entries = std::vector<ProvenFile::Entry>;

constexpr const char* kKeyA = "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99";
constexpr const char* kKeyB = "99:88:77:66:55:44:33:22:11:00:ff:ee:dd:cc:bb:aa";

// What is written is what a later run reads; a first start (no file) reads nothing and is no
// fault; the file is replaced whole, never left half written beside a temporary one.
TEST(ProvenFileTest, WhatIsWrittenIsReadAtTheNextStart) {
    NS_CORE::testing::TempDir folder;
    const std::string path = folder.prefix() + ProvenFile::kFileName;
    Entries entries;
    std::string why;
    std::string key;
    ProvenFile first(path);
    EXPECT_TRUE(first.read(entries, key, why));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(key.empty());
    const Entries proven{{"127.0.0.1", 1765000000000}, {"127.0.9.3", 1764990000000}};
    bool written = false;
    ASSERT_TRUE(first.store(proven, kKeyA, written, why)) << why;
    EXPECT_TRUE(written);
    EXPECT_EQ(NS_CORE::testing::readFile(path),
              std::string("key ") + kKeyA + "\n127.0.0.1 1765000000000\n127.0.9.3 1764990000000\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // The same proofs, or one renewed within the rewrite interval: nothing to write.
    Entries renewed = proven;
    renewed[0].provenAtMs += ProvenFile::kRewriteAfterMs - 1;
    for (const Entries& same : {proven, renewed}) {
        ASSERT_TRUE(first.store(same, kKeyA, written, why));
        EXPECT_FALSE(written);
    }
    // A proof later than that, or another set of addresses, is written; so are the same
    // proofs under another key.
    renewed[0].provenAtMs += 1;
    const Entries fewer{proven[0]};
    for (const Entries& changed : {renewed, fewer}) {
        ASSERT_TRUE(first.store(changed, kKeyA, written, why));
        EXPECT_TRUE(written);
    }
    ASSERT_TRUE(first.store(fewer, kKeyB, written, why));
    EXPECT_TRUE(written);

    ProvenFile next(path);
    ASSERT_TRUE(next.read(entries, key, why)) << why;
    EXPECT_EQ(entries, fewer);
    EXPECT_EQ(key, kKeyB);
    // What was read counts as written.
    ASSERT_TRUE(next.store(fewer, kKeyB, written, why));
    EXPECT_FALSE(written);

    // An earlier version's file: no key line, read with no key.
    folder.write(ProvenFile::kFileName, "127.0.0.1 1765000000000\n");
    ASSERT_TRUE(next.read(entries, key, why)) << why;
    EXPECT_EQ(entries, fewer);
    EXPECT_TRUE(key.empty());
}

// A file that cannot be read, or holds anything else than address and time lines, is not used
// at all and says why; a folder that cannot be written says why too. No path: nothing happens.
TEST(ProvenFileTest, AFileThatCannotBeUsedSaysWhyAndGivesNothing) {
    NS_CORE::testing::TempDir folder;
    struct Row {
        const char* name;
        std::string content;
        const char* why;
    } rows[] = {
        {"a stranger's text", "127.0.0.1 1765000000000\nnot an address\n", "line 2"},
        {"a host name", "localhost 1765000000000\n", "line 1"},
        {"no time", "127.0.0.1\n", "line 1"},
        {"more on the line", "127.0.0.1 1765000000000 x\n", "line 1"},
        {"a negative time", "127.0.0.1 -5\n", "line 1"},
        {"a key line that is not one", "key\n127.0.0.1 17\n", "line 1 is not a key"},
        {"a key line below the first", "127.0.0.1 17\nkey x\n", "line 2"},
        {"binary garbage",
         std::string("\x7f"
                     "ELF\x02\x01\x01\0\0\xff\n\x01",
                     13),
         "line 1"},
        {"longer than a few KB", std::string(ProvenFile::kMaxBytes + 1, '1'), "larger than 4096"},
        {"too many lines",
         [] {
             std::string many;
             for (int i = 0; i < 17; ++i) many += "127.0.1." + std::to_string(i + 1) + " 17\n";
             return many;
         }(),
         "line 17"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        folder.write(ProvenFile::kFileName, row.content);
        ProvenFile file(folder.prefix() + ProvenFile::kFileName);
        Entries entries;
        std::string key;
        std::string why;
        EXPECT_FALSE(file.read(entries, key, why));
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(key.empty());
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        // The next proof replaces it.
        bool written = false;
        EXPECT_TRUE(file.store({{"127.0.0.1", 17}}, kKeyA, written, why));
        EXPECT_TRUE(written);
    }

    // A folder instead of the file: it cannot be read, nor replaced.
    std::filesystem::create_directories(folder.path() / "held" / ProvenFile::kFileName / "x");
    ProvenFile held((folder.path() / "held" / ProvenFile::kFileName).string());
    Entries entries;
    std::string key;
    std::string why;
    EXPECT_FALSE(held.read(entries, key, why));
    EXPECT_FALSE(why.empty());
    bool written = true;
    why.clear();
    EXPECT_FALSE(held.store({{"127.0.0.1", 17}}, kKeyA, written, why));
    EXPECT_FALSE(written);
    EXPECT_FALSE(why.empty());

    // A folder that does not exist.
    ProvenFile nowhere((folder.path() / "missing" / ProvenFile::kFileName).string());
    EXPECT_TRUE(nowhere.read(entries, key, why));
    why.clear();
    EXPECT_FALSE(nowhere.store({{"127.0.0.1", 17}}, kKeyA, written, why));
    EXPECT_FALSE(why.empty());

    ProvenFile none("");
    EXPECT_TRUE(none.read(entries, key, why));
    EXPECT_TRUE(none.store({{"127.0.0.1", 17}}, kKeyA, written, why));
    EXPECT_FALSE(written);
}

// The work folder may be another account's, which may put anything at the file's name or its
// temporary's: a pipe (an open that waits for a writer would hang the bridge), a link to
// /dev/zero or to a file of root's, a folder, a huge file. Reading refuses each at once and says
// what it is; writing never goes through what is at the temporary's name, and a target outside
// stays as it was.
TEST(ProvenFileTest, NothingPlantedInTheFolderIsFollowedOrWaitedFor) {
    namespace fs = std::filesystem;
    struct Row {
        const char* name;
        std::function<void(const fs::path&, const fs::path&)> plant;
        const char* why;
    } rows[] = {
        {"a pipe", [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0666); },
         "it is a pipe"},
        {"a link to /dev/zero",
         [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/zero", at); },
         "it is a symbolic link"},
        {"a link to root's file",
         [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
         "it is a symbolic link"},
        {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at / "x"); },
         "it is a folder"},
        {"a 400 MB file",
         [](const fs::path& at, const fs::path&) {
             const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT, 0600);
             if (fd >= 0 && ::ftruncate(fd, 400LL << 20) == 0) ::close(fd);
         },
         "larger than 4096 bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NS_CORE::testing::TempDir top;
        const fs::path work = top.path() / "work";
        const fs::path outside = top.path() / "root-only";
        top.write("root-only", "keep\n");
        fs::create_directories(work);
        const std::string path = (work / ProvenFile::kFileName).string();

        row.plant(path, outside);
        ProvenFile file(path);
        Entries entries;
        std::string key;
        std::string why;
        EXPECT_FALSE(file.read(entries, key, why));
        EXPECT_EQ(why, row.why);
        fs::remove_all(path);

        row.plant(path + ".tmp", outside);
        bool written = false;
        why.clear();
        const bool folder = std::string(row.name) == "a folder";
        EXPECT_EQ(file.store({{"127.0.0.1", 17}}, kKeyA, written, why), !folder) << why;
        EXPECT_EQ(written, !folder);
        if (!folder)
            EXPECT_EQ(NS_CORE::testing::readFile(path),
                      std::string("key ") + kKeyA + "\n127.0.0.1 17\n");
        else
            EXPECT_NE(why.find("it is a folder"), std::string::npos) << why;
        EXPECT_EQ(NS_CORE::testing::readFile(outside), "keep\n");
    }
}

// An access-control list on path that lets the group gid read and write it, as setfacl would set
// it. False with the reason where the file system keeps no such lists. (A group, not an account:
// in a user namespace only this process's ids can be named.)
bool grantWriteTo(const std::string& path, std::uint32_t gid, std::string& why) {
    using E = NS_CORE::testing::AccessListEntry;
    const std::string value = NS_CORE::testing::accessList(
        {{E::Owner, 6}, {E::OwningGroup, 0}, {E::Group, 6, gid}, {E::Mask, 6}, {E::Others, 0}});
    if (::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

// What another account may have done to the proven file or its folder, and what the refusal
// says. Given the file and its folder; false (with why) when the machine cannot do it.
namespace fs = std::filesystem;
// An account that is not this process's: nobody, unless the test runs as nobody.
uid_t anotherAccount() { return ::geteuid() == 65534 ? 1 : 65534; }
struct Untrusted {
    const char* name;
    bool givesAway;  // needs root outside a user namespace
    std::function<bool(const fs::path& file, const fs::path& folder, std::string& why)> plant;
    const char* why;
};

const Untrusted kUntrusted[] = {
    {"another account's file", true,
     [](const fs::path& file, const fs::path&, std::string&) {
         return ::chown(file.c_str(), anotherAccount(), anotherAccount()) == 0;
     },
     "it belongs to another account"},
    {"another account's file all may write", true,
     [](const fs::path& file, const fs::path&, std::string&) {
         return ::chown(file.c_str(), anotherAccount(), anotherAccount()) == 0 &&
                ::chmod(file.c_str(), 0666) == 0;
     },
     "it belongs to another account"},
    {"a file in another account's folder", true,
     [](const fs::path&, const fs::path& folder, std::string&) {
         return ::chown(folder.c_str(), anotherAccount(), anotherAccount()) == 0;
     },
     "its folder belongs to another account"},
    {"a file all may write", false,
     [](const fs::path& file, const fs::path&, std::string&) {
         return ::chmod(file.c_str(), 0666) == 0;
     },
     "others may write it"},
    {"a file its group may write", false,
     [](const fs::path& file, const fs::path&, std::string&) {
         return ::chmod(file.c_str(), 0660) == 0;
     },
     "others may write it"},
    {"a file an access-control list lets a group write", false,
     [](const fs::path& file, const fs::path&, std::string& why) {
         return grantWriteTo(file.string(), ::getegid(), why);
     },
     "others may write it"},
    {"a file with a second name", false,
     [](const fs::path& file, const fs::path& folder, std::string&) {
         std::error_code error;
         fs::create_hard_link(file, folder.parent_path() / "second-name", error);
         return !error;
     },
     "it has other hard links"},
    {"a file in a folder all may write", false,
     [](const fs::path&, const fs::path& folder, std::string&) {
         return ::chmod(folder.c_str(), 0777) == 0;
     },
     "others may write its folder"},
};

// Each row's file is not read, and says why; the bridge's own next proof replaces it with one
// that is read (unless the folder is what made it suspect). Rows the machine cannot set up
// are named in left.
void expectNotRead(bool givesAway, std::string& left) {
    for (const Untrusted& row : kUntrusted) {
        if (row.givesAway != givesAway) continue;
        SCOPED_TRACE(row.name);
        NS_CORE::testing::TempDir top;
        const fs::path work = top.path() / "work";
        fs::create_directories(work);
        ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
        const fs::path path = work / ProvenFile::kFileName;
        top.write("work/" + std::string(ProvenFile::kFileName),
                  std::string("key ") + kKeyA + "\n127.0.9.9 1765000000000\n");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ProvenFile file(path.string());
        Entries entries;
        std::string key;
        std::string why;
        // As it was written: read.
        ASSERT_TRUE(file.read(entries, key, why)) << why;
        ASSERT_EQ(entries.size(), 1u);

        std::string cannot;
        if (!row.plant(path, work, cannot)) {
            left += std::string(left.empty() ? "" : ", ") + row.name + " (" + cannot + ")";
            continue;
        }
        why.clear();
        EXPECT_FALSE(file.read(entries, key, why));
        EXPECT_EQ(why, row.why);
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(key.empty());

        bool written = false;
        ASSERT_TRUE(file.store({{"127.0.0.1", 17}}, kKeyA, written, why)) << why;
        EXPECT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ProvenFile next(path.string());
        const bool folderRow = std::string(row.why).find("folder") != std::string::npos;
        EXPECT_EQ(next.read(entries, key, why), !folderRow) << why;
        if (!folderRow) {
            EXPECT_EQ(entries, Entries({{"127.0.0.1", 17}}));
        }
    }
}

// Whoever can write the file chooses the proven addresses, and the key line is no secret: a
// file that others may write, or that lies in a folder others may write, or that has a second
// name, is not read at all (the reason says which), so that nothing of it is restored.
TEST(ProvenFileTest, AFileAnotherAccountCouldHaveWrittenIsNotRead) {
    std::string left;
    expectNotRead(false, left);
    if (!left.empty()) GTEST_SKIP() << "not tried here: " << left;
}

// The same for a file or folder given to another account: root's bridge reads neither (run
// through warden_as_root.sh, as root outside any user namespace; skipped elsewhere).
TEST(ProvenFileAsRoot, AnotherAccountsFileOrFolderIsNotRead) {
    NS_CORE::testing::TempDir probe;
    if (::chown(probe.path().c_str(), anotherAccount(), anotherAccount()) != 0)
        GTEST_SKIP() << "files cannot be given to another user here (a user namespace, or not "
                        "root): run through warden_as_root.sh";
    std::string left;
    expectNotRead(true, left);
    if (!left.empty()) GTEST_SKIP() << "not tried here: " << left;
}

// What ProvenFile::read answers for path in a process of account (its real, effective and
// saved ids, as the bridge of a service account runs): "read" or the reason, or what failed.
std::string readAs(uid_t account, const std::string& path) {
    int out[2];
    if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(account, account, account) != 0 ||
            ::setresuid(account, account, account) != 0) {
            answer = "cannot become the account";
        } else {
            ProvenFile file(path);
            Entries entries;
            std::string key;
            std::string why;
            answer = file.read(entries, key, why) ? "read" : why;
        }
        const bool sent =
            ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (the reader failed)";
    return answer;
}

// Under a bridge that runs as the service account, a third account's file is refused for the
// rule it breaks, whatever its mode lets the service account do: a file it may not even open
// names its owner, not the open's failure (run through warden_as_root.sh; skipped elsewhere).
TEST(ProvenFileAsRoot, AThirdAccountsFileIsRefusedForItsRuleWhateverItsMode) {
    const uid_t third = anotherAccount();
    const uid_t service = third == 1 ? 2 : 1;
    NS_CORE::testing::TempDir top;
    if (::chown(top.path().c_str(), third, third) != 0 || ::chown(top.path().c_str(), 0, 0) != 0)
        GTEST_SKIP() << "files cannot be given to another user here (a user namespace, or not "
                        "root): run through warden_as_root.sh";
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const fs::path work = top.path() / "work";
    fs::create_directories(work);
    ASSERT_EQ(::chown(work.c_str(), service, service), 0);
    ASSERT_EQ(::chmod(work.c_str(), 0755), 0);
    const fs::path path = work / ProvenFile::kFileName;
    const fs::path second = top.path() / "second-name";
    struct Row {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool secondName;
        const char* answer;
    } rows[] = {
        {"the service account's own file", service, 0600, false, "read"},
        {"mode 0600", third, 0600, false, "it belongs to another account"},
        {"mode 0400", third, 0400, false, "it belongs to another account"},
        {"mode 0000", third, 0000, false, "it belongs to another account"},
        {"mode 0644, which the service account may read", third, 0644, false,
         "it belongs to another account"},
        {"mode 0600 with a second name", third, 0600, true, "it has other hard links"},
        {"the service account's own file of mode 0400 with a second name", service, 0400, true,
         "it has other hard links"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        top.write("work/" + std::string(ProvenFile::kFileName),
                  std::string("key ") + kKeyA + "\n127.0.9.9 1765000000000\n");
        ASSERT_EQ(::chown(path.c_str(), row.owner, row.owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        if (row.secondName) fs::create_hard_link(path, second);
        EXPECT_EQ(readAs(service, path.string()), row.answer);
        fs::remove(second);
        fs::remove(path);
    }
}

}  // namespace
