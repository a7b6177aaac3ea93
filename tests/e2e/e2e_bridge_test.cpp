// The real programs over loopback: the host simulator, the bridge and the test peer.
//
// Each test copies the bridge and its library into a fresh folder "<root>/bin", so that the
// bridge's log lands in "<root>/work/logs" and nothing is shared between tests. The bridge's
// ports are fixed (34001, 34002): these tests hold one CTest resource lock.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <absl/strings/escaping.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_installation.h"
#include "e2e_jsonlines.h"
#include "e2e_process.h"
#include "core_testterminal.h"
#include "json_jnode.h"
#include "json_jnodeio.h"

namespace {

namespace fs = std::filesystem;
using e2e::Process;
using NS_JSON::JNode;
using std::chrono::milliseconds;

constexpr milliseconds kWait = e2e::kEventually;

using e2e::JsonLines;
using e2e::message;
using e2e::number;
using e2e::occurrences;
using e2e::text;

std::string settingsJson(int hostPort, const std::string& user = "admin",
                         const std::string& password = "keri") {
    return R"({"ip":"127.9.9.9","user":")" + user + R"(","password":")" + password +
           R"(","local_port":0,"remote_port":)" + std::to_string(hostPort) + "}";
}

bool sendDatagram(const std::string& payload, int port = 34002) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n = ::sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    return n == static_cast<ssize_t>(payload.size());
}

class Bridge : public e2e::Installation {
protected:
    // The log is written in batches (a few lines, or a few quiet seconds): waits for the
    // count of needle to reach n, and answers whether it is exactly n then.
    bool logHas(const std::string& needle, int n) const {
        const auto deadline = e2e::Clock::now() + kWait;
        while (occurrences(log(), needle) < n && e2e::Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(50));
        return occurrences(log(), needle) == n;
    }

    // Makes the peer's key in keyFile (pass phrase "e2e-pass") and answers its fingerprint.
    std::string makePeerKey(const std::string& keyFile) {
        Process maker;
        EXPECT_TRUE(maker.start({PEER_PROGRAM, "--make-key", keyFile},
                                {{"VESSMAR_PEER_KEY_PASS", "e2e-pass"}}));
        const std::optional<std::string> fingerprint = maker.readLine(kWait);
        EXPECT_EQ(maker.wait(kWait), 0);
        return fingerprint.value_or("");
    }

    // Stops the bridge with the stop datagram and answers its exit status.
    std::optional<int> stopBridge() {
        EXPECT_TRUE(sendDatagram(std::string(10, '\0')));
        return d_bridge.wait(kWait);
    }

    // The pinned peer (its key in keyFile) links up and sends its settings, times times over
    // (attempts counted from first); each host login that follows writes the bridge library's
    // trace lines.
    void pinnedPeerLogsIn(const std::string& keyFile, int times, int first = 1) {
        for (int attempt = first; attempt < first + times; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            JsonLines& peer = startPeer({"--key", keyFile, "--settings", settingsJson(d_host_port)},
                                        {{"VESSMAR_PEER_KEY_PASS", "e2e-pass"}});
            ASSERT_TRUE(peerLinkedUp(d_peers.size() - 1)) << peerErr(d_peers.size() - 1);
            ASSERT_TRUE(peer.waitFor(message(3, [](const JNode& m) {
                return number(m, "state") == 0;
            }))) << peerErr(d_peers.size() - 1);
            ASSERT_TRUE(peer.waitFor(message(4))) << peerErr(d_peers.size() - 1);
            d_peers.clear();
        }
    }
};

TEST_F(Bridge, ServesAPeerEndToEndAndStopsOnTheDatagram) {
    startHost();
    startBridge();
    JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});

    // The login report, then the device lists.
    ASSERT_TRUE(peer.waitFor(message(3, [](const JNode& m) { return number(m, "state") == 0; })))
        << peerErr(0);
    auto readers = peer.waitFor(message(4));
    ASSERT_TRUE(readers);
    const JNode* list =
        (*readers)["message"]["readers"].array() ? &(*readers)["message"]["readers"] : nullptr;
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->array()->size(), 3u);
    EXPECT_EQ(text((*list->array())[0], "reader_id"), "R1");
    EXPECT_EQ(text((*list->array())[0], "description"), "Main entrance");
    EXPECT_EQ(number((*readers)["message"], "reader_count"), 0);
    ASSERT_TRUE(peer.waitFor(message(6, [](const JNode& m) {
        return m["controlpoints"].array() && m["controlpoints"].array()->size() == 1 &&
               text((*m["controlpoints"].array())[0], "controlpoint_id") == "C1";
    })));
    ASSERT_TRUE(peer.waitFor(message(7, [](const JNode& m) {
        return m["monitorpoints"].array() && m["monitorpoints"].array()->size() == 1;
    })));
    // The host's login saw the peer's credentials; its address is always this machine.
    ASSERT_TRUE(d_host.waitFor([](const JNode& l) {
        return text(l, "kind") == "login" && text(l, "user") == "admin" &&
               text(l, "accepted") == "true";
    }));

    // First statuses, 5 s after the login.
    ASSERT_TRUE(peer.waitFor(message(1, [](const JNode& m) {
        return text(m, "reader_id") == "R1" && number(m, "reader_mode") == 5;
    })));
    ASSERT_TRUE(peer.waitFor(message(8, [](const JNode& m) { return text(m, "id") == "C1"; })));
    ASSERT_TRUE(peer.waitFor(message(
        9, [](const JNode& m) { return text(m, "id") == "M1" && text(m, "state") == "1"; })));

    // An access event with a cardholder: the event, then the photo, bytes unchanged. The
    // demo's line gives no time: the event carries the host's time, shown in local time.
    const std::time_t injectedAfter = std::time(nullptr);
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R2","CardHolderID":"H1",)"
        R"("FirstName":"Ann","LastName":"Lee","MessageDescription":"Access granted"}})"));
    auto event = peer.waitFor(message(2, [](const JNode& m) {
        return text(m, "cardholder_id") == "H1" && text(m, "first_name") == "Ann" &&
               text(m, "message_description") == "Access granted" && text(m, "object_id") == "R2";
    }));
    ASSERT_TRUE(event);
    const std::time_t receivedBefore = std::time(nullptr);
    {
        const std::string time = text((*event)["message"], "time");
        std::tm shown{};
        ASSERT_NE(::strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &shown), nullptr) << time;
        shown.tm_isdst = -1;
        const std::time_t at = std::mktime(&shown);
        EXPECT_GE(at, injectedAfter - 1) << time;
        EXPECT_LE(at, receivedBefore) << time;
    }
    auto photo = peer.waitFor(message(5));
    ASSERT_TRUE(photo);
    EXPECT_EQ(text((*photo)["message"], "cardholder_id"), "H1");
    EXPECT_EQ(text(*photo, "data2_base64"),
              "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwg"
              "JC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2Q==");

    // Commands reach the host with the peer's ids and a command id each.
    ASSERT_TRUE(peer.process.writeLine(R"(reader {"command":"unlock","reader_id":"R1"})"));
    ASSERT_TRUE(peer.process.writeLine(R"(control {"command":"pulse","id":"C1"})"));
    auto readerCommand = d_host.waitFor([](const JNode& l) {
        return text(l, "kind") == "command" && text(l["object"], "ObjectID") == "R1" &&
               text(l["object"], "type").find("Command_RDR_") != std::string::npos;
    });
    ASSERT_TRUE(readerCommand);
    EXPECT_FALSE(text((*readerCommand)["object"], "BaseCommandID").empty());
    auto controlCommand = d_host.waitFor([](const JNode& l) {
        return text(l, "kind") == "command" && text(l["object"], "ObjectID") == "C1" &&
               text(l["object"], "type") == "DHS_Commands.Command_CP_Control";
    });
    ASSERT_TRUE(controlCommand);
    EXPECT_NE(text((*controlCommand)["object"], "BaseCommandID"),
              text((*readerCommand)["object"], "BaseCommandID"));

    // The host's link going down and up reaches the peer as connection statuses.
    const std::size_t statusesBefore = peer.count(message(3));
    ASSERT_TRUE(d_host.process.writeLine(R"({"link":false})"));
    ASSERT_TRUE(peer.waitFor([&](const JNode&) {
        return peer.count(message(3, [](const JNode& m) { return number(m, "state") == 1; })) >= 1;
    }));
    ASSERT_TRUE(d_host.process.writeLine(R"({"link":true})"));
    ASSERT_TRUE(
        peer.waitFor([&](const JNode&) { return peer.count(message(3)) >= statusesBefore + 2; }));

    // The peer connects again from the same address while its first connection is up: the
    // first is closed, the login starts over with the new connection's settings.
    JsonLines& again = startPeer({"--settings", settingsJson(d_host_port)});
    ASSERT_TRUE(again.waitFor(message(3, [](const JNode& m) { return number(m, "state") == 0; })))
        << peerErr(1);
    EXPECT_EQ(peer.process.wait(kWait), 1) << "the first peer's link ends";
    EXPECT_NE(peerErr(0).find("link down"), std::string::npos);
    EXPECT_TRUE(logHas("Closing old connection", 1)) << log();
    ASSERT_TRUE(again.waitFor(message(4)));

    EXPECT_EQ(stopBridge(), 0);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "===== Wrapper starting ====="), 1);
    EXPECT_EQ(occurrences(text, "ServiceShutdown: received from 127.0.0.1"), 1);
    EXPECT_EQ(occurrences(text, "===== Wrapper closed ====="), 1);
    EXPECT_NE(text.find("Wrapper::createClient - Authenticated"), std::string::npos);
}

// The host ends the session, by dropping it or by stopping and starting again on its port (the
// simulator's line says which): the bridge logs in again by itself with the settings the peer
// sent once, and an access event reaches the peer again. The peer sees state 1 when the link goes
// and state 0 when it is back; the log has one line for each.
class BridgeHostReturn : public Bridge, public ::testing::WithParamInterface<std::string> {};

TEST_P(BridgeHostReturn, TheBridgeLogsInAgainWithoutNewSettings) {
    const bool restart = GetParam() == "restart";
    auto state = [](std::int64_t s) {
        return message(3, [s](const JNode& m) { return number(m, "state") == s; });
    };
    auto loginAccepted = [](const JNode& l) {
        return text(l, "kind") == "login" && text(l, "accepted") == "true";
    };
    startHost();
    startBridge();
    JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});
    ASSERT_TRUE(peer.waitFor(state(0))) << peerErr(0);
    ASSERT_TRUE(peer.waitFor(message(4)));

    if (restart) {
        ASSERT_TRUE(d_host.process.writeLine(R"({"quit":true})"));
        while (d_host.process.readLine(kWait)) {}
        ASSERT_EQ(d_host.process.wait(kWait), 0);
    } else {
        ASSERT_TRUE(d_host.process.writeLine(R"({"drop":true})"));
    }
    ASSERT_TRUE(peer.waitFor(state(1)));
    // The host simulator says how the session ended.
    const std::string ended = restart ? "hostsim: session 1 ended: the simulator stopped\n"
                                      : "hostsim: session 1 ended: dropped by the simulator\n";
    EXPECT_TRUE(e2e::eventually([&] {
        return occurrences(e2e::readFile((d_root / "hostsim0.err").string()), ended) == 1;
    })) << e2e::readFile((d_root / "hostsim0.err").string());
    if (restart) {
        d_host.lines.clear();
        startHost(HOSTSIM_DEVICES, d_host_port);
    }
    const auto back = e2e::Clock::now();
    const std::size_t loginsBefore = d_host.count(loginAccepted);

    // No settings from the peer: the bridge's next attempt, 20 s after the link went, logs in.
    const milliseconds limit(60000);
    ASSERT_TRUE(d_host.waitFor(
        [&](const JNode&) { return d_host.count(loginAccepted) > loginsBefore; }, limit));
    ASSERT_TRUE(peer.waitFor([&](const JNode&) { return peer.count(state(0)) == 2; }, limit));
    ASSERT_TRUE(peer.waitFor([&](const JNode&) { return peer.count(message(4)) == 2; }));
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","MessageDescription":"Back"}})"));
    ASSERT_TRUE(peer.waitFor(
        message(2, [](const JNode& m) { return text(m, "message_description") == "Back"; }),
        limit));
    const auto tookMs = std::chrono::duration_cast<milliseconds>(e2e::Clock::now() - back).count();
    EXPECT_LT(tookMs, 60000);
    RecordProperty("ms_from_host_back_to_event", std::to_string(tookMs));
    // And a command reaches the host again.
    ASSERT_TRUE(peer.process.writeLine(R"(reader {"command":"unlock","reader_id":"R1"})"));
    ASSERT_TRUE(d_host.waitFor([](const JNode& l) {
        return text(l, "kind") == "command" && text(l["object"], "ObjectID") == "R1";
    }));

    std::vector<std::int64_t> states;
    for (const JNode& line : peer.lines)
        if (message(3)(line)) states.push_back(number(line["message"], "state"));
    EXPECT_EQ(states, (std::vector<std::int64_t>{0, 1, 0}));
    EXPECT_EQ(occurrences(peerErr(0), "sent payload type 1"), 1);

    EXPECT_EQ(stopBridge(), 0);
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "Host link down"), 1) << text;
    EXPECT_EQ(occurrences(text,
                          "[WARN] {0} Wrapper::watchHostLink - Host link down: logging in "
                          "again every 20 s\n"),
              1)
        << text;
    EXPECT_EQ(occurrences(text, "Host link up"), 1) << text;
    EXPECT_EQ(occurrences(text, "[INFO] {0} Wrapper::watchHostLink - Host link up again\n"), 1)
        << text;
    EXPECT_EQ(occurrences(text, "Wrapper::createClient - Authenticated"), 2) << text;
}

INSTANTIATE_TEST_SUITE_P(HostEnds, BridgeHostReturn, ::testing::Values("drop", "restart"));

// The host stops sending with its connection open: it swallows every request, or it stalls in
// the middle of a frame. Once it has sent nothing at all for 60 s after a request (the next
// status poll, each kind of device polled once a minute, the three kinds 20 s apart: so at most
// 80 s after it fell silent), or no byte more of the frame for 60 s, the bridge takes the host
// link for down as if the host had closed it: one line on standard error says why, the peer
// gets state 1, the log says the link is down, and the bridge logs in again every 20 s; once
// the host answers again the link comes back without new settings. Runs on the real bound, so
// it takes a minute and a half.
class BridgeSilentHost : public Bridge, public ::testing::WithParamInterface<std::string> {};

TEST_P(BridgeSilentHost, TheLinkEndsAndTheBridgeLogsInAgain) {
    const bool frame = GetParam() == "frame";
    auto bridgeErr = [this] { return e2e::readFile((d_root / "vessmar.err").string()); };
    const std::string why =
        frame ? "Keri: link ended: a frame from the host with no byte for 60 s\n"
              : "Keri: link ended: nothing from the host for 60 s after a request\n";
    auto state = [](std::int64_t s) {
        return message(3, [s](const JNode& m) { return number(m, "state") == s; });
    };
    auto loginAccepted = [](const JNode& l) {
        return text(l, "kind") == "login" && text(l, "accepted") == "true";
    };
    startHost();
    startBridge();
    JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});
    ASSERT_TRUE(peer.waitFor(state(0))) << peerErr(0);
    ASSERT_TRUE(peer.waitFor(message(4)));
    // The first statuses (5 s after the login) have come: the host owes nothing now.
    ASSERT_TRUE(peer.waitFor(message(9)));

    ASSERT_TRUE(
        d_host.process.writeLine(frame ? R"({"silence":"frame"})" : R"({"silence":"requests"})"));
    const auto silent = e2e::Clock::now();
    if (frame) {
        ASSERT_TRUE(d_host.process.writeLine(
            R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","MessageDescription":"Cut"}})"));
    }
    const milliseconds limit(150000);
    ASSERT_TRUE(peer.waitFor(state(1), limit)) << bridgeErr();
    const auto cutAfter = std::chrono::duration_cast<milliseconds>(e2e::Clock::now() - silent);
    EXPECT_GE(cutAfter.count(), 60000);
    // 80 s at most to the cut, with room for a busy machine.
    EXPECT_LT(cutAfter.count(), 95000);
    RecordProperty("ms_from_silence_to_state_1", std::to_string(cutAfter.count()));
    EXPECT_TRUE(logHas("Host link down: logging in again every 20 s", 1)) << log();
    EXPECT_EQ(occurrences(bridgeErr(), why), 1) << bridgeErr();
    EXPECT_EQ(occurrences(bridgeErr(), "Keri: link ended"), 1);

    // The host answers again: the bridge's next attempt logs in, and all comes back.
    const std::size_t loginsBefore = d_host.count(loginAccepted);
    ASSERT_TRUE(d_host.process.writeLine(R"({"silence":"none"})"));
    ASSERT_TRUE(d_host.waitFor(
        [&](const JNode&) { return d_host.count(loginAccepted) > loginsBefore; }, limit));
    ASSERT_TRUE(peer.waitFor([&](const JNode&) { return peer.count(state(0)) == 2; }, limit));
    ASSERT_TRUE(peer.waitFor([&](const JNode&) { return peer.count(message(4)) == 2; }));
    EXPECT_EQ(peer.count(message(
                  2, [](const JNode& m) { return text(m, "message_description") == "Cut"; })),
              0u);

    EXPECT_EQ(stopBridge(), 0);
    EXPECT_TRUE(logHas("Host link up again", 1)) << log();
}

INSTANTIATE_TEST_SUITE_P(HostGoesSilent, BridgeSilentHost, ::testing::Values("requests", "frame"));

// The host sends a large photo slowly but steadily, a piece every 100 ms, so that the whole
// takes longer than the 60 s the bridge gives a silent host, while access events come in behind
// it. A host that keeps sending is alive: the link stays, the peer gets the photo, bytes
// unchanged, and every event; nothing says the link ended. Runs past the real bound.
TEST_F(Bridge, AHostThatSendsAPhotoSlowlyKeepsItsLink) {
    constexpr std::size_t kPiece = 1024;
    constexpr int kEveryMs = 100;
    // 720 pauses of 100 ms: 72 s at least for the photo's frame.
    std::vector<std::uint8_t> photo(720 * kPiece);
    for (std::size_t i = 0; i < photo.size(); ++i)
        photo[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
    const std::string encoded = absl::Base64Escape(std::string(photo.begin(), photo.end()));
    const fs::path devices = d_root / "devices.json";
    std::string description = e2e::readFile(HOSTSIM_DEVICES);
    const std::string photos = R"("photos": [)";
    const std::size_t at = description.find(photos);
    ASSERT_NE(at, std::string::npos);
    description.insert(at + photos.size(),
                       R"({"CardHolderID": "H2", "PhotoFile": ")" + encoded + R"("},)");
    std::ofstream(devices) << description;
    auto bridgeErr = [this] { return e2e::readFile((d_root / "vessmar.err").string()); };
    auto state = [](std::int64_t s) {
        return message(3, [s](const JNode& m) { return number(m, "state") == s; });
    };

    startHost(devices.string());
    startBridge();
    JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});
    ASSERT_TRUE(peer.waitFor(state(0))) << peerErr(0);
    ASSERT_TRUE(peer.waitFor(message(4)));
    ASSERT_TRUE(peer.waitFor(message(9)));

    ASSERT_TRUE(d_host.process.writeLine(R"({"pace":{"bytes":)" + std::to_string(kPiece) +
                                         R"(,"ms":)" + std::to_string(kEveryMs) + "}}"));
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R2","CardHolderID":"H2",)"
        R"("MessageDescription":"Photo follows"}})"));
    ASSERT_TRUE(d_host.waitFor([](const JNode& l) {
        return text(l, "kind") == "photo" && text(l["object"], "CardHolderID") == "H2";
    }));
    const auto asked = e2e::Clock::now();
    // Events while the photo is under way: they go out behind it.
    const int kEvents = 5;
    for (int i = 1; i <= kEvents; ++i)
        ASSERT_TRUE(d_host.process.writeLine(
            R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"R1","MessageDescription":"Paced )" +
            std::to_string(i) + R"("}})"));

    auto received =
        peer.waitFor(message(5, [](const JNode& m) { return text(m, "cardholder_id") == "H2"; }),
                     milliseconds(150000));
    ASSERT_TRUE(received) << bridgeErr();
    const auto took = std::chrono::duration_cast<milliseconds>(e2e::Clock::now() - asked);
    EXPECT_GE(took.count(), 60000) << "the photo came within the bound: nothing was tested";
    RecordProperty("ms_from_photo_request_to_photo", std::to_string(took.count()));
    EXPECT_TRUE(text(*received, "data2_base64") == encoded) << "the photo's bytes changed";
    for (int i = 1; i <= kEvents; ++i) {
        const std::string description = "Paced " + std::to_string(i);
        EXPECT_TRUE(peer.waitFor(message(2, [&](const JNode& m) {
            return text(m, "message_description") == description;
        }))) << description;
    }

    EXPECT_EQ(peer.count(state(1)), 0u);
    EXPECT_EQ(stopBridge(), 0);
    EXPECT_EQ(occurrences(bridgeErr(), "Keri: link ended"), 0) << bridgeErr();
    EXPECT_EQ(occurrences(log(), "Host link down"), 0) << log();
}

TEST_F(Bridge, AnEmptyDatagramStopsTheProgramAndSignalsDoToo) {
    struct Case {
        int signal;  // 0: an empty datagram
        std::string stoppedBy;
    };
    const std::vector<Case> cases = {
        {0, "the stop datagram from 127.0.0.1:"},
        {SIGTERM, "SIGTERM"},
        {SIGINT, "SIGINT (Ctrl-C)"},
    };
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stoppedBy);
        startBridge();
        startPeer({});
        // The loop runs (and the stop channel is open) once a peer's link comes up; the peer
        // makes its key first, which on a busy machine takes seconds.
        ASSERT_TRUE(peerLinkedUp(d_peers.size() - 1)) << peerErr(d_peers.size() - 1);
        if (c.signal == 0)
            EXPECT_TRUE(sendDatagram(""));
        else
            d_bridge.signal(c.signal);
        EXPECT_EQ(d_bridge.wait(kWait), 0);
        ++runs;
        EXPECT_EQ(occurrences(log(), "===== Wrapper closed ====="), runs);
        // A stop is told as one, last, in the log and on the console: a signal's own line from
        // the loop is a CRIT one, which must not be the last word of a normal stop.
        const std::string text = log();
        const std::string closing = "[INFO] {0} stopped by " + c.stoppedBy;
        const std::size_t at = text.rfind(closing);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(" - a normal stop\n", at), std::string::npos);
        EXPECT_EQ(text.find("[CRIT]", at), std::string::npos) << text.substr(at);
        const std::string console = e2e::readFile((d_root / "vessmar.out").string());
        const std::string said = "vessmar: stopped by " + c.stoppedBy;
        const std::size_t line = console.rfind(said);
        ASSERT_NE(line, std::string::npos) << console;
        // That line is the console's last.
        const std::string last = console.substr(line);
        const std::string end = ", a normal stop (exit code 0)\n";
        EXPECT_EQ(last.find('\n'), last.size() - 1) << console;
        EXPECT_EQ(last.substr(last.size() - std::min(last.size(), end.size())), end) << console;
    }
}

// The signals blocked in the main thread of a process, as /proc shows them (SigBlk).
std::uint64_t blockedSignals(pid_t pid) {
    std::istringstream status(e2e::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// A stop signal while the bridge starts (making its key takes about half a second, before the
// log file is opened) ends it as a stop, as one in its run does: exit code 0 and its stop line,
// once the loop runs; never the signal's default action.
TEST_F(Bridge, AStopSignalWhileItStartsEndsItAsAStop) {
    const struct {
        int signal;
        const char* stoppedBy;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT (Ctrl-C)"}};
    const std::uint64_t stopSignals =
        (std::uint64_t{1} << (SIGTERM - 1)) | (std::uint64_t{1} << (SIGINT - 1));
    const fs::path logFile = d_root / "work" / "logs" / "wrapper.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stoppedBy);
        fs::remove_all(d_root / "work");
        startBridge();
        // In its main: the signal comes at its start, while it makes its key (unless this test
        // was held up that long: whether the log file was there yet is recorded). A bridge that
        // does not hold the stop signals from its start is seen only past it, its log file there.
        bool held = false;
        ASSERT_TRUE(e2e::eventually([&] {
            held = (blockedSignals(d_bridge.pid()) & stopSignals) == stopSignals;
            return held || fs::exists(logFile);
        }));
        EXPECT_TRUE(held) << "the bridge does not hold the stop signals from its start";
        RecordProperty(std::string("log_file_before_") + c.stoppedBy,
                       fs::exists(logFile) ? "yes" : "no");
        d_bridge.signal(c.signal);
        EXPECT_EQ(d_bridge.wait(kWait), 0);
        EXPECT_TRUE(
            logHas(std::string("[INFO] {0} stopped by ") + c.stoppedBy + " - a normal stop", 1))
            << log();
        EXPECT_EQ(occurrences(log(), "===== Wrapper closed ====="), 1) << log();
        // The console's last line.
        const std::string said =
            std::string("\nvessmar: stopped by ") + c.stoppedBy + ", a normal stop (exit code 0)\n";
        const std::string text = "\n" + console();
        EXPECT_EQ(text.rfind(said), text.size() - said.size()) << text;
    }
}

TEST_F(Bridge, AMalformedPeerFingerprintSettingStopsTheStart) {
    for (const char* bad :
         {"nonsense", "12:34", "zz:f2:c1:44:9e:fe:6d:94:7b:f5:f4:de:56:05:d7:2d"}) {
        SCOPED_TRACE(bad);
        startBridge({{"VESSMAR_PEER_FINGERPRINT", bad}});
        auto status = d_bridge.wait(kWait);
        ASSERT_TRUE(status);
        EXPECT_NE(*status, 0);
        const std::string out = e2e::readFile((d_root / "vessmar.out").string());
        EXPECT_EQ(occurrences(out, "[CRIT]"), 1) << out;
        EXPECT_NE(out.find("VESSMAR_PEER_FINGERPRINT"), std::string::npos) << out;
    }
}

// A distinctive password for the host login, also inside a settings payload that cannot be
// read, is in no file the bridge writes.
TEST_F(Bridge, ThePeersPasswordReachesNoLogFile) {
    const std::string secret = "Vq3-unusual-Pw";
    const fs::path devices = d_root / "devices.json";
    std::string description = e2e::readFile(HOSTSIM_DEVICES);
    const std::string original = R"({"user": "admin", "password": "keri"})";
    const std::size_t at = description.find(original);
    ASSERT_NE(at, std::string::npos);
    description.replace(at, original.size(),
                        R"({"user": "operator", "password": ")" + secret + R"("})");
    std::ofstream(devices) << description;
    startHost(devices.string());
    startBridge();
    const std::string good = settingsJson(d_host_port, "operator", secret);
    JsonLines& peer = startPeer(
        {"--settings", settingsJson(d_host_port, "operator", "wrong-" + secret), "--settings",
         good + " trailing " + secret, "--settings", R"({"password":")" + secret + R"(\q"})",
         "--settings", R"({"ip":"h","password":")" + secret + R"(","local_port":"x"})",
         "--settings", good});
    ASSERT_TRUE(peer.waitFor(message(3, [](const JNode& m) { return number(m, "state") == 0; })))
        << peerErr(0);
    EXPECT_EQ(stopBridge(), 0);
    // The three refusals are WARN lines that name the reason and the size, nothing else.
    EXPECT_EQ(occurrences(log(), "[WARN] {0} Wrapper::handleSettingsPayload - settings rejected"),
              3)
        << log();
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(d_root)) {
        if (!entry.is_regular_file()) continue;
        const std::string name = entry.path().filename().string();
        if (name == "devices.json" || name.rfind("peer", 0) == 0 || name.rfind("hostsim", 0) == 0 ||
            entry.path().parent_path().filename() == "bin")
            continue;
        ++files;
        EXPECT_EQ(e2e::readFile(entry.path().string()).find(secret), std::string::npos)
            << entry.path();
    }
    EXPECT_GE(files, 3);  // the log file, the program's standard output and error
}

// With the peer's key pinned, a peer with another key, and a bare connection from another
// address, leave the working peer's link alone.
TEST_F(Bridge, APinnedPeerKeepsItsLinkAgainstStrangers) {
    const std::string keyFile = (d_root / "peer.pem").string();
    const std::string fingerprint = makePeerKey(keyFile);
    ASSERT_EQ(fingerprint.size(), 47u) << fingerprint;

    startHost();
    startBridge({{"VESSMAR_PEER_FINGERPRINT", fingerprint}});
    // The key's pass phrase comes from the peer's environment.
    JsonLines& peer = startPeer({"--key", keyFile, "--settings", settingsJson(d_host_port)},
                                {{"VESSMAR_PEER_KEY_PASS", "e2e-pass"}});
    ASSERT_TRUE(peer.waitFor(message(3, [](const JNode& m) { return number(m, "state") == 0; })))
        << peerErr(0);
    ASSERT_TRUE(peer.waitFor(message(4)));

    // A stranger from another address with its own key is refused during the handshake.
    JsonLines& stranger = startPeer({"--bind", "127.0.0.2"});
    EXPECT_EQ(stranger.process.wait(kWait), 1);
    // A bare connection from a third address that never speaks.
    const int bare = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(34001);
    ASSERT_EQ(::bind(bare, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::connect(bare, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);

    // The trusted peer still gets what the host reports.
    ASSERT_TRUE(d_host.process.writeLine(
        R"({"inject":{"type":"DHS_Commands.Message","ObjectID":"X9","MessageDescription":"still here"}})"));
    ASSERT_TRUE(peer.waitFor(
        message(2, [](const JNode& m) { return text(m, "message_description") == "still here"; })));
    ::close(bare);
    const std::string text = log();
    EXPECT_NE(text.find("rejecting mismatched fingerprint"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "Setting connection"), 1) << text;
    EXPECT_EQ(occurrences(text, "Closing old connection"), 0);
    EXPECT_EQ(stopBridge(), 0);
}

TEST_F(Bridge, RunsWithoutItsStopChannelWhenThePortIsTaken) {
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(34002);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    startHost();
    startBridge();
    JsonLines& peer = startPeer({"--settings", settingsJson(d_host_port)});
    ASSERT_TRUE(peer.waitFor(message(3, [](const JNode& m) { return number(m, "state") == 0; })))
        << peerErr(0);
    d_bridge.signal(SIGTERM);
    EXPECT_EQ(d_bridge.wait(kWait), 0);
    ::close(holder);
    EXPECT_EQ(occurrences(log(), "failed to init for port 34002"), 1) << log();
}

// An idle bridge writes its start-up lines within the log's quiet period, not only when it
// ends: the last start-up line comes on the loop's first pass, and the batch is written at the
// fifth one-second flush tick after it (about 5 s after start). What proves it is the state of
// the file while the bridge still runs: the start-up lines are there, the closing line is not.
// The wait is bounded only so that the fault (lines held until the program ends, so never while
// it idles) fails the test instead of hanging it; the bound is eight quiet periods.
TEST_F(Bridge, AnIdleBridgeWritesItsLogWhileItRuns) {
    startBridge();
    const auto deadline = e2e::Clock::now() + std::chrono::seconds(40);
    std::string written;
    bool ended = false;
    while (e2e::Clock::now() < deadline && !ended) {
        written = log();
        if (written.find("no peer fingerprint pinned") != std::string::npos) break;
        ended = d_bridge.wait(milliseconds(100)).has_value();
    }
    ASSERT_FALSE(ended) << "the bridge ended\n" << written;
    EXPECT_FALSE(d_bridge.wait(milliseconds(0))) << "the bridge ended";
    const std::size_t started = written.find("===== Wrapper starting =====");
    EXPECT_NE(started, std::string::npos) << written;
    EXPECT_NE(written.find("no peer fingerprint pinned"), std::string::npos) << written;
    EXPECT_EQ(written.find("===== Wrapper closed ====="), std::string::npos) << written;
    EXPECT_EQ(stopBridge(), 0);
    // The file only grew: the closing line follows what was there while the bridge ran.
    const std::string closed = log();
    EXPECT_EQ(closed.rfind(written, 0), 0u) << closed;
    EXPECT_NE(closed.find("===== Wrapper closed =====", written.size()), std::string::npos)
        << closed;
}

// Each crash leaves its own dump in <root>/work/dumps and one line in <root>/work/logs/dumps.log,
// and the crash guard's lines reach wrapper.txt.
TEST_F(Bridge, TwoCrashesLeaveTwoDumpsBesideTheLog) {
    for (int crash = 0; crash < 2; ++crash) {
        SCOPED_TRACE(crash);
        startBridge();
        startPeer({});
        const std::size_t peer = d_peers.size() - 1;
        ASSERT_TRUE(peerLinkedUp(peer)) << peerErr(peer);
        // The signal comes once the bridge is idle (its link-up line is in the file): one that
        // stops the loop inside a line of its own holds the log, and the crash's lines with it.
        e2e::eventually([&] { return occurrences(log(), "Wrapper::handleLinkUp") > crash; });
        ASSERT_EQ(occurrences(log(), "Wrapper::handleLinkUp"), crash + 1) << log();
        d_bridge.signal(SIGSEGV);
        EXPECT_EQ(d_bridge.wait(kWait), 129);
    }
    EXPECT_FALSE(fs::exists(d_root / "bin" / "work"));
    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(d_root / "work" / "dumps"))
        dumps.push_back(entry.path().filename().string());
    ASSERT_EQ(dumps.size(), 2u);
    for (const std::string& name : dumps)
        EXPECT_TRUE(std::regex_match(
            name, std::regex("vessmar-tag_moorquell_1_1_final_0_191120-144957-[0-9]{8}-[0-9]{6}-"
                             "[0-9]+\\.dmp")))
            << name;
    const std::string dumpsLog = e2e::readFile((d_root / "work/logs/dumps.log").string());
    EXPECT_EQ(occurrences(dumpsLog, ": vessmar tag_moorquell_1_1_final_0_191120-144957\n"), 2)
        << dumpsLog;
    const std::string text = log();
    EXPECT_EQ(occurrences(text, "CORE::CrashGuard - signal 11 (SIGSEGV)"), 2) << text;
    EXPECT_EQ(occurrences(text, "Wrote minidump for 'vessmar' to './../work/dumps/vessmar-"), 2)
        << text;
}

// Started with its standard output and error closed (a launcher's `>&- 2>&-`): both are
// /dev/null, so that nothing the bridge writes there lands in a descriptor it made itself, and
// however much is written into them, a crash still leaves its dump and ends with 129.
TEST_F(Bridge, StartedWithItsOutputClosedItStillDumpsOnACrash) {
    ASSERT_TRUE(d_bridge.start({(d_root / "bin" / "vessmar").string()}, {}, "", "",
                               {STDOUT_FILENO, STDERR_FILENO}));
    startPeer({});
    ASSERT_TRUE(peerLinkedUp(0)) << peerErr(0);
    // Idle, its link-up line written: see TwoCrashesLeaveTwoDumpsBesideTheLog.
    ASSERT_TRUE(logHas("Wrapper::handleLinkUp", 1)) << log();
    const std::string fds = "/proc/" + std::to_string(d_bridge.pid()) + "/fd/";
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(fd);
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(fds + std::to_string(fd), error), "/dev/null") << error;
        // What a program writes there, as much as any pipe holds, and more.
        const int into = ::open((fds + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(into, 0);
        const std::string line(4095, 'x');
        for (int i = 0; i < 64; ++i)
            if (::write(into, (line + "\n").data(), line.size() + 1) < 0) break;
        ::close(into);
    }
    d_bridge.signal(SIGSEGV);
    EXPECT_EQ(d_bridge.wait(kWait), 129);
    ASSERT_TRUE(fs::is_directory(d_root / "work" / "dumps"));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(d_root / "work" / "dumps"), fs::directory_iterator()),
        1);
    EXPECT_EQ(occurrences(log(), "Wrote minidump for 'vessmar'"), 1) << log();
}

// --help and --version answer on standard output; a word the program does not know gets the
// usage on standard error and exit code 2. The bridge starts nothing for any of them.
TEST_F(Bridge, ProgramsAnswerHelpVersionAndUnknownArguments) {
    const std::string bridge = (d_root / "bin" / "vessmar").string();
    const std::string version = " tag_moorquell_1_1_final_0_191120-144957\n";
    struct Row {
        std::string program;
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out;  // what standard output starts with ("" : it is empty)
        std::string err;  // what standard error contains ("" : it is empty)
    };
    const std::vector<Row> rows = {
        {bridge, "vessmar", {"--help"}, 0, "usage: vessmar", ""},
        {bridge, "vessmar", {"-h"}, 0, "usage: vessmar", ""},
        {bridge, "vessmar", {"--version"}, 0, "vessmar" + version, ""},
        {bridge, "vessmar", {"--port", "1"}, 2, "", "unknown argument '--port'\nusage: vessmar"},
        {bridge, "vessmar", {"debug", "stray"}, 2, "", "unknown argument 'stray'"},
        {bridge, "vessmar", {"d+"}, 2, "", "'d+' needs a log type name\nusage: vessmar"},
        {PEER_PROGRAM, "peer", {"--help"}, 0, "usage: peer", ""},
        {PEER_PROGRAM, "peer", {"--version"}, 0, "peer" + version, ""},
        {PEER_PROGRAM, "peer", {"--bogus"}, 2, "", "unknown option --bogus\nusage: peer"},
        {PEER_PROGRAM, "peer", {"--bogus", "1"}, 2, "", "unknown option --bogus"},
        {HOSTSIM_PROGRAM, "hostsim", {"--help"}, 0, "usage: hostsim", ""},
        {HOSTSIM_PROGRAM, "hostsim", {"--version"}, 0, "hostsim" + version, ""},
        {HOSTSIM_PROGRAM, "hostsim", {"--bogus"}, 2, "", "unknown option --bogus\nusage: hostsim"},
        {HOSTSIM_PROGRAM, "hostsim", {"--port", "1"}, 2, "", "--devices is required"},
        // -h is --help; a value that cannot work is a usage error at once, said once.
        {PEER_PROGRAM, "peer", {"-h"}, 0, "usage: peer", ""},
        {HOSTSIM_PROGRAM, "hostsim", {"-h"}, 0, "usage: hostsim", ""},
        {PEER_PROGRAM,
         "peer",
         {"--address", "bogus"},
         2,
         "",
         "peer: --address: 'bogus' is not an IPv4 address (such as 127.0.0.1)\nusage: peer"},
        {PEER_PROGRAM,
         "peer",
         {"--bind", "127.0.0"},
         2,
         "",
         "peer: --bind: '127.0.0' is not an IPv4 address (such as 127.0.0.1)\nusage: peer"},
        {PEER_PROGRAM,
         "peer",
         {"--key", "peer.pem", "--no-key"},
         2,
         "",
         "peer: --key FILE and --no-key exclude each other\nusage: peer"},
        {PEER_PROGRAM,
         "peer",
         {"--no-key", "--key", "peer.pem"},
         2,
         "",
         "peer: --key FILE and --no-key exclude each other\nusage: peer"},
        {PEER_PROGRAM,
         "peer",
         {"--make-key", "new.pem", "--fingerprint", "old.pem"},
         2,
         "",
         "peer: --make-key and --fingerprint exclude each other\nusage: peer"},
        {HOSTSIM_PROGRAM,
         "hostsim",
         {"--devices", HOSTSIM_DEVICES, "--port", "70000"},
         2,
         "",
         "hostsim: --port: '70000' is not a port (0 to 65535, 0: any free one)\nusage: hostsim"},
        {HOSTSIM_PROGRAM,
         "hostsim",
         {"--devices", HOSTSIM_DEVICES, "--port", "12x"},
         2,
         "",
         "hostsim: --port: '12x' is not a port (0 to 65535, 0: any free one)\nusage: hostsim"},
        {HOSTSIM_PROGRAM,
         "hostsim",
         {"--devices", HOSTSIM_DEVICES, "--address", "localhost"},
         2,
         "",
         "hostsim: --address: 'localhost' is not an IPv4 address\nusage: hostsim"},
        {HOSTSIM_PROGRAM,
         "hostsim",
         {"--devices", "/nonexistent/devices.json"},
         1,
         "",
         "hostsim: cannot open device file /nonexistent/devices.json\n"},
    };
    const std::string out = (d_root / "cli.out").string();
    const std::string err = (d_root / "cli.err").string();
    // The host simulator's help names the members an injected access event may carry.
    {
        Process process;
        ASSERT_TRUE(process.start({HOSTSIM_PROGRAM, "--help"}, {}, err, out));
        EXPECT_EQ(process.wait(kWait), 0);
        const std::string help = e2e::readFile(out);
        for (const char* member :
             {"\"DHS_Commands.Message\"", "\"TimeStamp_GMT\"", "\"Milliseconds\"", "\"Kind\"",
              "\"ObjectID\"", "\"CardHolderID\"", "\"FirstName\"", "\"LastName\"",
              "\"MessageDescription\""})
            EXPECT_NE(help.find(member), std::string::npos) << member << " in\n" << help;
    }
    for (const Row& row : rows) {
        std::string call = row.name;
        for (const std::string& arg : row.args) call += " " + arg;
        SCOPED_TRACE(call);
        std::vector<std::string> argv = {row.program};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process process;
        ASSERT_TRUE(process.start(argv, {}, err, out));
        EXPECT_EQ(process.wait(kWait), row.status);
        const std::string outText = e2e::readFile(out);
        const std::string errText = e2e::readFile(err);
        if (row.out.empty())
            EXPECT_EQ(outText, "");
        else
            EXPECT_EQ(outText.rfind(row.out, 0), 0u) << outText;
        if (row.err.empty())
            EXPECT_EQ(errText, "");
        else
            EXPECT_NE(errText.find(row.err), std::string::npos) << errText;
        // Each message is said once, by the program's name once.
        EXPECT_EQ(errText.find(row.name + ": " + row.name + ":"), std::string::npos) << errText;
    }
    EXPECT_FALSE(fs::exists(d_root / "work")) << "the bridge started";
}

// The work folder may be another account's (a service user's), which may put anything at the
// proven file's name or its temporary's. None of it hangs the bridge or takes its memory: it
// links a pinned peer (within half a second on an idle machine: the figure is recorded), stays
// under 64 MiB resident, names the file in one line (restoring nothing of it, not even a forged
// file naming the pinned key) and stops at its stop datagram.
TEST_F(Bridge, NothingPlantedInTheWorkFolderHangsTheBridgeOrTakesItsMemory) {
    // The address sanitizer's shadow and quarantine add to what the bridge holds; a file read
    // whole (400 MB, or /dev/zero without end) is far beyond either bound.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kMaxResidentKb = 256 * 1024;
#else
    constexpr long kMaxResidentKb = 64 * 1024;
#endif
    const std::string keyFile = (d_root / "peer.pem").string();
    const std::string fingerprint = makePeerKey(keyFile);
    ASSERT_EQ(fingerprint.size(), 47u) << fingerprint;
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> plant;
        const char* why;
    } rows[] = {
        {"a pipe", [](const fs::path& at) { ::mkfifo(at.c_str(), 0666); }, "it is a pipe"},
        {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         "it is a symbolic link"},
        {"a 400 MB line",
         [](const fs::path& at) {
             std::ofstream(at) << "127.0.0.1 ";
             fs::resize_file(at, 400u << 20);
         },
         "larger than 4096 bytes"},
        {"binary garbage",
         [](const fs::path& at) {
             std::ofstream(at, std::ios::binary) << std::string(
                 "\x7f"
                 "ELF\x02\x01\0\0\xff\n",
                 10);
         },
         "line 1 is not an address and a time"},
        {"a folder", [](const fs::path& at) { fs::create_directories(at / "x"); },
         "it is a folder"},
        // Whoever may write the file chooses the proven addresses: the pinned key's fingerprint
        // is no secret.
        {"a forged file others may write",
         [&](const fs::path& at) {
             const auto now = std::chrono::duration_cast<milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch());
             std::ofstream(at) << "key " << fingerprint << "\n127.0.9.9 " << now.count() << "\n";
             fs::permissions(at, fs::perms(0666));
         },
         "others may write it"},
    };
    const fs::path work = d_root / "work";
    const std::string proven = "../work/proven_addresses.txt";
    for (const Row& row : rows) {
        for (const bool temporary : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (temporary ? " at the temporary's name" : ""));
            fs::remove_all(work);
            fs::create_directories(work);
            row.plant(work / (temporary ? "proven_addresses.txt.tmp" : "proven_addresses.txt"));
            const auto started = e2e::Clock::now();
            startBridge({{"VESSMAR_PEER_FINGERPRINT", fingerprint}});
            startPeer({"--key", keyFile}, {{"VESSMAR_PEER_KEY_PASS", "e2e-pass"}});
            const std::size_t peer = d_peers.size() - 1;
            // A hang never links; how soon it links is a figure, since a busy machine sets it.
            EXPECT_TRUE(peerLinkedUp(peer)) << peerErr(peer);
            RecordProperty(
                std::string("link_up_ms ") + row.name + (temporary ? " (temporary)" : ""),
                std::to_string(
                    std::chrono::duration_cast<milliseconds>(e2e::Clock::now() - started).count()));
            const std::string status =
                e2e::readFile("/proc/" + std::to_string(d_bridge.pid()) + "/status");
            const std::size_t rss = status.find("VmRSS:");
            ASSERT_NE(rss, std::string::npos) << status;
            EXPECT_LT(std::stol(status.substr(rss + 6)), kMaxResidentKb) << status.substr(rss, 30);
            if (!temporary) {
                EXPECT_TRUE(
                    logHas("proven addresses not read from " + proven + " (" + row.why + ")", 1))
                    << log();
                EXPECT_TRUE(logHas("proven addresses read from", 0)) << log();
            } else if (std::string(row.name) == "a folder") {
                EXPECT_TRUE(logHas("proven addresses not written to " + proven, 1)) << log();
            } else {
                // The proof lands in the file; what was planted is gone, never followed.
                e2e::eventually([&] {
                    return !e2e::readFile((work / "proven_addresses.txt").string()).empty();
                });
                EXPECT_EQ(e2e::readFile((work / "proven_addresses.txt").string())
                              .rfind("key " + fingerprint + "\n127.0.0.1 ", 0),
                          0u);
            }
            EXPECT_EQ(stopBridge(), 0);
            d_peers.clear();
        }
    }
}

// A folder in place of wrapper.txt: the bridge's lines, each with its level, reach its standard
// error (the journal) instead, its start and its peer's link among them, and nothing reports
// lines lost.
TEST_F(Bridge, WithoutItsLogFileTheLinesGoToStandardError) {
    fs::create_directories(d_root / "work" / "logs" / "wrapper.txt" / "x");
    startBridge();
    startPeer({});
    const std::size_t peer = d_peers.size() - 1;
    ASSERT_TRUE(peerLinkedUp(peer)) << peerErr(peer);
    EXPECT_EQ(stopBridge(), 0);
    const std::string err = e2e::readFile((d_root / "vessmar.err").string());
    EXPECT_NE(err.find("cannot open the log file ../work/logs/wrapper.txt (it is a folder)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[INFO] {0} ===== Wrapper starting ====="), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] {0} Wrapper::handleSocketAvailable - Setting connection"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[INFO] {0} Wrapper::handleLinkUp"), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO] {0} ===== Wrapper closed ====="), std::string::npos) << err;
    EXPECT_EQ(err.find("lines lost"), std::string::npos) << err;
    EXPECT_EQ(err.find("GASSERT"), std::string::npos) << err;
}

// The bridge's standard error a pipe of 4 KiB (a stalled journal, a pager left open) while
// wrapper.txt cannot be opened, so that every line goes there: once nobody reads it, the bridge
// goes on (the pinned peer links up at every attempt) and stops at its datagram; the lines the
// pipe could not take are counted by the next line that gets through. Once its reader went
// away (a closed terminal, `| head`), the lines are lost and the bridge lives on, and ends with
// 0 at its datagram.
// Its standard error (the log's lines, the log file being a folder) or its standard output (the
// bridge library's trace lines of every host login) a 4 KiB pipe that nobody reads, or whose
// reader went away: the loop goes on, each login reaches the peer, and the stop datagram ends
// the bridge normally.
TEST_F(Bridge, ItsOwnConsoleNeverStopsOrEndsTheBridge) {
    struct Case {
        const char* name;
        int fd;  // the bridge's descriptor that is the pipe
        bool readerGone;
        const char* note;  // the count's line
    };
    const Case cases[] = {
        {"standard error, nobody reads", STDERR_FILENO, false,
         "lines could not be written to standard error\n"},
        {"standard error, the reader went away", STDERR_FILENO, true, nullptr},
        {"standard output, nobody reads", STDOUT_FILENO, false,
         "lines could not be written to standard output\n"},
        {"standard output, the reader went away", STDOUT_FILENO, true, nullptr},
    };
    const std::string keyFile = (d_root / "peer.pem").string();
    const std::string fingerprint = makePeerKey(keyFile);
    ASSERT_EQ(fingerprint.size(), 47u) << fingerprint;
    startHost();
    // The bridge starts with SIGPIPE's default action whatever this program does with it.
    struct sigaction dfl {
    }, previous{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &previous);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log's lines go to the standard error when the log file is a folder.
        const fs::path logFile = d_root / "work" / "logs" / "wrapper.txt";
        std::error_code ignored;
        fs::remove_all(logFile, ignored);
        if (c.fd == STDERR_FILENO) fs::create_directories(logFile / "x");
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        // The bridge opens the pipe's writing end as its descriptor, through this process.
        const std::string pipePath =
            "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fds[1]);
        const std::string errFile = (d_root / "vessmar.err").string();
        const std::string outFile = (d_root / "vessmar.out").string();
        ASSERT_TRUE(d_bridge.start({(d_root / "bin" / "vessmar").string()},
                                   {{"VESSMAR_PEER_FINGERPRINT", fingerprint}},
                                   c.fd == STDERR_FILENO ? pipePath : errFile,
                                   c.fd == STDOUT_FILENO ? pipePath : outFile));
        ::close(fds[1]);
        if (c.readerGone) ::close(fds[0]);
        // The host login follows each link-up; the loop takes its result.
        ASSERT_NO_FATAL_FAILURE(pinnedPeerLogsIn(keyFile, 12));
        std::string held;
        if (!c.readerGone) {
            // Full by now; what it holds is whole lines.
            ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                held.append(buffer, static_cast<std::size_t>(n));
            EXPECT_GE(held.size(), 3500u);
            EXPECT_EQ(held.back(), '\n');
        }
        // Its lines get through again, after the count of those that did not.
        ASSERT_NO_FATAL_FAILURE(pinnedPeerLogsIn(keyFile, 1, 13));
        EXPECT_EQ(stopBridge(), 0);
        std::string rest;
        if (!c.readerGone) {
            // The next lines that got through, after the count of those that did not.
            ::fcntl(fds[0], F_SETFL, 0);
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
                rest.append(buffer, static_cast<std::size_t>(n));
            EXPECT_TRUE(std::regex_search(
                rest, std::regex(std::string("^[-0-9]{10} [:0-9]{8} [0-9]+ ") + c.note)))
                << rest;
            ::close(fds[0]);
        }
        const std::string stopped = "vessmar: stopped by the stop datagram from 127.0.0.1:";
        if (c.fd == STDERR_FILENO) {
            EXPECT_NE(e2e::readFile(outFile).find(stopped), std::string::npos);
            if (!c.readerGone) {
                EXPECT_NE(rest.find("[INFO] {0} ===== Wrapper closed ====="), std::string::npos)
                    << rest;
            }
        } else {
            if (!c.readerGone) {
                EXPECT_NE(rest.find(stopped), std::string::npos) << rest;
            }
            EXPECT_TRUE(logHas("===== Wrapper closed =====", 1)) << log();
        }
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// The bridge's standard output and error on one terminal (as an operator's, not raw) or one
// 4 KiB pipe (`2>&1`), nobody reading until the test says so, opened by the bridge's start
// through this process.
class StalledConsole {
public:
    explicit StalledConsole(bool terminal) : d_tty(false) {
        if (terminal) {
            d_writing = d_tty.slave();
            d_reading = d_tty.master();
        } else if (::pipe2(d_pipe, O_CLOEXEC) == 0) {
            ::fcntl(d_pipe[1], F_SETPIPE_SZ, 4096);
            d_writing = d_pipe[1];
            d_reading = d_pipe[0];
        }
        // Only its owner (this process's account) may open it anew.
        if (d_writing >= 0) ::fchmod(d_writing, 0600);
        if (!terminal || d_writing < 0) return;
        // Nearly full already, a reader that stalled long ago: a little room left, which a
        // writer that waits only for some room finds too small for its text.
        ::fcntl(d_writing, F_SETFL, ::fcntl(d_writing, F_GETFL) | O_NONBLOCK);
        const std::string filler = std::string(99, '-') + "\n";
        while (::write(d_writing, filler.data(), filler.size()) > 0) {}
        char room[1000];
        [[maybe_unused]] const ssize_t n = ::read(d_reading, room, sizeof room);
    }
    ~StalledConsole() {
        for (int fd : d_pipe)
            if (fd >= 0) ::close(fd);
    }
    bool ok() const { return d_writing >= 0 && d_reading >= 0; }
    std::string path() const {
        return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(d_writing);
    }
    // Leaves the writing side to the bridge alone, so that its end is the console's end.
    void closeWritingSide() {
        if (d_pipe[1] >= 0) ::close(d_pipe[1]);
        d_pipe[1] = -1;
        d_tty.closeSlave();
    }
    // Everything until the writing side has gone (the bridge ended), up to the limit.
    std::string readToEnd() {
        const auto deadline = e2e::Clock::now() + kWait;
        std::string text;
        char buffer[4096];
        while (e2e::Clock::now() < deadline) {
            pollfd readable{d_reading, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            const ssize_t n = ::read(d_reading, buffer, sizeof buffer);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;  // the end of a pipe; EIO for a terminal
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // What it holds now, without waiting.
    std::string takeHeld() {
        ::fcntl(d_reading, F_SETFL, ::fcntl(d_reading, F_GETFL) | O_NONBLOCK);
        std::string held;
        char buffer[4096];
        for (ssize_t n; (n = ::read(d_reading, buffer, sizeof buffer)) > 0;)
            held.append(buffer, static_cast<std::size_t>(n));
        return held;
    }

private:
    NS_CORE::testing::TestTerminal d_tty;
    int d_pipe[2] = {-1, -1};
    int d_writing = -1;
    int d_reading = -1;
};

// The bridge whose console (standard output and error on one terminal or pipe) it cannot open
// anew, its reader stalled, its log's lines there too (wrapper.txt is a folder): the loop never
// waits for that reader. The pinned peer links up and logs into the host 12 times out of 12;
// then the reader reads, and what the console could not take is counted by the next line that
// gets through; the stop datagram ends the bridge with 0 as always.
class BridgeConsole : public Bridge {
protected:
    // launcher: the words before the bridge's path (another account, a /proc hidden), the last
    // of which receives the bridge's folder and path as "$0" and "$1" of a shell when shell.
    void neverHoldsTheLoop(const std::vector<std::string>& launcher, bool shell,
                           const std::map<std::string, std::string>& extraEnv = {}) {
        const std::string keyFile = (d_root / "peer.pem").string();
        const std::string fingerprint = makePeerKey(keyFile);
        ASSERT_EQ(fingerprint.size(), 47u) << fingerprint;
        startHost();
        for (const bool terminal : {true, false}) {
            SCOPED_TRACE(terminal ? "one terminal for both" : "one pipe for both (2>&1)");
            fs::remove_all(d_root / "work");
            fs::create_directories(d_root / "work" / "logs" / "wrapper.txt" / "x");
            prepareWork();
            StalledConsole console(terminal);
            ASSERT_TRUE(console.ok());
            std::vector<std::string> argv = launcher;
            const std::string bridge = (d_root / "bin" / "vessmar").string();
            if (shell) {
                argv.push_back((d_root / "bin").string());
                argv.push_back(bridge);
            } else {
                argv.push_back(bridge);
            }
            // Its log's lines on the standard output as well: more than the console and the
            // bridge's queue for it hold.
            argv.push_back("debug");
            std::map<std::string, std::string> env = extraEnv;
            env["VESSMAR_PEER_FINGERPRINT"] = fingerprint;
            ASSERT_TRUE(d_bridge.start(argv, env, console.path(), console.path()));
            console.closeWritingSide();
            ASSERT_NO_FATAL_FAILURE(pinnedPeerLogsIn(keyFile, 12));
            const std::string held = console.takeHeld();
            EXPECT_GE(held.size(), 3500u);
            // Read from now on: its lines get through again, after the count of those that did
            // not, and the last of them before the bridge ends.
            std::future<std::string> reading =
                std::async(std::launch::async, [&] { return console.readToEnd(); });
            ASSERT_NO_FATAL_FAILURE(pinnedPeerLogsIn(keyFile, 1, 13));
            EXPECT_TRUE(sendDatagram(std::string(10, '\0')));
            EXPECT_EQ(d_bridge.wait(kWait), 0);
            const std::string rest = reading.get();
            // The count comes with the first line that got through again, which may have come
            // while the test read what the console held.
            EXPECT_TRUE(std::regex_search(
                held + rest,
                std::regex("(^|\n)[-0-9]{10} [:0-9]{8} [0-9]+ lines could not be written "
                           "to standard (error|output)\r?\n")))
                << held.substr(0, 2000) << "\n...\n"
                << rest.substr(0, 2000);
            EXPECT_NE(rest.find("vessmar: stopped by the stop datagram from 127.0.0.1:"),
                      std::string::npos)
                << rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 2000));
            d_bridge.kill();
        }
    }
    // The work folder as the bridge's account needs it.
    virtual void prepareWork() {}
};

// No /proc (a mount namespace of its own with an empty file system over it): nothing can be
// opened anew. The loader then cannot find the bridge's folder for its library either, which
// the test gives it; the bridge runs in its folder, which it cannot find itself. The address
// sanitizer's runtime reads its options and does its leak check through /proc: under it only the
// bridge's own descriptor folder (/proc/<pid>/fd) is hidden, which is what opening anew goes
// through.
TEST_F(BridgeConsole, WithoutProcItsStalledConsoleNeverHoldsTheLoop) {
#if defined(__SANITIZE_ADDRESS__)
    const std::string hidden = "/proc/$$/fd";
#else
    const std::string hidden = "/proc";
#endif
    const std::vector<std::string> hide = {
        "/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm", "/bin/sh", "-c",
        "mount -t tmpfs none " + hidden + " && cd \"$0\" && exec \"$1\" \"$2\""};
    Process probe;
    ASSERT_TRUE(probe.start({hide[0], hide[1], "/bin/sh", "-c", "mount -t tmpfs none " + hidden}));
    if (probe.wait(kWait) != 0) GTEST_SKIP() << "no mount namespace of its own here";
    neverHoldsTheLoop(hide, true, {{"LD_LIBRARY_PATH", (d_root / "bin").string()}});
}

// The bridge run as another account than the one its console belongs to (as root's terminal,
// with setpriv, runuser or su): that account may not open it anew.
class BridgeAsRoot : public BridgeConsole {
protected:
    void SetUp() override {
        BridgeConsole::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        // The account must reach the installation (mkdtemp made it for root only).
        ASSERT_EQ(::chmod(d_root.c_str(), 0755), 0);
    }
    void prepareWork() override {
        for (const auto& entry : fs::recursive_directory_iterator(d_root / "work"))
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
        ASSERT_EQ(::chown((d_root / "work").c_str(), kNobody, kNobody), 0);
    }
    static constexpr uid_t kNobody = 65534;
};

TEST_F(BridgeAsRoot, ItsStalledConsoleOfAnotherAccountNeverHoldsTheLoop) {
    neverHoldsTheLoop({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                      false);
}

}  // namespace
