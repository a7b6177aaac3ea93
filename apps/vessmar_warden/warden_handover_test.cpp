#include "warden_handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_testaccesslist.h"
#include "core_testsupport.h"
#include "utl_safefile.h"
#include "vessmar_provenfile.h"

namespace fs = std::filesystem;

namespace NS_VESSMAR {
// An entry of the proven file as a failing check shows it.
void PrintTo(const ProvenFile::Entry& entry, std::ostream* out) {
    *out << entry.address << " " << entry.provenAtMs;
}
}  // namespace NS_VESSMAR

namespace {

// The account "nobody" by number, which the tests give files to where they can.
constexpr uid_t kOtherUid = 65534;
constexpr gid_t kOtherGid = 65534;

struct stat lookAt(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// An access list that grants user perm beside the owner (rw), the owning group (r), the mask
// (rwx) and others (r). Set as the access list it makes the permission bits 0674: the group's
// bits show the mask.
std::string accessListGranting(uid_t user, std::uint16_t perm) {
    using E = NS_CORE::testing::AccessListEntry;
    return NS_CORE::testing::accessList(
        {{E::Owner, 6}, {E::User, perm, user}, {E::OwningGroup, 4}, {E::Mask, 7}, {E::Others, 4}});
}

bool hasAttribute(const fs::path& path, const char* name) {
    return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

// An installation folder of its own with the work folder in it and, beside it (outside the work
// folder), a file and a folder that a hostile former owner would want handed over.
class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        d_work = d_root / "work";
        fs::create_directory(d_work);
        ASSERT_EQ(::chmod(d_work.c_str(), 0755), 0);
        d_outside = d_root / "outside";
        std::ofstream(d_outside) << "keep\n";
        ASSERT_EQ(::chmod(d_outside.c_str(), 0600), 0);
        d_outsideFolder = d_root / "outside-folder";
        fs::create_directory(d_outsideFolder);
        ASSERT_EQ(::chmod(d_outsideFolder.c_str(), 0700), 0);
        std::ofstream(d_outsideFolder / "inner") << "keep\n";
        ASSERT_EQ(::chmod((d_outsideFolder / "inner").c_str(), 0600), 0);
        // Another account where files can be given to one (root outside a user namespace);
        // this test's own otherwise, which still shows every mode and every entry left.
        const fs::path probe = d_root / "probe";
        std::ofstream(probe) << "";
        d_toOther = ::chown(probe.c_str(), kOtherUid, kOtherGid) == 0;
        fs::remove(probe);
        d_uid = d_toOther ? kOtherUid : ::geteuid();
        d_gid = d_toOther ? kOtherGid : ::getegid();
    }
    // What lies outside the work folder back as it was made, for the next case of a table.
    void restoreOutside() {
        for (const auto& [path, mode] : outsideModes()) {
            ::chown(path.c_str(), ::geteuid(), ::getegid());
            ::chmod(path.c_str(), mode);
        }
    }
    std::vector<std::pair<fs::path, mode_t>> outsideModes() const {
        return {{d_outside, 0600}, {d_outsideFolder, 0700}, {d_outsideFolder / "inner", 0600}};
    }

    // What lies outside the work folder as it was made.
    void expectOutsideUntouched() {
        for (const auto& [path, mode] : outsideModes()) {
            const struct stat st = lookAt(path);
            EXPECT_EQ(st.st_uid, ::geteuid()) << path;
            EXPECT_EQ(st.st_gid, ::getegid()) << path;
            EXPECT_EQ(octal(st.st_mode), octal(mode)) << path;
        }
        EXPECT_EQ(NS_CORE::testing::readFile(d_outside), "keep\n");
        EXPECT_EQ(NS_CORE::testing::readFile(d_outsideFolder / "inner"), "keep\n");
    }

    std::string leftLine(const fs::path& path, const std::string& why) {
        return "left '" + path.string() + "' as it is: " + why;
    }

    NS_CORE::testing::TempDir d_top;
    const fs::path d_root = d_top.path();
    fs::path d_work;
    fs::path d_outside;
    fs::path d_outsideFolder;
    bool d_toOther = false;
    uid_t d_uid = 0;
    gid_t d_gid = 0;
};

// What a former owner may leave in the work folder. Links, pipes, sockets, devices and files
// with other hard links are left and named, and nothing outside is touched; files and folders
// become the new owner's alone, whatever modes and access lists the former owner set.
TEST_F(HandoverTest, HostileEntriesAreLeftOrBecomeTheNewOwnersAlone) {
    struct Case {
        const char* name;
        // Makes the entry "entry" in the work folder; answers why it cannot be made here, or
        // nothing.
        std::function<std::string(const fs::path& entry)> make;
        const char* left;  // the reason of the line that names it; null when it is given
        mode_t mode;       // the mode it ends with when it is given
        bool accessList;   // it had access lists, which must be gone
    };
    const std::vector<Case> cases = {
        {"symbolic link to a file outside",
         [&](const fs::path& at) {
             fs::create_symlink(d_outside, at);
             return std::string();
         },
         "it is a symbolic link", 0, false},
        {"symbolic link to a folder outside",
         [&](const fs::path& at) {
             fs::create_symlink(d_outsideFolder, at);
             return std::string();
         },
         "it is a symbolic link", 0, false},
        {"hard link to a file outside",
         [&](const fs::path& at) {
             fs::create_hard_link(d_outside, at);
             return std::string();
         },
         "it has other hard links", 0, false},
        {"pipe",
         [](const fs::path& at) {
             EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0);
             return std::string();
         },
         "it is a pipe", 0, false},
        {"socket",
         [](const fs::path& at) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
             EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
             return std::string();
         },
         "it is a socket", 0, false},
        {"device",
         [](const fs::path& at) {
             if (::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
                 return std::string("no device can be made here: ") + std::strerror(errno);
             return std::string();
         },
         "it is a device", 0, false},
        {"pipe with another hard link",
         [&](const fs::path& at) {
             EXPECT_EQ(::mkfifo((d_root / "pipe").c_str(), 0666), 0);
             fs::create_hard_link(d_root / "pipe", at);
             return std::string();
         },
         "it is a pipe", 0, false},
        {"folder of mode 0777",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0777);
             return std::string();
         },
         nullptr, 0755, false},
        {"file of mode 0666",
         [](const fs::path& at) {
             std::ofstream(at) << "a log line\n";
             ::chmod(at.c_str(), 0666);
             return std::string();
         },
         nullptr, 0644, false},
        {"set-gid folder of mode 2777",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 02777);
             return std::string();
         },
         nullptr, 0755, false},
        {"set-uid file of mode 4755",
         [](const fs::path& at) {
             std::ofstream(at) << "#!/bin/sh\n";
             ::chmod(at.c_str(), 04755);
             return std::string();
         },
         nullptr, 0755, false},
        {"sticky folder of mode 1777",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 01777);
             return std::string();
         },
         nullptr, 0755, false},
        {"file of mode 0240 that its owner may not read",
         [](const fs::path& at) {
             // Only root opens it to change it.
             if (::geteuid() != 0) return std::string("not root");
             std::ofstream(at) << "";
             ::chmod(at.c_str(), 0240);
             return std::string();
         },
         nullptr, 0640, false},
        {"file that an access list lets another user write",
         [](const fs::path& at) {
             std::ofstream(at) << "a log line\n";
             ::chmod(at.c_str(), 0644);
             const std::string list = accessListGranting(1234, 6);
             if (::setxattr(at.c_str(), "system.posix_acl_access", list.data(), list.size(), 0) !=
                 0)
                 return std::string("no access lists here: ") + std::strerror(errno);
             return std::string();
         },
         nullptr, 0654, true},
        {"folder whose access lists let another user write it and what is made in it",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0755);
             const std::string list = accessListGranting(1234, 7);
             for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
                 if (::setxattr(at.c_str(), name, list.data(), list.size(), 0) != 0)
                     return std::string("no access lists here: ") + std::strerror(errno);
             return std::string();
         },
         nullptr, 0754, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOutside();
        const fs::path entry = d_work / "entry";
        const std::string unavailable = c.make(entry);
        if (!unavailable.empty()) {
            std::cout << c.name << ": not tried: " << unavailable << "\n";
            fs::remove_all(entry);
            continue;
        }
        const struct stat before = lookAt(entry);
        if (c.accessList) {
            ASSERT_TRUE(hasAttribute(entry, "system.posix_acl_access"));
        }

        Handover handover(d_uid, d_gid, "the account");
        const bool complete = handover.give(d_root, "work");

        const struct stat work = lookAt(d_work);
        EXPECT_EQ(work.st_uid, d_uid);
        EXPECT_EQ(octal(work.st_mode), "0755");
        const struct stat after = lookAt(entry);
        if (c.left != nullptr) {
            EXPECT_FALSE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{leftLine(entry, c.left)});
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(after.st_gid, before.st_gid);
            EXPECT_EQ(octal(after.st_mode), octal(before.st_mode));
        } else {
            EXPECT_TRUE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{});
            EXPECT_EQ(after.st_uid, d_uid);
            EXPECT_EQ(after.st_gid, d_gid);
            EXPECT_EQ(octal(after.st_mode), octal(c.mode));
            EXPECT_FALSE(hasAttribute(entry, "system.posix_acl_access"));
            EXPECT_FALSE(hasAttribute(entry, "system.posix_acl_default"));
        }
        expectOutsideUntouched();
        fs::remove_all(entry);
        fs::remove_all(d_root / "pipe");
        ::chown(d_work.c_str(), ::geteuid(), ::getegid());
    }
}

// What lies deeper than 32 folders is named and left; everything above it is given.
TEST_F(HandoverTest, WhatLiesDeeperThan32FoldersIsLeft) {
    fs::path deep = d_work;
    for (int i = 0; i < 40; ++i) deep /= "d";
    fs::create_directories(deep);
    std::ofstream(deep / "file") << "";
    fs::path last = d_work;
    for (int i = 0; i < Handover::kDepthLimit; ++i) last /= "d";

    Handover handover(d_uid, d_gid, "the account");
    EXPECT_FALSE(handover.give(d_root, "work"));
    EXPECT_EQ(handover.lines(), std::vector<std::string>{"left what lies in '" + last.string() +
                                                         "' as it is: deeper than 32 folders"});
    EXPECT_EQ(lookAt(last).st_uid, d_uid);
    if (d_toOther) {
        EXPECT_EQ(lookAt(last / "d").st_uid, ::geteuid());
    }
}

// A work folder that is not there is nothing to hand over; one that is a link is left.
TEST_F(HandoverTest, TheWorkFolderItselfIsJudgedAsEveryEntry) {
    fs::remove(d_work);
    Handover missing(d_uid, d_gid, "the account");
    EXPECT_TRUE(missing.give(d_root, "work"));
    EXPECT_EQ(missing.lines(), std::vector<std::string>{});

    fs::create_symlink(d_outsideFolder, d_work);
    Handover linked(d_uid, d_gid, "the account");
    EXPECT_FALSE(linked.give(d_root, "work"));
    EXPECT_EQ(linked.lines(), std::vector<std::string>{leftLine(d_work, "it is a symbolic link")});
    expectOutsideUntouched();
}

// The former owner exchanges the entry for a link to something outside the work folder between
// its judgment and the change (renameat2 with RENAME_EXCHANGE, which a hostile account can
// repeat until it hits that moment): nothing outside is handed over or changed, and the entry is
// named.
TEST_F(HandoverTest, EntryExchangedAfterItsJudgmentIsLeft) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> judged;   // the entry as the walk judges it
        std::function<void(const fs::path&)> swapped;  // what takes its place meanwhile
        const char* why;                               // the reason of the line
    };
    const auto ownFile = [](const fs::path& at) {
        std::ofstream(at) << "a log line\n";
        ::chmod(at.c_str(), 0666);
    };
    const auto linkToOutside = [&](const fs::path& at) { fs::create_symlink(d_outside, at); };
    const auto hardLinkToOutside = [&](const fs::path& at) { fs::create_hard_link(d_outside, at); };
    const std::vector<Case> cases = {
        {"link judged, then a hard link to a file outside", linkToOutside, hardLinkToOutside,
         "it is a symbolic link"},
        {"pipe judged, then a hard link to a file outside",
         [](const fs::path& at) { ::mkfifo(at.c_str(), 0666); }, hardLinkToOutside, "it is a pipe"},
        {"file judged, then a hard link to a file outside", ownFile, hardLinkToOutside,
         "it was replaced while being handed over"},
        {"file judged, then a link to a file outside", ownFile, linkToOutside,
         "it was replaced while being handed over"},
        {"folder judged, then a link to a folder outside",
         [](const fs::path& at) {
             fs::create_directory(at);
             ::chmod(at.c_str(), 0777);
         },
         [&](const fs::path& at) { fs::create_symlink(d_outsideFolder, at); },
         "it was replaced while being handed over"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOutside();
        const fs::path folder = d_work / "logs";
        fs::create_directory(folder);
        c.judged(folder / "entry");
        c.swapped(folder / "swap");
        Handover::Options options;
        int exchanges = 0;
        options.judged = [&](int dir, const std::string& name) {
            if (name != "entry" || exchanges > 0) return;
            ++exchanges;
            EXPECT_EQ(::renameat2(dir, "entry", dir, "swap", RENAME_EXCHANGE), 0)
                << std::strerror(errno);
        };
        Handover handover(d_uid, d_gid, "the account", options);
        EXPECT_FALSE(handover.give(d_root, "work"));
        EXPECT_EQ(exchanges, 1);
        const std::vector<std::string>& lines = handover.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), leftLine(folder / "entry", c.why)),
                  lines.end())
            << ::testing::PrintToString(lines);
        expectOutsideUntouched();
        fs::remove_all(folder);
    }
}

// Until the owner changes, the former owner still owns the entry and may widen again what was
// taken away (by path, or through a descriptor it holds), and the owner's change keeps those
// bits: they are taken away once more after it. What differs even then (only the new owner and
// root could change it) is named, and the handover is no success.
TEST_F(HandoverTest, RightsWidenedAroundTheOwnersChangeDoNotSurviveIt) {
    struct Case {
        const char* name;
        bool folder;
        mode_t widened;  // the mode set in the hook, after an access list granting uid 1234 rwx
        bool owned;      // widened after the owner changed (else before)
        mode_t handed;   // the mode the entry ends with when it is handed over
    };
    const std::vector<Case> cases = {
        {"file widened before its owner changes", false, 0666, false, 0644},
        {"folder widened before its owner changes", true, 02777, false, 0755},
        {"file widened after its owner changed", false, 0666, true, 0644},
        {"folder widened after its owner changed", true, 02777, true, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path entry = d_work / "entry";
        if (c.folder) {
            fs::create_directory(entry);
            ASSERT_EQ(::chmod(entry.c_str(), 0755), 0);
        } else {
            std::ofstream(entry) << "a log line\n";
            ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
        }
        int widenings = 0;
        bool listSet = false;
        Handover::Options options;
        options.narrowed = [&](int dir, const std::string& name, bool owned) {
            if (name != "entry" || owned != c.owned) return;
            ++widenings;
            const int fd =
                ::openat(dir, name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (c.folder ? O_DIRECTORY : 0));
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const std::string list = accessListGranting(1234, 7);
            listSet = ::fsetxattr(fd, "system.posix_acl_access", list.data(), list.size(), 0) == 0;
            if (listSet && c.folder) {
                EXPECT_EQ(::fsetxattr(fd, "system.posix_acl_default", list.data(), list.size(), 0),
                          0);
            }
            EXPECT_EQ(::fchmod(fd, c.widened), 0) << std::strerror(errno);
            ::close(fd);
        };
        Handover handover(d_uid, d_gid, "the account", options);
        const bool complete = handover.give(d_root, "work");
        EXPECT_EQ(widenings, 1);
        if (widenings == 1 && !listSet)
            std::cout << c.name << ": no access lists here, the mode alone is tried\n";

        const struct stat after = lookAt(entry);
        EXPECT_EQ(after.st_uid, d_uid);
        EXPECT_EQ(after.st_gid, d_gid);
        if (!c.owned) {
            EXPECT_TRUE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{});
            EXPECT_EQ(octal(after.st_mode), octal(c.handed));
            EXPECT_FALSE(hasAttribute(entry, "system.posix_acl_access"));
            EXPECT_FALSE(hasAttribute(entry, "system.posix_acl_default"));
        } else {
            EXPECT_FALSE(complete);
            EXPECT_EQ(handover.lines(),
                      std::vector<std::string>{"could not give '" + entry.string() +
                                               "' to the account: it was changed again while "
                                               "being handed over (mode " +
                                               octal(c.widened) +
                                               (listSet ? ", an access-control list" : "") + ")"});
        }
        expectOutsideUntouched();
        fs::remove_all(entry);
        ::chown(d_work.c_str(), ::geteuid(), ::getegid());
    }
}

// Until the owner changes, the former owner may give a file it still owns a second name (a hard
// link anywhere it may write), and the kernel judges whether it may before it adds the name: a
// name judged before the owner changed can be added after any look at the link count. So a file
// that was not the new owner's alone is handed as a copy that takes its name: a name made
// meanwhile stays the former owner's file, and the handed file has none but its own. What has
// other names once handed (the new owner or root made them) is named, and the handover is no
// success. A name made and removed again is no matter, and a folder's count (its subfolders) is
// none.
TEST_F(HandoverTest, NamesGainedDuringTheHandoverNeverNameTheHandedFile) {
    struct Case {
        const char* name;
        bool folder;
        bool alone;        // the new owner's alone already (else of mode 0666, this test's own)
        bool owned;        // the name made after the owner changed (else before)
        bool removed;      // the name removed again at once
        mode_t widened;    // the mode set through the second name as well (0: none)
        const char* left;  // what the line says differs; null when it is handed over
    };
    const std::vector<Case> cases = {
        {"file linked before its copy takes its name", false, false, false, false, 0, nullptr},
        {"file linked and unlinked before its copy takes its name", false, false, false, true, 0,
         nullptr},
        {"copy linked after it took the name", false, false, true, false, 0, "2 hard links"},
        {"copy widened and linked after it took the name", false, false, true, false, 0666,
         "mode 0666, 2 hard links"},
        {"file already the new owner's alone, linked before its owner changes", false, true, false,
         false, 0, "2 hard links"},
        {"file already the new owner's alone, linked after its owner changed", false, true, true,
         false, 0, "2 hard links"},
        {"folder given a subfolder before its owner changes", true, false, false, false, 0,
         nullptr},
        {"folder given a subfolder after its owner changed", true, false, true, false, 0, nullptr},
    };
    const fs::path elsewhere = d_root / "elsewhere";
    const fs::path second = elsewhere / "second-name";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directory(elsewhere);
        const fs::path entry = d_work / "entry";
        if (c.folder) {
            fs::create_directory(entry);
            ASSERT_EQ(::chmod(entry.c_str(), 0755), 0);
        } else {
            std::ofstream(entry) << "a log line\n";
            ASSERT_EQ(::chmod(entry.c_str(), c.alone ? 0644 : 0666), 0);
            if (c.alone) {
                ASSERT_EQ(::chown(entry.c_str(), d_uid, d_gid), 0);
            }
        }
        const struct stat before = lookAt(entry);
        int linkings = 0;
        Handover::Options options;
        options.narrowed = [&](int dir, const std::string& name, bool owned) {
            if (name != "entry" || owned != c.owned) return;
            ++linkings;
            if (c.folder) {
                EXPECT_EQ(::mkdirat(dir, "entry/inner", 0755), 0) << std::strerror(errno);
                return;
            }
            EXPECT_EQ(::linkat(dir, name.c_str(), AT_FDCWD, second.c_str(), 0), 0)
                << std::strerror(errno);
            if (c.widened != 0) {
                EXPECT_EQ(::chmod(second.c_str(), c.widened), 0);
            }
            if (c.removed) {
                EXPECT_EQ(::unlink(second.c_str()), 0);
            }
        };
        Handover handover(d_uid, d_gid, "the account", options);
        const bool complete = handover.give(d_root, "work");
        EXPECT_EQ(linkings, 1);

        const struct stat after = lookAt(entry);
        EXPECT_EQ(after.st_uid, d_uid);
        EXPECT_EQ(after.st_gid, d_gid);
        if (c.left == nullptr) {
            EXPECT_TRUE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{});
            if (!c.folder) {
                EXPECT_EQ(after.st_nlink, 1u);
                EXPECT_EQ(octal(after.st_mode), "0644");
                EXPECT_EQ(NS_CORE::testing::readFile(entry), "a log line\n");
            }
        } else {
            EXPECT_FALSE(complete);
            EXPECT_EQ(handover.lines(),
                      std::vector<std::string>{"could not give '" + entry.string() +
                                               "' to the account: it was changed again while "
                                               "being handed over (" +
                                               c.left + ")"});
        }
        // The name made before a copy took the file's place is the file itself, as it was.
        if (!c.folder && !c.alone && !c.owned && !c.removed) {
            const struct stat kept = lookAt(second);
            EXPECT_EQ(kept.st_ino, before.st_ino);
            EXPECT_NE(kept.st_ino, after.st_ino);
            EXPECT_EQ(kept.st_nlink, 1u);
            EXPECT_EQ(kept.st_uid, before.st_uid);
            EXPECT_EQ(octal(kept.st_mode), "0666");
        }
        expectOutsideUntouched();
        fs::remove_all(entry);
        fs::remove_all(elsewhere);
        ::chown(d_work.c_str(), ::geteuid(), ::getegid());
    }
}

// A file handed as a copy keeps its data, its holes (a sparse file the former owner made costs
// no room) and its times. What the former owner writes afterwards through a descriptor it held
// reaches the file it owns, not the handed one; and no temporary is left beside the copy.
TEST_F(HandoverTest, AFileHandedAsACopyKeepsItsDataHolesAndTimes) {
    const fs::path log = d_work / "wrapper.txt";
    const fs::path sparse = d_work / "sparse";
    std::ofstream(log) << "first line\nsecond line\n";
    ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
    constexpr off_t kSparseSize = off_t{1} << 30;
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        const std::string tail = "the end\n";
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), kSparseSize - 8), 8);
        ::close(fd);
        ASSERT_EQ(::chmod(sparse.c_str(), 0666), 0);
    }
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    const int held = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(held, 0);

    Handover handover(d_uid, d_gid, "the account");
    EXPECT_TRUE(handover.give(d_root, "work"));
    EXPECT_EQ(handover.lines(), std::vector<std::string>{});

    const struct stat handed = lookAt(log);
    EXPECT_EQ(handed.st_uid, d_uid);
    EXPECT_EQ(octal(handed.st_mode), "0644");
    EXPECT_EQ(handed.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(handed.st_mtim.tv_nsec, 7);
    EXPECT_EQ(handed.st_atim.tv_sec, 1000000000);
    const std::string late = "written through the held descriptor\n";
    EXPECT_EQ(::write(held, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ::close(held);
    EXPECT_EQ(NS_CORE::testing::readFile(log), "first line\nsecond line\n");

    const struct stat copied = lookAt(sparse);
    EXPECT_EQ(copied.st_size, kSparseSize);
    EXPECT_LT(copied.st_blocks, 1024) << "the holes were filled";
    std::ifstream in(sparse, std::ios::binary);
    in.seekg(kSparseSize - 8);
    std::string tail(8, '\0');
    in.read(tail.data(), 8);
    EXPECT_EQ(tail, "the end\n");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d_work))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sparse", "wrapper.txt"}));
}

// A process of the former account may hold the bridge's proven file open for writing across the
// handover, and write through that descriptor whatever the file's owner and mode become. The
// file goes with every handover, whatever stands at its name (a link is removed, not followed),
// and so does its temporary: nothing written through such a descriptor is what the bridge reads.
TEST_F(HandoverTest, TheProvenFileGoesWhateverHoldsOrStandsThere) {
    using NS_VESSMAR::ProvenFile;
    const std::string proven = ProvenFile::kFileName;
    const std::string temporary = proven + NS_UTL::SafeFile::kTemporarySuffix;
    const std::string fingerprint = "04:12:21:4d:5a:1d:a2:13:0a:a7:a5:dd:da:56:6e:b7";
    const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    struct Case {
        const char* name;
        // Makes what stands in the work folder; answers what the former owner holds open.
        std::function<int()> make;
        std::vector<std::string> removed;  // the names the lines tell were removed
        std::string failure;               // the line that names what could not be removed
    };
    const auto file = [&](const std::string& name) {
        std::ofstream(d_work / name) << "key " << fingerprint << "\n127.0.0.1 " << now << "\n";
        EXPECT_EQ(::chmod((d_work / name).c_str(), 0600), 0);
    };
    const auto held = [&](const std::string& name) {
        file(name);
        const int fd = ::open((d_work / name).c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        return fd;
    };
    const std::vector<Case> cases = {
        {"the proven file, held open for writing", [&] { return held(proven); }, {proven}, ""},
        {"the proven file and its temporary, each held open for writing",
         [&] {
             const int other = held(temporary);
             ::close(other);
             return held(proven);
         },
         {proven, temporary},
         ""},
        {"a symbolic link to a file outside",
         [&] {
             fs::create_symlink(d_outside, d_work / proven);
             return -1;
         },
         {proven},
         ""},
        {"a pipe",
         [&] {
             EXPECT_EQ(::mkfifo((d_work / proven).c_str(), 0666), 0);
             return -1;
         },
         {proven},
         ""},
        {"an empty folder",
         [&] {
             fs::create_directory(d_work / proven);
             return -1;
         },
         {proven},
         ""},
        {"nothing", [] { return -1; }, {}, ""},
        {"a folder with something in it",
         [&] {
             fs::create_directories(d_work / proven / "inner");
             return -1;
         },
         {},
         "could not remove '" + (d_work / proven).string() + "': Directory not empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOutside();
        const int fd = c.make();
        Handover::Options options;
        options.removed = {{proven, "why it goes"}, {temporary, "why the temporary goes"}};
        // Taken back by this test's own account, as the bridge running as it would read it.
        Handover handover(::geteuid(), ::getegid(), "the account", options);
        const bool complete = handover.give(d_root, "work");

        std::vector<std::string> removals;
        for (const std::string& name : c.removed)
            removals.push_back("removed '" + (d_work / name).string() +
                               "': " + (name == proven ? "why it goes" : "why the temporary goes"));
        EXPECT_EQ(handover.removals(), removals);
        if (c.failure.empty()) {
            EXPECT_TRUE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{});
            struct stat st {};
            EXPECT_NE(::lstat((d_work / proven).c_str(), &st), 0);
        } else {
            EXPECT_FALSE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{c.failure});
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(d_work / temporary)));

        // The former owner writes a forged key line and address through what it holds.
        if (fd >= 0) {
            const std::string forged = "key " + fingerprint + "\n127.9.9.9 " + now + "\n";
            EXPECT_EQ(::ftruncate(fd, 0), 0);
            EXPECT_EQ(::pwrite(fd, forged.data(), forged.size(), 0),
                      static_cast<ssize_t>(forged.size()));
            ::close(fd);
        }
        std::vector<ProvenFile::Entry> entries;
        std::string key;
        std::string why;
        ProvenFile reader((d_work / proven).string());
        if (c.failure.empty()) {
            EXPECT_TRUE(reader.read(entries, key, why)) << why;
            EXPECT_EQ(entries, std::vector<ProvenFile::Entry>{});
            EXPECT_EQ(key, "");
        }
        expectOutsideUntouched();
        fs::remove_all(d_work / proven);
        fs::remove_all(d_work / temporary);
    }
}

}  // namespace

namespace {

// The names of the entries of a folder, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A log the former owner could write (mode 0666), so that it is handed as a copy.
void writeLog(const fs::path& at, const std::string& text) {
    std::ofstream(at, std::ios::binary) << text;
    ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
}

// The names that a copy's temporary took, where the former owner can foresee them.
std::vector<std::string> foreseenNames() {
    std::vector<std::string> names;
    for (int n = 0; n < 100; ++n)
        names.push_back(".handover-" + std::to_string(::getpid()) + "-" + std::to_string(n) +
                        ".tmp");
    return names;
}

// The former owner owned the folder before the handover, and may have made any names in it by
// then: those that a copy's temporary could take among them. Each copy is made all the same,
// and what stands at those names is left as it is; the failure of any step of a copy names the
// copy. (Once the folder is handed over only root and the new owner may make names there.)
TEST_F(HandoverTest, NamesMadeInTheFolderBeforehandNeverStopACopy) {
    struct Case {
        const char* name;
        // Makes what stands at one of the names.
        std::function<void(const fs::path& at)> make;
        bool whileJudged;  // made when the log is judged (else before the handover)
        const char* left;  // why each is left as it is itself; null when each is handed
    };
    const std::vector<Case> cases = {
        {"files of the former owner's",
         [&](const fs::path& at) {
             std::ofstream(at) << "the former owner's\n";
             ::chmod(at.c_str(), 0666);
             if (d_toOther) ::chown(at.c_str(), kOtherUid, kOtherGid);
         },
         false, nullptr},
        {"symbolic links to a file outside",
         [&](const fs::path& at) { fs::create_symlink(d_outside, at); }, false,
         "it is a symbolic link"},
        {"pipes", [](const fs::path& at) { ::mkfifo(at.c_str(), 0666); }, false, "it is a pipe"},
        {"folders", [](const fs::path& at) { fs::create_directory(at); }, false, nullptr},
        {"files made while the log is judged",
         [](const fs::path& at) { std::ofstream(at) << "made meanwhile\n"; }, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOutside();
        const fs::path logs = d_work / "logs";
        fs::create_directory(logs);
        writeLog(logs / "wrapper.txt", "a log line\n");
        const auto makeAll = [&] {
            for (const std::string& name : foreseenNames()) c.make(logs / name);
        };
        if (!c.whileJudged) makeAll();
        const std::vector<std::string> before = namesIn(logs);
        Handover::Options options;
        options.judged = [&](int, const std::string& name) {
            if (c.whileJudged && name == "wrapper.txt") makeAll();
        };
        Handover handover(d_uid, d_gid, "the account", options);
        const bool complete = handover.give(d_root, "work");
        // Only the lines that the entries at those names get themselves.
        std::vector<std::string> lines = handover.lines();
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> leftLines;
        if (c.left != nullptr)
            for (const std::string& name : foreseenNames())
                leftLines.push_back(leftLine(logs / name, c.left));
        std::sort(leftLines.begin(), leftLines.end());
        EXPECT_EQ(lines, leftLines);
        EXPECT_EQ(complete, c.left == nullptr);

        const struct stat log = lookAt(logs / "wrapper.txt");
        EXPECT_EQ(log.st_uid, d_uid);
        EXPECT_EQ(octal(log.st_mode), "0644");
        EXPECT_EQ(NS_CORE::testing::readFile(logs / "wrapper.txt"), "a log line\n");
        // No temporary is left, and what stood at the names stands there still.
        std::vector<std::string> expected = foreseenNames();
        expected.push_back("wrapper.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(logs), expected);
        if (!c.whileJudged) {
            EXPECT_EQ(namesIn(logs), before);
        }
        expectOutsideUntouched();
        fs::remove_all(logs);
        ::chown(d_work.c_str(), ::geteuid(), ::getegid());
    }
}

// A copy that cannot take the file's name (a folder with something in it stands there by then)
// is named, with the cause, in the line, and removed.
TEST_F(HandoverTest, ACopyThatCannotTakeItsNameIsNamedAndRemoved) {
    const fs::path entry = d_work / "entry";
    writeLog(entry, "a log line\n");
    Handover::Options options;
    std::vector<std::string> namesBeforeTheRename;
    options.narrowed = [&](int dir, const std::string& name, bool owned) {
        if (name != "entry" || owned) return;
        namesBeforeTheRename = namesIn(d_work);
        EXPECT_EQ(::unlinkat(dir, "entry", 0), 0) << std::strerror(errno);
        EXPECT_EQ(::mkdirat(dir, "entry", 0755), 0) << std::strerror(errno);
        EXPECT_EQ(::mkdirat(dir, "entry/inner", 0755), 0) << std::strerror(errno);
    };
    Handover handover(d_uid, d_gid, "the account", options);
    EXPECT_FALSE(handover.give(d_root, "work"));
    ASSERT_EQ(namesBeforeTheRename.size(), 2u);
    const std::string temporary =
        namesBeforeTheRename[0] == "entry" ? namesBeforeTheRename[1] : namesBeforeTheRename[0];
    EXPECT_TRUE(std::regex_match(temporary, std::regex(R"(\.handover-[0-9a-f]{32}\.tmp)")))
        << temporary;
    EXPECT_EQ(handover.lines(),
              std::vector<std::string>{
                  "could not give '" + entry.string() + "' to the account: its copy '" +
                  (d_work / temporary).string() + "' could not take its name: Is a directory"});
    EXPECT_EQ(namesIn(d_work), std::vector<std::string>{"entry"});
    expectOutsideUntouched();
}

// Root may spend the room that a file system keeps back for root alone, and a former owner that
// holds its files open (or made them large) would have root's copies spend it. A copy is made
// only where it fits in the room left to the other accounts (what its data takes, the holes
// kept), looked at before the copy and before each stretch of it; one that does not fit is left as
// it is, named with the room it needs, and no temporary of it is left.
TEST_F(HandoverTest, ACopyIsMadeOnlyWhereItFitsInTheRoomLeftToOtherAccounts) {
    constexpr std::uint64_t kBlock = 4096;
    constexpr off_t kSparseSize = off_t{1} << 30;
    struct Case {
        const char* name;
        // Writes the file "entry" in the work folder.
        std::function<void(const fs::path& at)> make;
        std::uint64_t before;  // blocks left to other accounts at the first look
        std::uint64_t during;  // ... at each look during the copy
        const char* line;      // the words after "the account: "; null when it is handed
    };
    const auto bytes = [](std::size_t size) {
        return [size](const fs::path& at) { writeLog(at, std::string(size, 'x')); };
    };
    const std::vector<Case> cases = {
        {"a file larger than the room", bytes(100 * 1024), 16, 16,
         "its copy needs 102400 bytes and only 65536 are left to accounts other than root"},
        {"a file one byte larger than the room", bytes(100 * 1024 + 1), 25, 25,
         "its copy needs 106496 bytes and only 102400 are left to accounts other than root"},
        {"a file that just fits", bytes(100 * 1024), 25, 25, nullptr},
        {"a sparse file whose data fits",
         [](const fs::path& at) {
             writeLog(at, "the start\n");
             const int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, "the end\n", 8, kSparseSize - 8), 8);
             ::close(fd);
         },
         2, 2, nullptr},
        {"a file whose room is taken during the copy", bytes(12 << 20), 1 << 20, 256,
         "its copy needs 12582912 more bytes and only 1048576 are left to accounts other than "
         "root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restoreOutside();
        const fs::path entry = d_work / "entry";
        c.make(entry);
        const struct stat before = lookAt(entry);
        const std::string content =
            before.st_size < (1 << 24) ? NS_CORE::testing::readFile(entry) : std::string();
        int looks = 0;
        Handover::Options options;
        options.room = [&](int fd, struct statvfs* room) {
            const int result = ::fstatvfs(fd, room);
            room->f_frsize = kBlock;
            room->f_bavail = looks++ == 0 ? c.before : c.during;
            return result;
        };
        Handover handover(d_uid, d_gid, "the account", options);
        const bool complete = handover.give(d_root, "work");
        EXPECT_GE(looks, 1);
        const struct stat after = lookAt(entry);
        if (c.line == nullptr) {
            EXPECT_TRUE(complete);
            EXPECT_EQ(handover.lines(), std::vector<std::string>{});
            EXPECT_EQ(after.st_uid, d_uid);
            EXPECT_NE(after.st_ino, before.st_ino);
        } else {
            EXPECT_FALSE(complete);
            EXPECT_EQ(handover.lines(),
                      std::vector<std::string>{"could not give '" + entry.string() +
                                               "' to the account: " + c.line});
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(octal(after.st_mode), "0666");
        }
        EXPECT_EQ(after.st_size, before.st_size);
        if (after.st_size < (1 << 24)) {
            EXPECT_EQ(NS_CORE::testing::readFile(entry), content);
        }
        EXPECT_EQ(namesIn(d_work), std::vector<std::string>{"entry"});
        expectOutsideUntouched();
        fs::remove_all(entry);
        ::chown(d_work.c_str(), ::geteuid(), ::getegid());
    }
}

// On a file system of its own (1 MiB, mounted in a mount namespace of a child process, as root):
// the room is what the file system itself tells. The file whose copy does not fit is left as it
// is and named with the room it needs; the others are handed over.
TEST_F(HandoverTest, OnASmallFileSystemTheCopyThatDoesNotFitIsLeft) {
    if (!d_toOther) GTEST_SKIP() << "needs root, to mount a file system and give files away";
    const fs::path small = d_root / "small";
    fs::create_directory(small);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
            ::_exit(77);
        const fs::path logs = small / "work" / "logs";
        std::error_code error;
        fs::create_directories(logs, error);
        std::ofstream(logs / "big") << std::string(600 * 1024, 'x');
        std::ofstream(logs / "wrapper.txt") << "a log line\n";
        ::chmod((logs / "big").c_str(), 0666);
        ::chmod((logs / "wrapper.txt").c_str(), 0666);
        Handover handover(kOtherUid, kOtherGid, "the account");
        std::ostringstream out;
        out << (handover.give(small, "work") ? "complete" : "incomplete") << "\n";
        for (const std::string& line : handover.lines()) out << line << "\n";
        for (const char* name : {"big", "wrapper.txt"}) {
            struct stat st {};
            ::lstat((logs / name).c_str(), &st);
            out << name << " " << st.st_uid << " " << octal(st.st_mode) << " " << st.st_size
                << "\n";
        }
        out << "names";
        for (const std::string& name : namesIn(logs)) out << " " << name;
        out << "\n";
        const std::string text = out.str();
        const bool written =
            ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace or tmpfs here";
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const fs::path logs = small / "work" / "logs";
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 5u) << text;
    EXPECT_EQ(got[0], "incomplete");
    std::smatch m;
    const std::regex room("could not give '" + (logs / "big").string() +
                          "' to the account: its copy needs 614400 bytes and only (\\d+) are "
                          "left to accounts other than root");
    ASSERT_TRUE(std::regex_match(got[1], m, room)) << got[1];
    EXPECT_LT(std::stoull(m[1].str()), 614400u);
    EXPECT_EQ(got[2], "big 0 0666 614400");  // left as it was
    EXPECT_EQ(got[3], "wrapper.txt 65534 0644 11");
    EXPECT_EQ(got[4], "names big wrapper.txt");  // and no temporary
}

}  // namespace
