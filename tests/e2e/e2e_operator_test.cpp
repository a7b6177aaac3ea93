// What an operator meets, with the real programs over loopback: the values and times the peer
// receives, the lines of wrapper.txt and of the bridge's standard output, what a peer that goes
// away misses, and the exit codes of the tools.
//
// Each test copies the bridge and its library into a fresh folder "<root>/bin", so that the
// bridge's log lands in "<root>/work/logs". The bridge's ports are fixed (34001, 34002): each
// test runs in a network namespace of its own, or holds the resource lock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e_heldport.h"
#include "e2e_installation.h"
#include "e2e_jsonlines.h"
#include "e2e_process.h"
#include "json_jnode.h"
#include "json_jnodeio.h"

namespace {

namespace fs = std::filesystem;
using e2e::Process;
using NS_JSON::JNode;
using std::chrono::milliseconds;

constexpr milliseconds kWait = e2e::kEventually;
// The first statuses come 5 s after a login.
constexpr milliseconds kFirstStatuses = e2e::kEventually;
// An idle bridge's lines reach its file within about 5 s.
constexpr milliseconds kLogWait = e2e::kEventually;

using e2e::JsonLines;
using e2e::message;
using e2e::number;
using e2e::occurrences;
using e2e::text;

// The ids of a list member of a message ({"readers": [{"reader_id": …}, …]}).
std::vector<std::string> ids(const JNode& message, std::string_view list, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* items = message[list].array())
        for (const JNode& item : *items) out.push_back(text(item, key));
    return out;
}

std::function<bool(const JNode&)> withId(int type, std::string_view key, std::string id) {
    return message(type, [key, id](const JNode& m) { return text(m, key) == id; });
}
std::function<bool(const JNode&)> hostCommand(std::string id) {
    return [id](const JNode& l) {
        return text(l, "kind") == "command" && text(l["object"], "ObjectID") == id;
    };
}

std::string settingsJson(int hostPort) {
    return R"({"ip":"127.9.9.9","user":"admin","password":"keri","local_port":0,"remote_port":)" +
           std::to_string(hostPort) + "}";
}

// Seconds between a local time text ("YYYY-MM-DD?HH:MM:SS", the rest ignored) read as UTC and
// the given UTC time moved by the offset: how far the text is from that zone's "now".
long secondsFrom(const std::string& time, std::time_t utc, long offsetSeconds) {
    std::tm tm{};
    char separator = 0;
    if (std::sscanf(time.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &separator, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 7)
        return 1000000;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<long>(::timegm(&tm) - (utc + offsetSeconds));
}

class Operator : public e2e::Installation {
protected:
    // Waits until the file's text satisfies the predicate.
    static bool eventually(const std::function<bool()>& pred, milliseconds limit = kLogWait) {
        const auto deadline = e2e::Clock::now() + limit;
        while (!pred()) {
            if (e2e::Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return true;
    }
    // A peer with the settings, logged in and holding the three device lists.
    JsonLines& loggedInPeer() {
        JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});
        EXPECT_TRUE(peer.waitFor(message(3, [](const JNode& m) {
            return number(m, "state") == 0;
        }))) << peerErr(d_peers.size() - 1);
        EXPECT_TRUE(peer.waitFor(message(4)));
        EXPECT_TRUE(peer.waitFor(message(6)));
        EXPECT_TRUE(peer.waitFor(message(7)));
        return peer;
    }
    std::optional<int> stopBridge() {
        d_bridge.signal(SIGTERM);
        return d_bridge.wait(kWait);
    }
};

// The two time formats of a connection status: the bridge's report of a login in ISO form with
// the local offset, the library's report of a host link change in local time without a zone.
// The bridge runs in a zone 5:30 east of UTC, so that local time and offset show. Along the
// way, the lines an operator reads in wrapper.txt and on the bridge's standard output.
TEST_F(Operator, TimesOfTheConnectionStatusAndTheLinesOfALink) {
    const long offset = 5 * 3600 + 30 * 60;
    startHost();
    startBridge({{"TZ", "VMT-05:30"}});
    JsonLines& peer = loggedInPeer();
    const auto login = peer.matching(message(3));
    ASSERT_EQ(login.size(), 1u);
    const std::string loginTime = text(login[0]["message"], "time");
    EXPECT_TRUE(std::regex_match(loginTime,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?\+05:30)")))
        << loginTime;
    EXPECT_LT(std::abs(secondsFrom(loginTime, std::time(nullptr), offset)), 120) << loginTime;

    // Settings that cannot be used change nothing: the login goes on, as the link reports
    // below show.
    ASSERT_TRUE(peer.process.writeLine(R"(settings {"user":"u"})"));
    ASSERT_TRUE(eventually([&] { return log().find("settings rejected") != std::string::npos; }))
        << log();

    const std::regex library(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    for (const auto& [control, state] :
         {std::pair<const char*, int>{R"({"link":false})", 1}, {R"({"link":true})", 0}}) {
        SCOPED_TRACE(control);
        const std::size_t before = peer.matching(message(3)).size();
        ASSERT_TRUE(d_host.process.writeLine(control));
        ASSERT_TRUE(
            peer.waitFor([&](const JNode&) { return peer.matching(message(3)).size() > before; }));
        const JNode status = peer.matching(message(3))[before]["message"];
        EXPECT_EQ(number(status, "state"), state);
        const std::string time = text(status, "time");
        EXPECT_TRUE(std::regex_match(time, library)) << time;
        EXPECT_LT(std::abs(secondsFrom(time, std::time(nullptr), offset)), 120) << time;
    }

    // The peer goes: the host login ends with its link.
    ASSERT_TRUE(peer.process.writeLine("close"));
    EXPECT_EQ(peer.process.wait(kWait), 0);
    EXPECT_TRUE(eventually([&] {
        return log().find("Wrapper::handleLinkDown") != std::string::npos;
    })) << log();
    const pid_t pid = d_bridge.pid();
    EXPECT_EQ(stopBridge(), 0);
    const std::string text = log();
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\[INFO\] \{0\} vessmar \S+ \(pid )" + std::to_string(pid) + "\\)\n")))
        << text;
    for (const char* line : {"[INFO] {0} Wrapper::handleSocketAvailable - 127.0.0.1\n",
                             "[INFO] {0} Wrapper::handleSocketAvailable - Setting connection\n",
                             "[INFO] {0} Wrapper::handleLinkUp - 0.0.0.0 (127.0.0.1)\n",
                             "[INFO] {0} Wrapper::createClient - Authenticated\n",
                             "[WARN] {0} Wrapper::handleSettingsPayload - settings rejected: "
                             "missing ip, password, local_port, remote_port (12 bytes)\n",
                             "[INFO] {0} Wrapper::handleLinkDown - 0.0.0.0 ()\n"})
        EXPECT_EQ(occurrences(text, line), 1) << line << text;
    // One line for each payload from the peer: the two settings.
    EXPECT_EQ(occurrences(text, "[INFO] {0} Wrapper::handlePayload\n"), 2) << text;
    // The library's trace lines on standard output: the lists it received, the link changes,
    // and the end of the host login.
    const std::string out = console();
    for (const char* line :
         {"Client::getDevices\n", "Client::receiveRequest DHS.Readers\n",
          "Client::receiveRequest - sending to callback interface DHS.Readers\n",
          "Client::connectionChangedDown\n", "Client::connectionChangedUp\n", "Client::~Client\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_LT(out.find("Client::connectionChangedUp\n"), out.find("Client::~Client\n")) << out;
}

// The reader list holds every reader, disabled ones too, and the point lists every point of the
// listed types, disabled ones too; only enabled ones get statuses and commands. The values are
// the host's numbers, 255 for a reader mode or door status outside the known ones; a command's
// result comes back as statuses.
TEST_F(Operator, DisabledDevicesAreListedButGetNoStatusAndNoCommand) {
    const fs::path devices = d_root / "devices.json";
    {
        // The sample, with a reader whose mode and door status the bridge does not know, a
        // control point that reports a negative status, and a disabled point of each listed type.
        std::string description = e2e::readFile(HOSTSIM_DEVICES);
        auto insertAfter = [&](const std::string& anchor, const std::string& item) {
            const std::size_t at = description.find(anchor);
            ASSERT_NE(at, std::string::npos) << anchor;
            description.insert(at + anchor.size(), item);
        };
        insertAfter(
            R"("readers": [)",
            R"({"ReaderID": "R4", "ReaderNumber": 4, "PanelID": "P1", "Description": "Odd", "Enabled": true, "mode": 9, "door_status": 2},)");
        insertAfter(
            R"("control_points": [)",
            R"({"ControlPointID": "C3", "ControlPointNumber": 3, "PanelID": "P1", "Description": "Spare", "Enabled": false, "OutputType": 4, "status": 0},)"
            R"({"ControlPointID": "C4", "ControlPointNumber": 4, "PanelID": "P1", "Description": "Odd", "Enabled": true, "OutputType": 4, "status": -5},)");
        insertAfter(
            R"("monitor_points": [)",
            R"({"MonitorPointID": "M3", "MonitorPointNumber": 3, "PanelID": "P2", "Description": "Off", "Enabled": false, "Input_Type": 3, "status": 0},)");
        std::ofstream(devices) << description;
    }
    startHost(devices.string());
    startBridge();
    JsonLines& peer = loggedInPeer();
    auto lists = [&](int type, std::string_view list, std::string_view key) {
        const auto found = peer.matching(message(type));
        return found.empty() ? std::vector<std::string>{} : ids(found[0]["message"], list, key);
    };
    EXPECT_EQ(lists(4, "readers", "reader_id"), (std::vector<std::string>{"R4", "R1", "R2", "R3"}));
    EXPECT_EQ(number(peer.matching(message(4))[0]["message"], "reader_count"), 0);
    EXPECT_EQ(lists(6, "controlpoints", "controlpoint_id"),
              (std::vector<std::string>{"C3", "C4", "C1"}));
    EXPECT_EQ(lists(7, "monitorpoints", "id"), (std::vector<std::string>{"M3", "M1"}));

    // The first statuses: every enabled device of the lists, and nothing for the disabled ones.
    auto r4 = peer.waitFor(withId(1, "reader_id", "R4"), kFirstStatuses);
    ASSERT_TRUE(r4);
    EXPECT_EQ(number((*r4)["message"], "reader_mode"), 255);
    EXPECT_EQ(number((*r4)["message"], "door_status"), 255);
    auto c4 = peer.waitFor(withId(8, "id", "C4"));
    ASSERT_TRUE(c4);
    EXPECT_EQ(text((*c4)["message"], "state"), "-5");
    for (const char* id : {"R1", "R2"}) EXPECT_TRUE(peer.waitFor(withId(1, "reader_id", id))) << id;
    EXPECT_TRUE(peer.waitFor(withId(8, "id", "C1")));
    EXPECT_TRUE(peer.waitFor(withId(9, "id", "M1")));

    // Commands: to the disabled devices none is sent; the others come back as statuses.
    ASSERT_TRUE(peer.process.writeLine(R"(reader {"command":"unlock","reader_id":"R3"})"));
    ASSERT_TRUE(peer.process.writeLine(R"(control {"command":"set","id":"C3"})"));
    ASSERT_TRUE(peer.process.writeLine(R"(reader {"command":"unlock","reader_id":"R1"})"));
    ASSERT_TRUE(peer.process.writeLine(R"(reader {"command":"temp_unlock","reader_id":"R2"})"));
    ASSERT_TRUE(peer.process.writeLine(R"(control {"command":"pulse","id":"C1"})"));
    EXPECT_TRUE(peer.waitFor(message(1, [](const JNode& m) {
        return text(m, "reader_id") == "R1" && number(m, "reader_mode") == 2;
    })));
    EXPECT_TRUE(peer.waitFor(message(1, [](const JNode& m) {
        return text(m, "reader_id") == "R2" && number(m, "door_status") == 1;
    })));
    ASSERT_TRUE(peer.waitFor(
        [&](const JNode&) { return peer.matching(withId(8, "id", "C1")).size() >= 3; }));
    ASSERT_TRUE(peer.process.writeLine(R"(control {"command":"set","id":"C1"})"));
    ASSERT_TRUE(peer.waitFor(
        [&](const JNode&) { return peer.matching(withId(8, "id", "C1")).size() >= 4; }));
    ASSERT_TRUE(peer.process.writeLine(R"(control {"command":"clear","id":"C1"})"));
    ASSERT_TRUE(peer.waitFor(
        [&](const JNode&) { return peer.matching(withId(8, "id", "C1")).size() >= 5; }));
    // After the first status "0": pulse "1" then "0", set "1", clear "0".
    std::vector<std::string> c1;
    for (const JNode& line : peer.matching(withId(8, "id", "C1")))
        c1.push_back(text(line["message"], "state"));
    EXPECT_EQ(c1, (std::vector<std::string>{"0", "1", "0", "1", "0"}));
    ASSERT_TRUE(d_host.waitFor(hostCommand("C1")));
    EXPECT_TRUE(d_host.matching(hostCommand("R3")).empty());
    EXPECT_TRUE(d_host.matching(hostCommand("C3")).empty());
    EXPECT_TRUE(d_host.matching(hostCommand("M3")).empty());
    peer.drain(milliseconds(500));
    for (const char* id : {"R3", "C3", "M3"}) {
        EXPECT_TRUE(peer.matching(withId(1, "reader_id", id)).empty()) << id;
        EXPECT_TRUE(peer.matching(withId(8, "id", id)).empty()) << id;
        EXPECT_TRUE(peer.matching(withId(9, "id", id)).empty()) << id;
    }
    EXPECT_TRUE(eventually([&] {
        return log().find("could not locate control point data") != std::string::npos;
    })) << log();
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "[WARN] {0} Wrapper::handleReaderControl - "), 1) << text;
    EXPECT_NE(text.find("could not locate reader data"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "[WARN] {0} Wrapper::handleControlPointControl - "), 1) << text;
}

// A peer that goes away misses what happens meanwhile: its link's end ends the host login and
// empties the queue, and a peer that comes back gets only what happens from its own login on.
// A link that goes down within 5 s of a login leaves the first status request without a login,
// which the trace line "Log at wrapper:N" tells.
TEST_F(Operator, APeerThatWasAwayGetsNothingOfItsAbsence) {
    startHost();
    startBridge();
    JsonLines& first = loggedInPeer();
    ASSERT_TRUE(first.process.writeLine("close"));
    EXPECT_EQ(first.process.wait(kWait), 0);
    ASSERT_TRUE(eventually([&] { return console().find("Client::~Client") != std::string::npos; }))
        << console();
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","MessageDescription":"while away"}})"));
    EXPECT_TRUE(eventually([&] {
        return std::regex_search(log(), std::regex(R"(\[WARN\] \{0\} Log at wrapper:\d+\n)"));
    })) << log();

    JsonLines& second = loggedInPeer();
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","MessageDescription":"back again"}})"));
    ASSERT_TRUE(second.waitFor(
        message(2, [](const JNode& m) { return text(m, "message_description") == "back again"; })));
    EXPECT_TRUE(
        second
            .matching(message(
                2, [](const JNode& m) { return text(m, "message_description") == "while away"; }))
            .empty());
    // The host saw two logins: the second peer's settings made a login of their own.
    auto logins = [&] {
        return d_host.matching([](const JNode& l) { return text(l, "kind") == "login"; }).size();
    };
    EXPECT_TRUE(d_host.waitFor([&](const JNode&) { return logins() >= 2; }));
    d_host.drain(milliseconds(200));
    EXPECT_EQ(logins(), 2u);
    EXPECT_EQ(stopBridge(), 0);
}

// While another program holds TCP 34001 the bridge says so and tries again; once the port is
// free a peer links up without the bridge being restarted.
TEST_F(Operator, ABridgeWhosePortIsHeldTakesItWhenItIsFree) {
    {
        const NS_E2E_TEST::HeldPort held(SOCK_STREAM, 34001);
        ASSERT_TRUE(held.held());
        startBridge();
        // The first try, and the next one a second later.
        ASSERT_TRUE(eventually([&] {
            return occurrences(log(),
                               "[WARN] {0} NS_CORE::SmartSocket::handleBindToPort - failed to "
                               "bind port 34001 to 0.0.0.0\n") >= 2;
        })) << log();
        EXPECT_NE(log().find("[CRIT] {0} KUTL::TcpListen::listenImpl(34001,0.0.0.0) - failed "
                             "binding socket\n"),
                  std::string::npos);
        EXPECT_NE(console().find("[CRIT] KUTL::TcpListen::listenImpl(34001,0.0.0.0) - failed "
                                 "binding socket\n"),
                  std::string::npos)
            << console();
    }
    Process peer;
    ASSERT_TRUE(peer.start({PEER_PROGRAM, "--retry-ms", "70000", "--exit-after-ms", "0"}, {},
                           peerErrPath(0)));
    EXPECT_EQ(peer.wait(milliseconds(70000) + kWait), 0) << peerErr(0);
    EXPECT_NE(peerErr(0).find("peer: link up"), std::string::npos) << peerErr(0);
    EXPECT_EQ(stopBridge(), 0);
}

// A bridge that pins another key than the peer's: the pinned key at start, the refusal, and a
// link-down line with nothing after it, since the connection never came up; the peer ends
// with 1 and says what that most likely means.
TEST_F(Operator, APeerWithAnotherKeyThanThePinnedOneIsRefused) {
    const std::string pinned = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
    startBridge({{"VESSMAR_PEER_FINGERPRINT", pinned}});
    Process peer;
    ASSERT_TRUE(peer.start({PEER_PROGRAM, "--retry-ms", std::to_string(kWait.count())}, {},
                           peerErrPath(0)));
    EXPECT_EQ(peer.wait(kWait), 1);
    EXPECT_NE(peerErr(0).find("peer: the bridge closed the link during the handshake"),
              std::string::npos)
        << peerErr(0);
    EXPECT_NE(peerErr(0).find("peer:   \"rejecting mismatched fingerprint\": it pins another "
                              "peer key (VESSMAR_PEER_FINGERPRINT)"),
              std::string::npos)
        << peerErr(0);
    EXPECT_EQ(stopBridge(), 0);
    const std::string text = log();
    for (const std::string& line :
         {"[INFO] {0} COMIF::PeerFingerprint - VESSMAR_PEER_FINGERPRINT - accepting only the peer "
          "key " +
              pinned + "\n",
          std::string("[WARN] {0} CRYPT::CipherChannel::checkRemotePublicKey - rejecting "
                      "mismatched fingerprint (expected '") +
              pinned + "', got '",
          std::string("[INFO] {0} Wrapper::handleLinkDown\n")})
        EXPECT_EQ(occurrences(text, line), 1) << line << text;
    EXPECT_EQ(text.find("Setting connection"), std::string::npos) << text;
}

// What the test peer says when a handshake fails, beside a bridge that pins no key: it blames
// the bridge only when the bridge ended the handshake, and then names the line the bridge wrote;
// when the peer itself refused the bridge's key it says that instead.
TEST_F(Operator, APeerSaysWhoEndedAFailedHandshake) {
    // A key the bridge refuses for its size: 768 bits.
    const fs::path smallKey = d_root / "small.pem";
    {
        EVP_PKEY* key = EVP_RSA_gen(768);
        ASSERT_NE(key, nullptr);
        std::FILE* file = std::fopen(smallKey.c_str(), "w");
        ASSERT_NE(file, nullptr);
        const bool written = PEM_write_PrivateKey(file, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                                  const_cast<char*>("pass")) == 1;
        std::fclose(file);
        EVP_PKEY_free(key);
        ASSERT_TRUE(written);
    }
    const std::string blamed = "peer: the bridge closed the link during the handshake";
    struct Row {
        const char* what;
        std::vector<std::string> args;
        std::string peerSays;
        bool bridgeBlamed;
        std::string bridgeLine;  // in wrapper.txt, once ("" : none looked for)
    };
    const std::vector<Row> rows = {
        {"a key the bridge refuses",
         {"--key", smallKey.string()},
         "peer:   \"refusing peer key\": it refuses this key itself",
         true,
         "[WARN] {0} CRYPT::CipherChannel::handleInit - refusing peer key (modulus 768 bits, "
         "exponent 17 bits)\n"},
        {"the bridge's key refused by the peer",
         {"--expect-fingerprint", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff"},
         "peer: link down: encrypted channel: fingerprint:fingerprint mismatch\n",
         false,
         ""},
    };
    startBridge();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        std::vector<std::string> argv = {PEER_PROGRAM, "--retry-ms", std::to_string(kWait.count())};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process peer;
        ASSERT_TRUE(peer.start(argv, {{"VESSMAR_PEER_KEY_PASS", "pass"}}, peerErrPath(i)));
        EXPECT_EQ(peer.wait(kWait), 1);
        const std::string err = peerErr(i);
        EXPECT_NE(err.find(row.peerSays), std::string::npos) << err;
        EXPECT_EQ(err.find(blamed) != std::string::npos, row.bridgeBlamed) << err;
        if (!row.bridgeLine.empty()) {
            EXPECT_TRUE(eventually([&] { return occurrences(log(), row.bridgeLine) == 1; }))
                << log();
        }
    }
    EXPECT_EQ(stopBridge(), 0);
}

// The exit codes of the test peer, the host simulator and the supervisor, beside a running
// bridge.
TEST_F(Operator, ExitCodesOfTheTools) {
    startHost();
    startBridge();
    // A port of this machine that something listens on.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string heldPort = std::to_string(ntohs(at.sin_port));
    // And one that is bound but listened on by nobody: a connect to it is refused.
    const int bound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in quiet{};
    quiet.sin_family = AF_INET;
    quiet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof quiet;
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&quiet), sizeof quiet), 0);
    ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr*>(&quiet), &length), 0);
    const std::string quietPort = std::to_string(ntohs(quiet.sin_port));

    struct Row {
        const char* what;
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::string input;  // written to standard input once it runs ("" : nothing)
        int signal;         // sent once its first line is out (0: none)
        int status;
        std::string err;  // standard error contains it ("" : not looked at)
    };
    const std::string sample = HOSTSIM_DEVICES;
    const std::vector<Row> rows = {
        {"peer quit", {PEER_PROGRAM, "--stdin"}, {}, "quit\n", 0, 0, "peer: link up"},
        {"peer close", {PEER_PROGRAM, "--stdin"}, {}, "close\n", 0, 0, "peer: closing"},
        {"peer exit after ms", {PEER_PROGRAM, "--exit-after-ms", "100"}, {}, "", 0, 0, ""},
        {"peer exit after messages",
         {PEER_PROGRAM, "--settings", settingsJson(d_host_port), "--exit-after-messages", "1"},
         {},
         "",
         0,
         0,
         "peer: done (1 messages)"},
        {"peer SIGTERM", {PEER_PROGRAM, "--stdin"}, {}, "", SIGTERM, 0, ""},
        {"peer SIGINT", {PEER_PROGRAM, "--stdin"}, {}, "", SIGINT, 0, ""},
        {"peer make-key without pass phrase",
         {PEER_PROGRAM, "--make-key", (d_root / "key.pem").string()},
         {{"VESSMAR_PEER_KEY_PASS", ""}},
         "",
         0,
         2,
         "peer: --make-key needs VESSMAR_PEER_KEY_PASS\nusage: peer"},
        {"hostsim SIGTERM", {HOSTSIM_PROGRAM, "--devices", sample}, {}, "", SIGTERM, 0, ""},
        {"hostsim SIGINT", {HOSTSIM_PROGRAM, "--devices", sample}, {}, "", SIGINT, 0, ""},
        {"hostsim quit", {HOSTSIM_PROGRAM, "--devices", sample}, {}, "{\"quit\":true}\n", 0, 0, ""},
        {"hostsim device file missing",
         {HOSTSIM_PROGRAM, "--devices", (d_root / "none.json").string()},
         {},
         "",
         0,
         1,
         "hostsim: "},
        {"hostsim port held",
         {HOSTSIM_PROGRAM, "--devices", sample, "--port", heldPort},
         {},
         "",
         0,
         1,
         "hostsim: "},
        {"peer with nothing listening",
         {PEER_PROGRAM, "--port", quietPort, "--retry-ms", "0"},
         {},
         "",
         0,
         1,
         "peer: connect: Connection refused\n"},
        {"hostsim value missing", {HOSTSIM_PROGRAM, "--devices"}, {}, "", 0, 2, "usage: hostsim"},
        {"supervisor -h", {WARDEN_PROGRAM, "-h"}, {}, "", 0, 0, ""},
    };
    const std::string err = (d_root / "tool.err").string();
    int source = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each peer from an address of its own: without a pinned key every handshake counts
        // against its source address, and these come in quick succession.
        std::vector<std::string> argv = row.argv;
        if (argv[0] == PEER_PROGRAM && argv[1] != "--make-key") {
            argv.push_back("--bind");
            argv.push_back("127.0.0." + std::to_string(source++));
        }
        Process process;
        ASSERT_TRUE(process.start(argv, row.env, err));
        if (row.signal != 0 || !row.input.empty()) {
            // Running: the peer's link is up, the simulator listens.
            if (row.argv[0] == PEER_PROGRAM) {
                ASSERT_TRUE(eventually(
                    [&] { return e2e::readFile(err).find("peer: link up") != std::string::npos; },
                    kWait))
                    << e2e::readFile(err);
            } else {
                ASSERT_TRUE(process.readLine(kWait));
            }
            if (!row.input.empty()) {
                ASSERT_TRUE(process.write(row.input));
            }
            if (row.signal != 0) process.signal(row.signal);
        }
        EXPECT_EQ(process.wait(kWait), row.status);
        if (!row.err.empty()) {
            EXPECT_NE(e2e::readFile(err).find(row.err), std::string::npos) << e2e::readFile(err);
        }
    }
    ::close(holder);
    ::close(bound);
    EXPECT_EQ(stopBridge(), 0);
}

}  // namespace
