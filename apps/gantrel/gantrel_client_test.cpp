/*
 * Runs the Client against an in-process host simulator and captures every library log line
 * together with the thread that wrote it. The tests cover logins, discovery, command words and
 * ids, event translation, link changes, host silence and disposal. Each test compares three
 * things: the lines written (often only the calling thread's), the records reaching
 * RecordingCallback, and the commands or requests the simulator recorded. commandsSoFar sends a
 * marker command and waits for it; the host receives commands in order, so everything sent before
 * the marker is present. The fixture disposes the client, stops the simulator and waits for SDK
 * threads before it removes the log sink.
 */
#include "gantrel_client.h"

#include "gantrel_silenthost.h"
#include "gantrel_testsupport.h"
#include "gantrel_utils.h"
#include "hostsim_simulator.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace NS_GANTREL;
using NS_GANTREL_TEST::kWait;
using NS_GANTREL_TEST::RecordingCallback;

// Local time two hours ahead of UTC, without daylight saving.
const bool s_zone_set = [] {
    ::setenv("TZ", "UTC-2", 1);
    ::tzset();
    // POSIX inverts the sign, so "UTC-2" is ahead of UTC. Static initialisation sets it before any
    // test formats a time.
    return true;
}();

// The library's log lines, with marks to look at what one step wrote.
class Lines {
public:
    // Each line is stored with the writing thread's id so sinceOnThisThread can separate caller
    // lines from SDK-thread lines; every addition wakes the waiters.
    void add(const std::string& line) {
        std::lock_guard lock(d_mutex);
        d_lines.push_back(line);
        d_threads.push_back(std::this_thread::get_id());
        d_changed.notify_all();
    }
    // A mark is the count of lines so far; later calls slice from it.
    std::size_t mark() {
        std::lock_guard lock(d_mutex);
        return d_lines.size();
    }
    // A mark past the end gives an empty list instead of an invalid iterator.
    std::vector<std::string> since(std::size_t mark) {
        std::lock_guard lock(d_mutex);
        return {d_lines.begin() + static_cast<std::ptrdiff_t>(std::min(mark, d_lines.size())),
                d_lines.end()};
    }
    // What the calling thread wrote since the mark (events the host sends
    // meanwhile write on the SDK's thread).
    std::vector<std::string> sinceOnThisThread(std::size_t mark) {
        std::lock_guard lock(d_mutex);
        std::vector<std::string> out;
        for (std::size_t i = mark; i < d_lines.size(); ++i)
            if (d_threads[i] == std::this_thread::get_id()) out.push_back(d_lines[i]);
        return out;
    }
    // Waits for an exact line at or after the mark.
    bool waitFor(const std::string& line, std::size_t mark) {
        // Returns false when kWait passes without the line.
        std::unique_lock lock(d_mutex);
        return d_changed.wait_for(lock, kWait, [&] {
            return std::find(d_lines.begin() +
                                 static_cast<std::ptrdiff_t>(std::min(mark, d_lines.size())),
                             d_lines.end(), line) != d_lines.end();
        });
    }
    // The lines one event wrote: from its entry line to its last line.
    std::vector<std::string> eventLines(const std::string& type, std::size_t mark) {
        // Log lines escape control characters, so the expected entry and final lines are escaped
        // the same way.
        const std::string entry = "Client::receiveRequest " + Utils::escapeControls(type);
        const std::string sent =
            "Client::receiveRequest - sending to callback interface " + Utils::escapeControls(type);
        const std::string none =
            "Client::receiveRequest - msg=nullptr " + Utils::escapeControls(type);
        std::unique_lock lock(d_mutex);
        std::vector<std::string> out;
        // Rescans from the mark on each wake. On timeout, out holds the partial event, so a failed
        // comparison shows how far the event got.
        d_changed.wait_for(lock, kWait, [&] {
            out.clear();
            bool inside = false;
            for (std::size_t i = mark; i < d_lines.size(); ++i) {
                // Lines before the entry line are skipped; collection stops at the first final
                // line after it.
                if (!inside && d_lines[i] == entry) inside = true;
                if (inside) {
                    out.push_back(d_lines[i]);
                    if (d_lines[i] == sent || d_lines[i] == none) return true;
                }
            }
            return false;
        });
        return out;
    }

private:
    std::mutex d_mutex;
    std::condition_variable d_changed;
    std::vector<std::string> d_lines;
    std::vector<std::thread::id> d_threads;
};

template <class T>
const T* as(const NS_HOSTSIM::CommandRecord& record) {
    // dynamic_cast here, unlike the client's exact type match, so a derived command still matches;
    // the result is null for a command of another type.
    return dynamic_cast<const T*>(record.command.get());
}

class GantrelClient : public ::testing::Test {
protected:
    GantrelClient() : d_sim(NS_GANTREL_TEST::testDevices()) {
        d_sim.start();
        // The sink captures this; the destructor removes it only after the SDK's threads are gone.
        Utils::setLineSink([this](const std::string& line) { d_lines.add(line); });
        // Local port 0 leaves the choice to the system; connect writes the bound port back.
        d_settings = {"127.0.0.1", "admin", "keri", 0, d_sim.port()};
        d_client = std::make_shared<Client>(&d_callback);
    }

    ~GantrelClient() override {
        // The order matters: dispose while the simulator still runs, stop it, wait for SDK
        // threads, and only then detach the sink that points into d_lines.
        if (d_client) d_client->dispose();
        d_client.reset();
        d_sim.stop();
        EXPECT_TRUE(Keri::waitForThreads(kWait));
        Utils::setLineSink(nullptr);
    }

    // An ASSERT in a void helper leaves only the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    void login() { ASSERT_EQ(d_client->connect(d_settings), ConnectionState::Authenticated); }

    // Logs in and waits until the discovery has completed all tables.
    void discover() {
        ASSERT_NO_FATAL_FAILURE(login());
        std::size_t mark = d_lines.mark();
        d_client->getDevices();
        // The gateways reply is the last link of the chain getDevices starts, and it delivers no
        // record.
        ASSERT_TRUE(d_lines.waitFor("Client::receiveRequest - msg=nullptr DHS.Gateways", mark));
    }

    // The commands the host received, up to a marker command sent now: the
    // writer keeps order, so everything sent before the marker is there.
    // Commands for the marker's control point are left out.
    std::vector<NS_HOSTSIM::CommandRecord> commandsSoFar() {
        // Only control commands for CMARK count as markers; CMARK's status polls are removed below
        // along with them.
        auto isMarker = [](const NS_HOSTSIM::CommandRecord& record) {
            return record.command->ObjectID == "CMARK" &&
                   as<DHS_Commands::Command_CP_Control>(record);
        };
        // Counting markers lets repeated calls wait for this call's marker and not an earlier one.
        const std::size_t markers = ++d_markers_sent;
        // The marker draws a command id like any other command, which the expected ids in the
        // tests account for.
        d_client->controlPointControl("CMARK", "pulse");
        EXPECT_TRUE(d_sim.waitForCommands(
            [&](const std::vector<NS_HOSTSIM::CommandRecord>& commands) {
                return static_cast<std::size_t>(
                           std::count_if(commands.begin(), commands.end(), isMarker)) >= markers;
            },
            kWait));
        std::vector<NS_HOSTSIM::CommandRecord> commands = d_sim.commands();
        // Removes every CMARK command, its table-wide status polls included.
        commands.erase(std::remove_if(commands.begin(), commands.end(),
                                      [](const NS_HOSTSIM::CommandRecord& record) {
                                          return record.command->ObjectID == "CMARK";
                                      }),
                       commands.end());
        return commands;
    }

    std::size_t d_markers_sent = 0;
    NS_HOSTSIM::Simulator d_sim;
    Lines d_lines;
    RecordingCallback d_callback;
    ConnectionSettings d_settings;
    std::shared_ptr<Client> d_client;
};

TEST_F(GantrelClient, loginResults) {
    int closed_port;
    {
        // A simulator started and destroyed here leaves a port that nobody listens on, for the
        // "refused" case.
        NS_HOSTSIM::Simulator gone(NS_GANTREL_TEST::testDevices());
        gone.start();
        closed_port = gone.port();
    }
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::int32_t local_port;
        std::int32_t remote_port;  // 0: the simulator's
        ConnectionState expected;
        bool reaches_host;
        const char* reason;  // for the operator's line (Interface::loginFailureReason)
    };
    // Cases that never reach the host show in the unchanged login count: out-of-range ports fail
    // as plain "failed", and the closed port fails as "refused".
    const Case cases[] = {
        {"accepted", "admin", "keri", 0, 0, ConnectionState::Authenticated, true, ""},
        {"wrong password", "admin", "Keri", 0, 0, ConnectionState::AuthenticationFailed, true,
         "wrong user or password"},
        {"unknown user", "guest", "keri", 0, 0, ConnectionState::AuthenticationFailed, true,
         "wrong user or password"},
        {"text after a NUL is not sent", "admin", std::string("keri\0x", 6), 0, 0,
         ConnectionState::Authenticated, true, ""},
        {"nobody listening", "admin", "keri", 0, closed_port, ConnectionState::Failed, false,
         "refused"},
        {"remote port above range", "admin", "keri", 0, 65536 + 0, ConnectionState::Failed, false,
         "failed"},
        {"remote port far above range", "admin", "keri", 0, 70000, ConnectionState::Failed, false,
         "failed"},
        {"negative remote port", "admin", "keri", 0, -1, ConnectionState::Failed, false, "failed"},
        {"local port above range", "admin", "keri", 65536, 0, ConnectionState::Failed, false,
         "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case keeps every login apart from the fixture's client.
        auto client = std::make_shared<Client>(&d_callback);
        ConnectionSettings settings{"127.0.0.1", c.user, c.password, c.local_port,
                                    c.remote_port == 0 ? d_sim.port() : c.remote_port};
        std::size_t logins = d_sim.logins().size();
        std::size_t mark = d_lines.mark();
        // Starting from "unset" shows that connect writes a reason on each path.
        std::string reason = "unset";
        EXPECT_EQ(client->connect(settings, &reason), c.expected);
        EXPECT_EQ(reason, c.reason);
        std::vector<std::string> expected_lines;
        // Only Failed writes a line; an authentication failure writes none.
        if (c.expected == ConnectionState::Failed)
            expected_lines.push_back("Client::connect exception creating login token");
        EXPECT_EQ(d_lines.since(mark), expected_lines);
        EXPECT_EQ(d_sim.logins().size(), logins + (c.reaches_host ? 1 : 0));
        if (c.expected == ConnectionState::Authenticated) {
            EXPECT_NE(settings.local_port, 0);  // the bound port was written back
        } else if (c.expected == ConnectionState::AuthenticationFailed) {
            // AuthenticationFailed leaves no SDK connection, so sdk() throws.
            EXPECT_THROW(client->getDevices(), std::exception);  // no session to ask
        }

        mark = d_lines.mark();
        client->dispose();
        // Each of these clients has no connection to end, so disposal writes only its one line.
        EXPECT_EQ(d_lines.since(mark), std::vector<std::string>{"Client::~Client"});
    }
}

// A host that takes the login and never answers: the login ends at the
// SDK's time limit (shortened here), and says so.
TEST_F(GantrelClient, aLoginTheHostSitsOnTimesOut) {
    // Accepts the connection and never answers.
    NS_GANTREL_TEST::SilentHost host;
    auto client = std::make_shared<Client>(&d_callback);
    // Shortened so the login gives up after 200 ms instead of the SDK's default limit.
    client->setLoginTimeLimit(std::chrono::milliseconds(200));
    ConnectionSettings settings{"127.0.0.1", "admin", "keri", 0, host.port()};
    std::string reason;
    EXPECT_EQ(client->connect(settings, &reason), ConnectionState::Failed);
    EXPECT_EQ(reason, "timed out");
    client->dispose();
}

// Discovery: the records list what the host reported (type filter only),
// the tables keep enabled devices with routing from panels and gateways.
TEST_F(GantrelClient, discoveryFillsRecordsAndRouting) {
    ASSERT_NO_FATAL_FAILURE(discover());
    auto cps = d_callback.waitFor<ControlPointCollection>(1);
    auto mps = d_callback.waitFor<MonitorPointCollection>(1);
    auto readers = d_callback.waitFor<ReaderCollection>(1);
    ASSERT_EQ(cps.size(), 1u);
    ASSERT_EQ(mps.size(), 1u);
    ASSERT_EQ(readers.size(), 1u);
    // Three control points appear although C3 is disabled: the record filters only by type.
    ASSERT_EQ(cps[0]->controlpoints.size(), 3u);
    EXPECT_EQ(cps[0]->controlpoints[0].controlpoint_id, "C1");
    EXPECT_EQ(cps[0]->controlpoints[0].description, "Gate");
    EXPECT_EQ(cps[0]->controlpoints[1].controlpoint_id, "C3");
    ASSERT_EQ(mps[0]->monitorpoints.size(), 1u);
    EXPECT_EQ(mps[0]->monitorpoints[0].id, "M1");
    ASSERT_EQ(readers[0]->readers.size(), 3u);
    EXPECT_EQ(readers[0]->readers[2].reader_id, "R3");
    EXPECT_EQ(readers[0]->readers[2].description, "Off");
    // readerCollection never sets reader_count, so it stays 0.
    EXPECT_EQ(readers[0]->reader_count, 0u);

    auto requests = d_sim.collectionRequests();
    std::vector<std::string> asked;
    for (const auto& request : requests) {
        asked.push_back(request.collection);
        // Every collection request is made with the flag false.
        EXPECT_FALSE(request.flag);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"ControlPoints", "MonitorPoints", "Readers",
                                               "Panels", "Gateways"}));

    std::size_t mark = d_lines.mark();
    d_client->getReaderStatus();
    d_client->getControlPointStatus();
    d_client->getMonitorPointStatus();
    // getControlPointStatus writes no line, while getMonitorPointStatus writes its table-wide line
    // and then one for M1.
    EXPECT_EQ(d_lines.sinceOnThisThread(mark),
              (std::vector<std::string>{"Client::requestReaderStatus",
                                        "Client::requestAllMonitorPointStatus",
                                        "Client::requestMonitorPointStatus"}));
    auto commands = commandsSoFar();
    // Four remain once CMARK's are removed: R1 and R2 with ids 1 and 2, C1 with 3, and M1 with 5,
    // because CMARK's status poll took 4. R3 is disabled and not polled.
    ASSERT_EQ(commands.size(), 4u);
    auto* r1 = as<DHS_Commands::Command_Status_RDR>(commands[0]);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->ObjectID, "R1");
    EXPECT_EQ(r1->GatewayID, "G1");
    EXPECT_EQ(r1->SPMID, "S1");
    EXPECT_EQ(r1->SPMNumber, 0);
    EXPECT_EQ(r1->StartReader, 4464);  // 70000 cut to 16 bits
    EXPECT_EQ(r1->Count, 1);
    EXPECT_EQ(r1->BaseCommandID, "1");
    auto* r2 = as<DHS_Commands::Command_Status_RDR>(commands[1]);
    ASSERT_TRUE(r2);
    EXPECT_EQ(r2->ObjectID, "R2");
    EXPECT_EQ(r2->BaseCommandID, "2");
    auto* c1 = as<DHS_Commands::Command_Status_CP>(commands[2]);
    ASSERT_TRUE(c1);
    EXPECT_EQ(c1->ObjectID, "C1");
    EXPECT_EQ(c1->GatewayID, "G1");
    EXPECT_EQ(c1->StartControlPoint, 1);
    EXPECT_EQ(c1->BaseCommandID, "3");
    auto* m1 = as<DHS_Commands::Command_Status_MP>(commands[3]);
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->ObjectID, "M1");
    EXPECT_EQ(m1->SPMID, "S2");
    EXPECT_EQ(m1->GatewayID, "G3");  // the last SPM S2 in reply order
    EXPECT_EQ(m1->StartMonitorPoint, 4);
    EXPECT_EQ(m1->BaseCommandID, "5");  // CMARK's status request drew 4
}

TEST_F(GantrelClient, statusPollsBeforeDiscoverySendNothing) {
    // Before discovery the tables are empty, so polls send nothing and draw no ids.
    ASSERT_NO_FATAL_FAILURE(login());
    std::size_t mark = d_lines.mark();
    d_client->getReaderStatus();
    d_client->getControlPointStatus();
    d_client->getMonitorPointStatus();
    // The by-id lookup logs its miss.
    d_client->requestMonitorPointStatus("M1");
    EXPECT_EQ(d_lines.since(mark),
              (std::vector<std::string>{"Client::requestReaderStatus",
                                        "Client::requestAllMonitorPointStatus",
                                        "Client::requestMonitorPointStatus", "point == nullptr"}));
    std::size_t gateways = d_lines.mark();
    d_client->getDevices();
    ASSERT_TRUE(d_lines.waitFor("Client::receiveRequest - msg=nullptr DHS.Gateways", gateways));
    d_client->readerControl("R2", "lock");
    ASSERT_TRUE(d_sim.waitForCommands(1, kWait));
    EXPECT_EQ(d_sim.commands()[0].command->BaseCommandID, "1");  // no id was spent before
}

// Every command word, the ids they draw (an unlisted word spends one), and
// devices that are not in the tables.
TEST_F(GantrelClient, commandWordsAndIds) {
    ASSERT_NO_FATAL_FAILURE(discover());
    enum Kind { ReaderCmd, PointCmd };
    struct Step {
        Kind kind;
        const char* id;
        std::string word;
        const char* sent_type;  // nullptr: nothing sent
        int mode;               // ReaderMode or ControlPointMode; 0 when none
        const char* line;       // what it writes; nullptr: nothing
        // What the caller is told, when it is not the line itself.
        const char* refusal = nullptr;
    };
    // 100 bytes, past the 64-byte cut, so the written line and the returned refusal differ.
    const std::string longWord(100, 'x');
    const std::string longLine = "Client::controlPointControl - Invalid command " + longWord;
    const std::string longRefusal =
        "Client::controlPointControl - Invalid command " + std::string(64, 'x') + "... (100 bytes)";
    const Step steps[] = {
        {ReaderCmd, "R1", "temp_unlock", "DHS_Commands.Command_RDR_TempUnlock", 0, nullptr},
        {ReaderCmd, "R1", "lock", "DHS_Commands.Command_RDR_ChgMode", 3, nullptr},
        {ReaderCmd, "R2", "unlock", "DHS_Commands.Command_RDR_ChgMode", 2, nullptr},
        {ReaderCmd, "R1", "card_only", "DHS_Commands.Command_RDR_ChgMode", 5, nullptr},
        {ReaderCmd, "R1", "Lock", nullptr, 0, "Unhandled command Lock"},
        {ReaderCmd, "R1", "lock\n", nullptr, 0, "Unhandled command lock\\n"},
        {PointCmd, "C1", "set", "DHS_Commands.Command_CP_Control", 2, nullptr},
        {PointCmd, "C1", "clear", "DHS_Commands.Command_CP_Control", 1, nullptr},
        {PointCmd, "C1", "pulse", "DHS_Commands.Command_CP_Control", 3, nullptr},
        {PointCmd, "C1", "SET", nullptr, 0, "Client::controlPointControl - Invalid command SET"},
        {PointCmd, "C1", " set", nullptr, 0, "Client::controlPointControl - Invalid command  set"},
        {PointCmd, "C1", "", nullptr, 0, "Client::controlPointControl - Invalid command "},
        {PointCmd, "C1", std::string("set\0", 4), nullptr, 0,
         "Client::controlPointControl - Invalid command set\\x00"},
        {PointCmd, "C1", longWord, nullptr, 0, longLine.c_str(), longRefusal.c_str()},
        {ReaderCmd, "R3", "lock", nullptr, 0,
         "Client::readerControl - could not locate reader data"},
        {ReaderCmd, "r1", "lock", nullptr, 0,
         "Client::readerControl - could not locate reader data"},
        {PointCmd, "C2", "set", nullptr, 0,
         "Client::controlPointControl - could not locate control point data"},
        {PointCmd, "C3", "set", nullptr, 0,
         "Client::controlPointControl - could not locate control point data"},
        {PointCmd, "C1", "set", "DHS_Commands.Command_CP_Control", 2, nullptr},
    };
    // Ids drawn in step order: unlisted words spend one, unknown devices none.
    const char* expected_ids[] = {"1", "2", "3", "4", "7", "8", "9", "15"};

    // Trace: temp_unlock 1, lock 2, unlock 3, card_only 4; "Lock" and "lock\n" spend 5 and 6; set,
    // clear and pulse take 7 to 9; the five bad point words spend 10 to 14; R3, r1, C2 and C3
    // spend none; the last set takes 15.
    std::vector<const Step*> sent;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.word);
        std::size_t mark = d_lines.mark();
        const std::string refusal = step.kind == ReaderCmd
                                        ? d_client->readerControl(step.id, step.word)
                                        : d_client->controlPointControl(step.id, step.word);
        std::vector<std::string> expected;
        if (step.line) expected.push_back(step.line);
        // Only the caller's thread is compared, since events may write on the SDK's thread
        // meanwhile.
        EXPECT_EQ(d_lines.sinceOnThisThread(mark), expected);
        // The caller is told the same reason, to put it in its own log.
        EXPECT_EQ(refusal, step.refusal ? step.refusal : step.line ? step.line : "");
        if (step.sent_type) sent.push_back(&step);
    }
    // Commands arrive in send order, one for each step that sends.
    auto commands = commandsSoFar();
    ASSERT_EQ(commands.size(), sent.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& command = *commands[i].command;
        EXPECT_EQ(command.typeName(), sent[i]->sent_type);
        EXPECT_EQ(command.ObjectID, sent[i]->id);
        EXPECT_EQ(command.BaseCommandID, expected_ids[i]);
        if (auto* change = dynamic_cast<const DHS_Commands::Command_RDR_ChgMode*>(&command)) {
            EXPECT_EQ(change->ReaderMode, sent[i]->mode);
            EXPECT_EQ(change->SPMID, "S1");
            EXPECT_EQ(change->GatewayID, "G1");
            // R1's number 70000 is cut to 4464; R2's 2 passes unchanged.
            EXPECT_EQ(change->ReaderNumber, command.ObjectID == "R1" ? 4464 : 2);
        } else if (auto* unlock =
                       dynamic_cast<const DHS_Commands::Command_RDR_TempUnlock*>(&command)) {
            EXPECT_EQ(unlock->ReaderNumber, 4464);
            EXPECT_EQ(unlock->SPMID, "S1");
            EXPECT_EQ(unlock->GatewayID, "G1");
        } else if (auto* control =
                       dynamic_cast<const DHS_Commands::Command_CP_Control*>(&command)) {
            EXPECT_EQ(control->ControlPointMode, sent[i]->mode);
            EXPECT_EQ(control->ControlPointNumber, 1);
            EXPECT_EQ(control->SPMID, "S1");
            EXPECT_EQ(control->GatewayID, "G1");
        } else {
            ADD_FAILURE() << "unexpected command " << command.typeName();
        }
    }
}

// A poll, an unlisted word and "set": ids 1, 2 and 3, of which the host sees
// 1 and 3.
TEST_F(GantrelClient, spentIdLeavesAGap) {
    ASSERT_NO_FATAL_FAILURE(discover());
    DHS::Readers one_reader;
    one_reader.Items = {{"R2", 2, "P1", "", true}};
    // A second discovery with R2 alone leaves one reader to poll.
    d_sim.setReaders(one_reader);
    std::size_t mark = d_lines.mark();
    d_client->getDevices();
    ASSERT_TRUE(d_lines.waitFor("Client::receiveRequest - msg=nullptr DHS.Gateways", mark));
    d_client->getReaderStatus();
    // "toggle" is unlisted and spends id 2 without sending anything.
    d_client->controlPointControl("C1", "toggle");
    d_client->controlPointControl("C1", "set");
    auto commands = commandsSoFar();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].command->BaseCommandID, "1");
    EXPECT_EQ(commands[1].command->BaseCommandID, "3");
}

// Shares DHS::Readers as its base but has its own dynamic type, which the client's exact match
// must not treat as readers.
struct DerivedReaders : DHS::Readers {
    std::string typeName() const override { return "Test.DerivedReaders"; }
};

// One row per object the host sends: the lines the event writes and the
// record it delivers.
TEST_F(GantrelClient, eventTranslation) {
    ASSERT_NO_FATAL_FAILURE(discover());
    ASSERT_TRUE(s_zone_set);

    auto user = std::make_shared<DHS::UserMessage>();
    user->Text = "hello";
    auto reader_status = std::make_shared<DHS_Commands::StatusMessage_Reader>();
    reader_status->ReaderID = "R1";
    reader_status->mode = 9;
    reader_status->door_status = 128;
    auto reader_status2 = std::make_shared<DHS_Commands::StatusMessage_Reader>();
    reader_status2->mode = 8;
    reader_status2->door_status = -128;
    auto cp_status = std::make_shared<DHS_Commands::StatusMessage_ControlPoint>();
    cp_status->ControlPointID = "C1";
    cp_status->status = -5;
    auto mp_status = std::make_shared<DHS_Commands::StatusMessage_MonitorPoint>();
    mp_status->MonitorPointID = "M1";
    mp_status->status = 0;
    auto photo = std::make_shared<DHS::CardholderPhoto>();
    photo->CardHolderID = "H2";
    photo->PhotoFile = std::vector<std::uint8_t>{0xff, 0, 0xd8};
    auto empty_photo = std::make_shared<DHS::CardholderPhoto>();
    empty_photo->CardHolderID = "H2";
    empty_photo->PhotoFile = std::vector<std::uint8_t>{};
    auto null_photo = std::make_shared<DHS::CardholderPhoto>();
    null_photo->CardHolderID = "H2";
    auto event = std::make_shared<DHS_Commands::Message>();
    // A UTC millisecond stamp; with the zone set above, the record shows it two hours later with
    // its milliseconds kept.
    event->TimeStamp_GMT = {1614834367089, Keri::DateTimeKind::Utc};
    event->ObjectID = "X9";
    event->Description = "Somewhere";
    event->DeviceTypeID = "7";
    event->FirstName = "Ann";
    event->MessageDescription = "Access granted";
    auto gateways = std::make_shared<DHS::Gateways>();

    const std::string sent = "Client::receiveRequest - sending to callback interface ";
    const std::string none = "Client::receiveRequest - msg=nullptr ";
    struct Row {
        const char* name;
        std::shared_ptr<Keri::Object> object;
        bool direct;                      // handed to receiveRequest in-process, not over the wire
        std::vector<std::string> middle;  // lines between the entry line and the last
        bool delivers;
        std::function<void(const Message&)> check;
    };
    const Row rows[] = {
        {"user message", user, false, {"Client::userMessage"}, false, nullptr},
        {"reader status",
         reader_status,
         false,
         {"Client::readerStatusMessage"},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const ReaderStatus&>(m);
             EXPECT_EQ(r.reader_id, "R1");
             EXPECT_EQ(r.reader_mode, ReaderMode::Other);
             EXPECT_EQ(r.door_status, DoorStatus::Status128);
         }},
        {"reader status without id",
         reader_status2,
         false,
         {"Client::readerStatusMessage"},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const ReaderStatus&>(m);
             EXPECT_EQ(r.reader_id, "");
             EXPECT_EQ(r.reader_mode, ReaderMode::Mode8);
             EXPECT_EQ(r.door_status, DoorStatus::Other);
         }},
        {"control-point status",
         cp_status,
         false,
         {},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const ControlPointStatus&>(m);
             EXPECT_EQ(r.id, "C1");
             EXPECT_EQ(r.state, "-5");
         }},
        {"monitor-point status",
         mp_status,
         false,
         {"Client:monitorpointStatusMessage"},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const MonitorPointStatus&>(m);
             EXPECT_EQ(r.id, "M1");
             EXPECT_EQ(r.state, "0");
         }},
        {"photo",
         photo,
         false,
         {},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const Photo&>(m);
             EXPECT_EQ(r.cardholder_id, "H2");
             EXPECT_EQ(r.photo_file, (std::vector<std::uint8_t>{0xff, 0, 0xd8}));
         }},
        {"photo without bytes",
         empty_photo,
         false,
         {"Client::receiveRequest, exception while parsing event DHS.CardholderPhoto"},
         false,
         nullptr},
        {"photo with null bytes",
         null_photo,
         false,
         {"Client::receiveRequest, exception while parsing event DHS.CardholderPhoto"},
         false,
         nullptr},
        {"access event",
         event,
         false,
         {"Client::dhsMessage", "Client::requestMonitorPointStatus", "point == nullptr"},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const DhsMessage&>(m);
             EXPECT_EQ(r.time, "2021-03-04 07:06:07.089");
             EXPECT_EQ(r.object_id, "X9");
             EXPECT_EQ(r.object_name, "Somewhere");
             EXPECT_EQ(r.object_type, "7");
             EXPECT_EQ(r.cardholder_id, "");
             EXPECT_EQ(r.first_name, "Ann");
             EXPECT_EQ(r.last_name, "");
             EXPECT_EQ(r.message_description, "Access granted");
             EXPECT_TRUE(r.reserved_bytes.empty());
         }},
        {"gateways", gateways, false, {"Client:gatewayCollection"}, false, nullptr},
        {"unknown type",
         std::make_shared<Keri::GenericObject>("DHS.Cardholders"),
         false,
         {"Received unhandled TransferObject type DHS.Cardholders"},
         true,
         [](const Message& m) {
             EXPECT_EQ(dynamic_cast<const UserMessage&>(m).name, "DHS.Cardholders");
         }},
        {"unknown type with control characters",
         std::make_shared<Keri::GenericObject>("Evil\n\x1bType"),
         false,
         {"Received unhandled TransferObject type Evil\\n\\x1bType"},
         true,
         [](const Message& m) {
             EXPECT_EQ(dynamic_cast<const UserMessage&>(m).name, "Evil\n\x1bType");
         }},
        {"derived type is not its base",
         std::make_shared<DerivedReaders>(),
         true,
         {"Received unhandled TransferObject type Test.DerivedReaders"},
         true,
         [](const Message& m) {
             auto& r = dynamic_cast<const UserMessage&>(m);
             EXPECT_EQ(r.name, "Test.DerivedReaders");
             EXPECT_TRUE(r.reserved1.empty() && r.reserved2.empty());
         }},
        {"no object", nullptr, true, {}, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string type = row.object ? row.object->typeName() : std::string();
        std::size_t mark = d_lines.mark();
        std::size_t before = d_callback.count();
        // Direct rows skip the wire: a subclass and a null object are handed to receiveRequest in
        // process.
        if (row.direct)
            d_client->receiveRequest(SocketServices::RemoteRequest{row.object});
        else
            d_sim.injectEvent(*row.object);
        // Every event writes its entry line, its middle lines, then either the sent line or the
        // msg=nullptr line; a null object leaves the type empty, so these lines end in the bare
        // prefix.
        std::vector<std::string> expected{"Client::receiveRequest " + Utils::escapeControls(type)};
        expected.insert(expected.end(), row.middle.begin(), row.middle.end());
        expected.push_back((row.delivers ? sent : none) + Utils::escapeControls(type));
        EXPECT_EQ(d_lines.eventLines(type, mark), expected);
        // The last line is written just before the callback is called.
        auto all = d_callback.waitFor<Message>(before + (row.delivers ? 1 : 0));
        // Exactly one more record for a delivering row and none otherwise; waitFor returns at
        // timeout with what it has.
        ASSERT_EQ(all.size(), before + (row.delivers ? 1 : 0));
        if (row.delivers) row.check(*all.back());
    }
}

// A photo's record takes the SDK object's bytes over instead of copying them: a photo may be
// many MiB, and the object goes with the request anyway.
TEST_F(GantrelClient, aPhotoRecordTakesTheBytesOver) {
    auto photo = std::make_shared<DHS::CardholderPhoto>();
    photo->CardHolderID = "H7";
    // 1 << 20 is 1048576 bytes, one MiB.
    photo->PhotoFile = std::vector<std::uint8_t>(1 << 20);
    for (std::size_t i = 0; i < photo->PhotoFile->size(); ++i)
        (*photo->PhotoFile)[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<std::uint8_t> expected = *photo->PhotoFile;
    // The block's address before delivery; the record's data() being the same block shows the
    // bytes were moved.
    const std::uint8_t* block = photo->PhotoFile->data();
    const std::size_t before = d_callback.count();
    // No login is needed, since the photo path makes no SDK call.
    d_client->receiveRequest(SocketServices::RemoteRequest{photo});
    auto photos = d_callback.waitFor<Photo>(1);
    ASSERT_EQ(d_callback.count(), before + 1);
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0]->cardholder_id, "H7");
    EXPECT_EQ(photos[0]->photo_file, expected);
    EXPECT_EQ(photos[0]->photo_file.data(), block);
}

// An access event asks for the cardholder's photo and for the status of the
// device it names, in whichever table holds it.
TEST_F(GantrelClient, accessEventFollowUps) {
    ASSERT_NO_FATAL_FAILURE(discover());
    struct Case {
        const char* object_id;
        const char* cardholder;
        const char* status_type;  // nullptr: no status request
        bool point_missing_line;
    };
    // M1 is found by the monitor-point lookup, so only its case lacks "point == nullptr"; R3 is
    // disabled and in no table, so it gets no poll.
    const Case cases[] = {
        {"R2", "H1", "DHS_Commands.Command_Status_RDR", true},
        {"C1", "", "DHS_Commands.Command_Status_CP", true},
        {"M1", "H7", "DHS_Commands.Command_Status_MP", false},
        {"R3", "", nullptr, true},  // disabled: in no table
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object_id);
        // Calling commandsSoFar before and after the event makes the count difference exactly this
        // event's polls.
        std::size_t commands = commandsSoFar().size();
        std::size_t photos = d_sim.photoRequests().size();
        std::size_t mark = d_lines.mark();
        DHS_Commands::Message event;
        event.ObjectID = c.object_id;
        event.CardHolderID = c.cardholder;
        d_sim.injectEvent(event);
        auto lines = d_lines.eventLines("DHS_Commands.Message", mark);
        bool has_missing = std::find(lines.begin(), lines.end(), "point == nullptr") != lines.end();
        EXPECT_EQ(has_missing, c.point_missing_line);
        // The monitor-point lookup logs its entry for every access event.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Client::requestMonitorPointStatus"),
                  lines.end());

        auto now = commandsSoFar();
        ASSERT_EQ(now.size(), commands + (c.status_type ? 1 : 0));
        if (c.status_type) {
            EXPECT_EQ(now.back().command->typeName(), c.status_type);
            EXPECT_EQ(now.back().command->ObjectID, c.object_id);
        }
        // Only a non-empty cardholder id leads to a photo request.
        bool wants_photo = std::string(c.cardholder) != "";
        auto photo_requests = d_sim.photoRequests();
        ASSERT_EQ(photo_requests.size(), photos + (wants_photo ? 1 : 0));
        if (wants_photo) {
            EXPECT_EQ(photo_requests.back().cardholder_id, c.cardholder);
        }
    }
    // H1's photo arrives as its own record, after the event's record.
    auto photos = d_callback.waitFor<Photo>(1);
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0]->cardholder_id, "H1");
    // The bytes the simulator holds for H1.
    EXPECT_EQ(photos[0]->photo_file, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    // H7 has no photo at the host: nothing delivered for it.
    EXPECT_EQ(d_callback.all<Photo>().size(), 1u);
}

// Two enabled readers with one id: no reader record, no panel request.
TEST_F(GantrelClient, duplicateReaderIdDropsTheReply) {
    DHS::Readers readers;
    // Two enabled readers share the id R1, so addData rejects the reply and throws.
    readers.Items = {{"R1", 1, "P1", "", true}, {"R1", 2, "P1", "", true}};
    d_sim.setReaders(readers);
    ASSERT_NO_FATAL_FAILURE(login());
    std::size_t mark = d_lines.mark();
    d_client->getDevices();
    auto lines = d_lines.eventLines("DHS.Readers", mark);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Client::receiveRequest DHS.Readers", "Client:readerCollection",
                         "Data::addData(DHS::Readers)",
                         "Client::receiveRequest, exception while parsing event DHS.Readers",
                         "Client::receiveRequest - msg=nullptr DHS.Readers"}));
    // Waits for the marker; the host handles requests in order, so a Panels request would have
    // been recorded by now.
    commandsSoFar();
    for (const auto& request : d_sim.collectionRequests()) EXPECT_NE(request.collection, "Panels");
    EXPECT_TRUE(d_callback.all<ReaderCollection>().empty());
    // The entries before the duplicate stay and can be addressed.
    d_client->readerControl("R1", "lock");
    // The marker was the first command, so the lock is the second.
    ASSERT_TRUE(d_sim.waitForCommands(2, kWait));
    EXPECT_EQ(d_sim.commands()[1].command->ObjectID, "R1");
}

TEST_F(GantrelClient, linkChangesAreDelivered) {
    ASSERT_NO_FATAL_FAILURE(login());
    std::size_t mark = d_lines.mark();
    // Taking the link down and then up gives Failed and then Authenticated records.
    d_sim.setLink(false);
    d_sim.setLink(true);
    // Waits for the session to be back before dropping it, so the drop has a session to end.
    ASSERT_TRUE(d_sim.waitForLiveSessions(1, kWait));
    d_sim.dropSessions();
    auto changes = d_callback.waitFor<ConnectionStatus>(3);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0]->state, ConnectionState::Failed);
    EXPECT_EQ(changes[1]->state, ConnectionState::Authenticated);
    EXPECT_EQ(changes[2]->state, ConnectionState::Failed);
    // "yyyy-MM-dd HH:mm:ss.fff"
    auto isTimeText = [](const std::string& text) {
        // Each d stands for one digit; every other character must match exactly.
        const std::string pattern = "dddd-dd-dd dd:dd:dd.ddd";
        if (text.size() != pattern.size()) return false;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                                  : text[i] != pattern[i])
                return false;
        return true;
    };
    for (const auto& change : changes) EXPECT_TRUE(isTimeText(change->time)) << change->time;
    EXPECT_EQ(d_lines.since(mark), (std::vector<std::string>{"Client::connectionChangedDown",
                                                             "Client::connectionChangedUp",
                                                             "Client::connectionChangedDown"}));
    // On the dropped link a poll or a command is an exception for the caller
    // (the boundary contains it), never a silent success.
    d_client->dispose();
    d_client = std::make_shared<Client>(&d_callback);
    d_settings.local_port = 0;            // the first login wrote its port back
    ASSERT_NO_FATAL_FAILURE(discover());  // a new session fills the tables
    d_sim.dropSessions();
    // The shared callback already holds three statuses; this drop makes four.
    ASSERT_EQ(d_callback.waitFor<ConnectionStatus>(4).size(), 4u);
    // The tables are filled, so the poll reaches SendCommand on the dead link and throws.
    EXPECT_THROW(d_client->getReaderStatus(), Keri::SocketException);
}

// A host that goes silent with its connection open while it owes the client an answer, or in
// the middle of a frame, ends the link as a dropped connection does: state 1 for the callback
// with its line, and the next login finds the host. A host that has answered everything and
// then says nothing keeps its link.
TEST_F(GantrelClient, aHostThatGoesSilentEndsTheLink) {
    using Silence = NS_HOSTSIM::Simulator::Silence;
    constexpr auto kLimit = std::chrono::milliseconds(500);
    struct Case {
        const char* name;
        Silence silence;
        std::function<void()> ask;  // what the host then owes or sends
    };
    const Case cases[] = {
        {"answers no status poll", Silence::Requests, [&] { d_client->getMonitorPointStatus(); }},
        {"answers no collection", Silence::Requests, [&] { d_client->getDevices(); }},
        {"stalls in an event's frame", Silence::MidFrame,
         [&] {
             DHS_Commands::Message event;
             event.ObjectID = "R3";
             d_sim.injectEvent(event);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new client, so the shortened silence limit applies to its login.
        d_client->dispose();
        d_client = std::make_shared<Client>(&d_callback);
        d_client->setHostSilenceLimit(kLimit);
        d_settings.local_port = 0;
        ASSERT_NO_FATAL_FAILURE(discover());
        // Everything asked has been answered: the quiet host keeps its link.
        const std::size_t reports = d_callback.all<ConnectionStatus>().size();
        // Three limits of quiet, 1500 ms, with nothing owed must not end the link.
        std::this_thread::sleep_for(3 * kLimit);
        EXPECT_EQ(d_callback.all<ConnectionStatus>().size(), reports);

        d_sim.setSilence(c.silence);
        std::size_t mark = d_lines.mark();
        c.ask();
        auto changes = d_callback.waitFor<ConnectionStatus>(reports + 1);
        ASSERT_EQ(changes.size(), reports + 1);
        EXPECT_EQ(changes.back()->state, ConnectionState::Failed);
        EXPECT_TRUE(d_lines.waitFor("Client::connectionChangedDown", mark));
        // The host must also see the session end.
        ASSERT_TRUE(d_sim.waitForLiveSessions(0, kWait));

        // Logging in again reaches the host, which answers again.
        d_sim.setSilence(Silence::Speaking);
        const std::size_t logins = d_sim.logins().size();
        d_client->dispose();
        d_client = std::make_shared<Client>(&d_callback);
        d_settings.local_port = 0;
        ASSERT_NO_FATAL_FAILURE(discover());
        EXPECT_EQ(d_sim.logins().size(), logins + 1);
    }
}

// After disposal nothing is sent or delivered; only the entry lines of the
// table-wide polls and of events remain.
TEST_F(GantrelClient, afterDisposalNothingIsSentOrDelivered) {
    ASSERT_NO_FATAL_FAILURE(discover());
    std::size_t delivered = d_callback.count();
    std::size_t mark = d_lines.mark();
    d_client->dispose();
    // Disposal writes only its one line.
    EXPECT_EQ(d_lines.since(mark), std::vector<std::string>{"Client::~Client"});

    mark = d_lines.mark();
    // These commands, "bogus" included, write nothing: the stop check comes before the lookup and
    // the refusal.
    d_client->readerControl("R1", "lock");
    d_client->controlPointControl("C1", "set");
    d_client->controlPointControl("C1", "bogus");
    d_client->getReaderStatus();
    d_client->getControlPointStatus();
    d_client->getMonitorPointStatus();
    // The by-id poll also returns before its lookup, so no "point == nullptr" line appears.
    d_client->requestMonitorPointStatus("M1");
    DHS_Commands::StatusMessage_Reader status;
    d_client->receiveRequest(SocketServices::RemoteRequest{
        std::make_shared<DHS_Commands::StatusMessage_Reader>(status)});
    d_client->connectionChanged(false);
    // Only lines written before a stop check remain: two table-wide entry lines, the request's
    // entry line and the link line.
    EXPECT_EQ(d_lines.sinceOnThisThread(mark),
              (std::vector<std::string>{"Client::requestReaderStatus",
                                        "Client::requestAllMonitorPointStatus",
                                        "Client::receiveRequest DHS_Commands.StatusMessage_Reader",
                                        "Client::connectionChangedDown"}));
    EXPECT_EQ(d_callback.count(), delivered);
    // Reset so the fixture's destructor does not dispose a second time.
    d_client.reset();
}

// A callback that throws is contained on the SDK's thread; the lock is
// released and later events are delivered.
TEST_F(GantrelClient, throwingCallbackIsContained) {
    ASSERT_NO_FATAL_FAILURE(login());
    std::atomic<int> calls{0};
    d_callback.hook = [&](const Message&) {
        // Only the first delivery throws; its message holds a newline, which the log line escapes.
        if (calls++ == 0) throw std::runtime_error("callback\nfault");
    };
    std::size_t mark = d_lines.mark();
    DHS_Commands::StatusMessage_ControlPoint status;
    status.ControlPointID = "C1";
    d_sim.injectEvent(status);
    d_sim.injectEvent(status);
    ASSERT_EQ(d_callback.waitFor<ControlPointStatus>(1).size(), 1u);
    auto lines = d_lines.since(mark);
    // containHandlerException's line for the receive handler, with the newline escaped.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Client::receiveRequest - exception: callback\\nfault"),
              lines.end());
    d_client->dispose();  // would hang if the lock had stayed taken
    d_client.reset();
}

// Disposal waits for a delivery that is under way; none starts after it.
TEST_F(GantrelClient, disposalWaitsForDelivery) {
    ASSERT_NO_FATAL_FAILURE(login());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> disposed{false};
    std::atomic<bool> disposed_while_delivering{false};
    std::atomic<int> calls{0};
    // The first delivery signals its entry, then blocks until released while holding the client
    // lock.
    d_callback.hook = [&](const Message&) {
        if (calls++ == 0) {
            entered.set_value();
            released.wait();
            disposed_while_delivering = disposed.load();
        }
    };
    // Dropping the link makes connectionChanged deliver, on the SDK's thread, the call that
    // blocks.
    d_sim.setLink(false);
    ASSERT_EQ(entered.get_future().wait_for(kWait), std::future_status::ready);
    std::size_t mark = d_lines.mark();
    // Disposal runs on another thread because it has to block on the client lock.
    auto disposer = std::async(std::launch::async, [&] {
        d_client->dispose();
        disposed = true;
    });
    // Its line shows dispose has started before the delivery is released.
    ASSERT_TRUE(d_lines.waitFor("Client::~Client", mark));
    release.set_value();
    ASSERT_EQ(disposer.wait_for(kWait), std::future_status::ready);
    // The hook saw disposal unfinished, so dispose waited for the delivery.
    EXPECT_FALSE(disposed_while_delivering);
    d_sim.setLink(true);  // after disposal: no callback
    d_sim.stop();
    // All SDK threads have ended, so the call count is final.
    ASSERT_TRUE(Keri::waitForThreads(kWait));
    EXPECT_EQ(calls.load(), 1);
    d_client.reset();
}

}  // namespace
