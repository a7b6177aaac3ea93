// The test peer program run as a process: its key file, its help, and how it ends when the
// bridge closes the link during the handshake. A bridge of its own plays the other end on an
// ephemeral loopback port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "com_loopback_testsupport.h"
#include "core_testsupport.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

class PeerProgram : public ::testing::Test {
protected:
    void TearDown() override {
        if (d_running > 0) {
            ::kill(d_running, SIGKILL);
            ::waitpid(d_running, nullptr, 0);
        }
    }

    struct Outcome {
        int exitCode = -1;  // -1: it did not end by itself in time
        std::string out;
        std::string err;
    };
    // Starts the peer with the words and the pass phrase in its environment; finish() waits for
    // its end.
    // Standard output goes to stdout.txt in the test's folder, or to the file output names.
    void run(std::vector<std::string> words, const std::string& phrase = "test phrase",
             const fs::path& output = {}) {
        std::vector<std::string> envText = {"VESSMAR_PEER_KEY_PASS=" + phrase};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("VESSMAR_PEER_KEY_PASS=", 0) != 0) envText.push_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = PEER_PROGRAM;
        std::vector<char*> argv = {program.data()};
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const fs::path out = output.empty() ? d_dir / "stdout.txt" : output,
                       err = d_dir / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t pid = -1;
        const int rc =
            ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(rc, 0);
        d_running = pid;
    }
    Outcome finish(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
        Outcome outcome;
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (::waitpid(d_running, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(d_running, SIGKILL);
                ::waitpid(d_running, &status, 0);
                d_running = -1;
                return outcome;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        d_running = -1;
        if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
        if (fs::exists(d_dir / "stdout.txt"))
            outcome.out = NS_CORE::testing::readFile(d_dir / "stdout.txt");
        outcome.err = NS_CORE::testing::readFile(d_dir / "stderr.txt");
        return outcome;
    }
    Outcome runToEnd(std::vector<std::string> words, const std::string& phrase = "test phrase") {
        run(std::move(words), phrase);
        return finish();
    }

    NS_CORE::testing::TempDir d_temp;
    const fs::path& d_dir = d_temp.path();
    pid_t d_running = -1;
};

const std::regex kFingerprint("([0-9a-f]{2}:){15}[0-9a-f]{2}");

TEST_F(PeerProgram, MadeKeyIsForItsOwnerOnlyAndLoadsWithItsFingerprint) {
    // A new file, and one that was there before, readable by all.
    const fs::path existing = d_dir / "existing.pem";
    std::ofstream(existing) << "old";
    ::chmod(existing.c_str(), 0644);
    for (const fs::path& file : {d_dir / "new.pem", existing}) {
        SCOPED_TRACE(file.filename().string());
        const Outcome made = runToEnd({"--make-key", file.string(), "--force"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_EQ(made.out.size(), 48u) << made.out;
        const std::string fingerprint = made.out.substr(0, 47);
        EXPECT_TRUE(std::regex_match(fingerprint, kFingerprint)) << fingerprint;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(NS_CORE::testing::readFile(file).rfind("-----BEGIN", 0), 0u);
        // The peer started with that key shows the same fingerprint (nothing listens on port 1).
        const Outcome used = runToEnd({"--key", file.string(), "--port", "1", "--retry-ms", "0"});
        EXPECT_EQ(used.exitCode, 1);
        EXPECT_NE(used.err.find("peer: own key fingerprint " + fingerprint + "\n"),
                  std::string::npos)
            << used.err;
    }
}

// A key file may hold the key a bridge pins: --make-key leaves an existing one alone, with one
// line, unless --force is given.
TEST_F(PeerProgram, MakeKeyReplacesAnExistingFileOnlyWithForce) {
    const fs::path file = d_dir / "pinned.pem";
    const Outcome first = runToEnd({"--make-key", file.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string pinned = NS_CORE::testing::readFile(file);
    struct Row {
        std::vector<std::string> words;
        int exitCode;
        bool replaced;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"--make-key", file.string()},
         1,
         false,
         "peer: the key file '" + file.string() +
             "' exists and is left as it is (a bridge may pin its key); give --force to replace "
             "it\n"},
        {{"--force", "--make-key", file.string()}, 0, true, ""},
        {{"--make-key", file.string(), "--force"}, 0, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.words));
        const std::string before = NS_CORE::testing::readFile(file);
        const Outcome made = runToEnd(row.words);
        EXPECT_EQ(made.exitCode, row.exitCode) << made.err;
        EXPECT_EQ(made.err, row.err);
        const std::string after = NS_CORE::testing::readFile(file);
        EXPECT_EQ(after != before, row.replaced);
        EXPECT_EQ(after.rfind("-----BEGIN", 0), 0u);
    }
    EXPECT_NE(NS_CORE::testing::readFile(file), pinned);
}

// A wrong value or key file is told in one line that names what is wrong; only a wrong option
// word adds the usage.
TEST_F(PeerProgram, ValueAndKeyFileErrorsNameWhatIsWrong) {
    const fs::path key = d_dir / "key.pem";
    ASSERT_EQ(runToEnd({"--make-key", key.string()}).exitCode, 0);
    const fs::path notPem = d_dir / "notes.txt";
    std::ofstream(notPem) << "not a key";
    struct Row {
        const char* name;
        std::vector<std::string> words;
        std::string phrase;
        std::string firstLine;
        bool usage;
    };
    const std::vector<Row> rows = {
        {"port not a number",
         {"--port", "abc"},
         "test phrase",
         "peer: --port: 'abc' is not a port (1 to 65535)",
         true},
        {"port out of range",
         {"--port", "70000"},
         "test phrase",
         "peer: --port: '70000' is not a port (1 to 65535)",
         true},
        {"port zero",
         {"--port", "0"},
         "test phrase",
         "peer: --port: '0' is not a port (1 to 65535)",
         true},
        {"time not a number",
         {"--retry-ms", "5s"},
         "test phrase",
         "peer: --retry-ms: '5s' is not a number",
         true},
        {"force without make-key",
         {"--force"},
         "test phrase",
         "peer: --force goes with --make-key FILE",
         true},
        {"wrong pass phrase",
         {"--key", key.string(), "--port", "1"},
         "another phrase",
         "peer: the key file '" + key.string() +
             "' does not open with the pass phrase in VESSMAR_PEER_KEY_PASS (a wrong pass "
             "phrase, or not an RSA private key)",
         false},
        {"no pass phrase",
         {"--key", key.string(), "--port", "1"},
         "",
         "peer: the key file '" + key.string() +
             "' is encrypted: set its pass phrase in VESSMAR_PEER_KEY_PASS",
         false},
        {"missing key file",
         {"--key", (d_dir / "none.pem").string(), "--port", "1"},
         "test phrase",
         "peer: cannot read the key file '" + (d_dir / "none.pem").string() +
             "': No such file or directory",
         false},
        {"not a PEM file",
         {"--key", notPem.string(), "--port", "1"},
         "test phrase",
         "peer: the key file '" + notPem.string() + "' holds no PEM key",
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = runToEnd(row.words, row.phrase);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), row.firstLine) << outcome.err;
        if (row.usage)
            EXPECT_NE(outcome.err.find("usage: peer"), std::string::npos) << outcome.err;
        else
            EXPECT_EQ(outcome.err, row.firstLine + "\n");
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

TEST_F(PeerProgram, HelpAndRunSayThatAKeyIsMadeAtEveryRunWithoutKey) {
    const Outcome help = runToEnd({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Without --key the peer makes a new key at every run"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("--make-key FILE"), std::string::npos);
    const Outcome run = runToEnd({"--port", "1", "--retry-ms", "0"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("peer: own key fingerprint \\S+ \\(a new key made for this run\\)\n")))
        << run.err;
}

// A bridge that starts the encrypted channel and then closes the connection, as a bridge that
// refuses the peer's key does: each time the peer ends with 1, says that the bridge refused the
// key or let the connection go, and names the bridge's lines that tell which.
TEST_F(PeerProgram, HandshakeClosedByTheBridgeIsToldWithTheBridgesLinesEveryTime) {
    const NS_COM::test::LoopbackListener listener;
    const std::string port = std::to_string(listener.port());
    const fs::path key = d_dir / "key.pem";
    const Outcome made = runToEnd({"--make-key", key.string()});
    ASSERT_EQ(made.exitCode, 0);
    const std::string fingerprint = made.out.substr(0, 47);

    for (const bool reset : {false, true, false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        run({"--port", port, "--key", key.string(), "--settings", "{\"ip\":\"127.0.0.1\"}"});
        const int fd = listener.accept();
        ASSERT_GE(fd, 0);
        const char encryptMagic[4] = {'\x80', '\x60', '\x40', '\x20'};
        ASSERT_EQ(::send(fd, encryptMagic, 4, MSG_NOSIGNAL), 4);
        // The peer's first handshake bytes, then the close.
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        char buffer[4096];
        EXPECT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(fd);
        const Outcome outcome = finish();
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        EXPECT_NE(outcome.err.find("peer: the bridge closed the link during the handshake, "
                                   "after this peer sent its key " +
                                   fingerprint +
                                   ": it refused the key, or let the connection go; the "
                                   "bridge's wrapper.txt says which:\n"),
                  std::string::npos)
            << outcome.err;
        for (const char* line :
             {"peer:   \"rejecting mismatched fingerprint\": it pins another peer key "
              "(VESSMAR_PEER_FINGERPRINT); start the peer with --key FILE of the pinned key\n",
              "peer:   \"refusing peer key\": it refuses this key itself",
              "peer:   \"dropping pending connection from\" or \"handshake time-out of pending "
              "connection from\""})
            EXPECT_NE(outcome.err.find(line), std::string::npos) << line << outcome.err;
    }
}

}  // namespace

namespace {

// Files of the folder, by name.
std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A key file is replaced whole or not at all: a write that fails (a full disk, here a file size
// limit below the key's size) leaves the old key as it was, or no file, and nothing else.
TEST_F(PeerProgram, FailedMakeKeyLeavesTheOldKeyOrNoFile) {
    const fs::path keys = d_dir / "keys";
    fs::create_directories(keys);
    const fs::path pinned = keys / "pinned.pem";
    const Outcome made = runToEnd({"--make-key", pinned.string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string fingerprint = made.out.substr(0, 47);
    const std::string before = NS_CORE::testing::readFile(pinned);
    ASSERT_GT(before.size(), 1024u);
    struct Case {
        const char* name;
        fs::path file;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"replacing the pinned key", pinned, {"--make-key", pinned.string(), "--force"}},
        {"a first key", keys / "new.pem", {"--make-key", (keys / "new.pem").string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is inherited at the start; the test's own files are written after it is
        // lifted again.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit small = saved;
        small.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        run(c.words);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        const Outcome failed = finish();
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.err,
                  "peer: cannot write the key file '" + c.file.string() + "': File too large\n");
        EXPECT_EQ(failed.out, "");
        // Nothing beside the keys: no part of the new one.
        EXPECT_EQ(filesIn(keys), std::vector<std::string>{"pinned.pem"});
    }
    // The pinned key is the one it was, and loads with its fingerprint.
    EXPECT_EQ(NS_CORE::testing::readFile(pinned), before);
    const Outcome shown = runToEnd({"--fingerprint", pinned.string()});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, fingerprint + "\n");
}

// Output that cannot be written in full is a failure: the fingerprint to pin went nowhere. Each
// run writes its standard output to a full device (/dev/full takes nothing: the loss shows at the
// flush), exits 1 and says so on standard error.
TEST_F(PeerProgram, OutputThatCannotBeWrittenIsAFailure) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    const fs::path key = d_dir / "key.pem";
    ASSERT_EQ(runToEnd({"--make-key", key.string()}).exitCode, 0);
    const std::string lost = "peer: cannot write standard output: No space left on device";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string err;
    };
    const fs::path made = d_dir / "made.pem";
    const std::vector<Case> cases = {
        {"--fingerprint", {"--fingerprint", key.string()}, lost + "\n"},
        {"--make-key",
         {"--make-key", made.string()},
         lost + " (the key file '" + made.string() +
             "' is written whole; peer --fingerprint FILE prints its fingerprint)\n"},
        {"--help", {"--help"}, lost + "\n"},
        {"--version", {"--version"}, lost + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.words, "test phrase", "/dev/full");
        const Outcome failed = finish();
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.err, c.err);
    }
    // The key made while its fingerprint was lost is whole: it loads and shows its fingerprint.
    const Outcome shown = runToEnd({"--fingerprint", made.string()});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_TRUE(std::regex_match(shown.out.substr(0, 47), kFingerprint)) << shown.out;
}

// The README's recipe for pinning the test peer's key, run as written (with this build's peer
// in place of build/plain/tools/peer/peer), twice: the second run keeps the key and leaves the
// same good fingerprint file.
TEST_F(PeerProgram, PinningRecipeOfTheReadmeSurvivesASecondRun) {
    std::istringstream readme(NS_CORE::testing::readFile(VESSMAR_README));
    std::string recipe;
    bool inSection = false, inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0)
            inSection = line == "### Pinning the peer's key";
        if (!inSection) continue;
        if (line.rfind("```", 0) == 0) {
            if (inBlock && recipe.find("--make-key") != std::string::npos) break;
            inBlock = !inBlock;
            if (inBlock) recipe.clear();
            continue;
        }
        if (inBlock) recipe += line + "\n";
    }
    ASSERT_NE(recipe.find("--make-key"), std::string::npos) << "no recipe in the README";
    const std::string peer = "build/plain/tools/peer/peer";
    const std::string program = PEER_PROGRAM;
    for (std::size_t at = recipe.find(peer); at != std::string::npos;
         at = recipe.find(peer, at + program.size()))
        recipe.replace(at, peer.size(), program);
    std::ofstream(d_dir / "recipe.sh") << "set -e\n" << recipe;
    const fs::path home = d_dir / "home";
    fs::create_directories(home);
    const std::string command = "cd '" + d_dir.string() + "' && HOME='" + home.string() +
                                "' bash recipe.sh >recipe.out 2>&1";
    std::vector<std::string> fingerprints;
    std::string key;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(std::system(command.c_str()), 0)
            << NS_CORE::testing::readFile(d_dir / "recipe.out");
        const std::string fp = NS_CORE::testing::readFile(home / ".vessmar-peer" / "peer.fp");
        EXPECT_TRUE(std::regex_match(fp, std::regex("([0-9a-f]{2}:){15}[0-9a-f]{2}\n"))) << fp;
        fingerprints.push_back(fp);
        const std::string now = NS_CORE::testing::readFile(home / ".vessmar-peer" / "peer.pem");
        if (round == 2) {
            EXPECT_EQ(now, key) << "the key was replaced";
        }
        key = now;
    }
    ASSERT_EQ(fingerprints.size(), 2u);
    EXPECT_EQ(fingerprints[0], fingerprints[1]);
    // A third run on a full disk (the new fingerprint file on a full device): the peer fails,
    // so the recipe keeps the good peer.fp.
    const fs::path fp = home / ".vessmar-peer" / "peer.fp";
    fs::create_symlink("/dev/full", home / ".vessmar-peer" / "peer.fp.new");
    EXPECT_NE(std::system(command.c_str()), 0);
    ASSERT_FALSE(fs::is_symlink(fp)) << "peer.fp was replaced by what was never written";
    EXPECT_EQ(NS_CORE::testing::readFile(fp), fingerprints[0]);
    EXPECT_NE(NS_CORE::testing::readFile(d_dir / "recipe.out")
                  .find("peer: cannot write standard output: No space left on device"),
              std::string::npos)
        << NS_CORE::testing::readFile(d_dir / "recipe.out");
    // It is the key's own fingerprint.
    const Outcome shown = runToEnd(
        {"--fingerprint", (home / ".vessmar-peer" / "peer.pem").string()}, "a pass phrase");
    EXPECT_EQ(shown.out, fingerprints[0]);
}
