#include "vessmar_provenfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

}  // namespace
