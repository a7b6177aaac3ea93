#include "vessmar_provenfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core_testsupport.h"

namespace {

using NS_VESSMAR::ProvenFile;
using Entries = std::vector<ProvenFile::Entry>;

// What is written is what a later run reads; a first start (no file) reads nothing and is no
// fault; the file is replaced whole, never left half written beside a temporary one.
TEST(ProvenFileTest, WhatIsWrittenIsReadAtTheNextStart) {
    NS_CORE::testing::TempDir folder;
    const std::string path = folder.prefix() + ProvenFile::kFileName;
    Entries entries;
    std::string why;
    ProvenFile first(path);
    EXPECT_TRUE(first.read(entries, why));
    EXPECT_TRUE(entries.empty());
    const Entries proven{{"127.0.0.1", 1765000000000}, {"127.0.9.3", 1764990000000}};
    bool written = false;
    ASSERT_TRUE(first.store(proven, written, why)) << why;
    EXPECT_TRUE(written);
    EXPECT_EQ(NS_CORE::testing::readFile(path),
              "127.0.0.1 1765000000000\n127.0.9.3 1764990000000\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // The same proofs, or one renewed within the rewrite interval: nothing to write.
    Entries renewed = proven;
    renewed[0].provenAtMs += ProvenFile::kRewriteAfterMs - 1;
    for (const Entries& same : {proven, renewed}) {
        ASSERT_TRUE(first.store(same, written, why));
        EXPECT_FALSE(written);
    }
    // A proof later than that, or another set of addresses, is written.
    renewed[0].provenAtMs += 1;
    const Entries fewer{proven[0]};
    for (const Entries& changed : {renewed, fewer}) {
        ASSERT_TRUE(first.store(changed, written, why));
        EXPECT_TRUE(written);
    }

    ProvenFile next(path);
    ASSERT_TRUE(next.read(entries, why)) << why;
    EXPECT_EQ(entries, fewer);
    // What was read counts as written.
    ASSERT_TRUE(next.store(fewer, written, why));
    EXPECT_FALSE(written);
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
        std::string why;
        EXPECT_FALSE(file.read(entries, why));
        EXPECT_TRUE(entries.empty());
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
        // The next proof replaces it.
        bool written = false;
        EXPECT_TRUE(file.store({{"127.0.0.1", 17}}, written, why));
        EXPECT_TRUE(written);
    }

    // A folder instead of the file: it cannot be read, nor replaced.
    std::filesystem::create_directories(folder.path() / "held" / ProvenFile::kFileName / "x");
    ProvenFile held((folder.path() / "held" / ProvenFile::kFileName).string());
    Entries entries;
    std::string why;
    EXPECT_FALSE(held.read(entries, why));
    EXPECT_FALSE(why.empty());
    bool written = true;
    why.clear();
    EXPECT_FALSE(held.store({{"127.0.0.1", 17}}, written, why));
    EXPECT_FALSE(written);
    EXPECT_FALSE(why.empty());

    // A folder that does not exist.
    ProvenFile nowhere((folder.path() / "missing" / ProvenFile::kFileName).string());
    EXPECT_TRUE(nowhere.read(entries, why));
    why.clear();
    EXPECT_FALSE(nowhere.store({{"127.0.0.1", 17}}, written, why));
    EXPECT_FALSE(why.empty());

    ProvenFile none("");
    EXPECT_TRUE(none.read(entries, why));
    EXPECT_TRUE(none.store({{"127.0.0.1", 17}}, written, why));
    EXPECT_FALSE(written);
}

}  // namespace
