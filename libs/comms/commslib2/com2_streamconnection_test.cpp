/*
 * Unit tests of the StreamConnection base class, run through FakeStream. FakeStream's transport
 * part only records what the base passes down (send sizes, each loan's size and effective minimum,
 * the lent buffer) and exposes the protected changeState, deliver, reportSent and
 * addBytesReceived, so each test plays the transport itself. RecordingOwner shows which owner
 * callbacks arrived, and AssertCapture collects failed-check reports so a test can count or search
 * them. Most tests call the base directly; the deferred-deletion test alone runs a real StdKernel
 * with timers, because DeleteLater acts only once the callback has returned to the loop.
 */
#include "com2_streamconnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com2_testowner.h"
#include "core_assert.h"
#include "core_testlog.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"

namespace {

using NS_COM2::StreamConnection;
using NS_COM2::testing::RecordingOwner;
using Kind = RecordingOwner::Kind;
using State = StreamConnection::State;
using ::testing::HasSubstr;

// Builds the logger hub during static initialisation, before any test or log type lookup runs; the
// flag itself is not read in this file.
const bool s_hubBuilt = (NS_CORE::MasterLogger::instance(), true);

// Data of n copies of fill; the tests look only at sizes and pending counts, never at the bytes
// sent.
GConstBuf bytes(std::int32_t n, char fill = 'x') {
    std::string text(static_cast<std::size_t>(n), fill);
    return GConstBuf(text.data(), n);
}

// A stream whose subclass part only records what the base hands it; the test plays the
// transport through the protected operations.
class FakeStream : public StreamConnection {
public:
    // Up by default, so the fixture's stream takes sends, loans and deliveries without first
    // changing state.
    explicit FakeStream(Owner* owner, State initial = State::Up)
        : StreamConnection(owner, initial) {}
    // Lets a test see that the destructor ran, including when an owner deletes the stream inside a
    // callback.
    ~FakeStream() override {
        if (d_on_destroy) d_on_destroy();
    }

    using StreamConnection::addBytesReceived;
    using StreamConnection::changeState;
    using StreamConnection::deliver;
    using StreamConnection::reportSent;

    const char* typeName() const override { return "fake"; }
    bool checkConsistency() override { return true; }
    std::string toString() const override { return "fake-stream"; }

    // One entry per handleSend call, in order, holding the size the base passed down.
    std::vector<std::int32_t> d_sent_sizes;
    std::vector<std::pair<std::int32_t, std::int32_t>> d_waits;  // buffer size, minimum
    // The most recent lent buffer, kept so a test can fill it and hand it back through deliver as
    // a transport would.
    GUniqueBuf d_lent;
    std::function<void()> d_on_destroy;

protected:
    void doDetach() override {}
    void doAttach() override {}
    void handleSend(GConstBuf buffer) override { d_sent_sizes.push_back(buffer.size()); }
    // Records the minimum after the base has normalised it, which is what the loan table below
    // compares against.
    void handleWaitFor(GUniqueBuf buffer, std::int32_t minimum) override {
        d_waits.emplace_back(buffer.size(), minimum);
        d_lent = std::move(buffer);
    }
    // Only "fake/colour" has a value; any other name gives the empty string, which property()
    // passes through for unknown names.
    std::string propertyValue(const std::string& name) override {
        return name == "fake/colour" ? "blue" : "";
    }
    void propertyNames(std::set<std::string>& names) override { names.insert("fake/colour"); }
    void handlePause() override {}
    void handleUnpause() override {}
};

// A buffer of n 'r' bytes; for n of 0 the memset is skipped and the buffer is empty.
GUniqueBuf filled(std::int32_t n) {
    GUniqueBuf b(n);
    if (n > 0) std::memset(b.data(), 'r', static_cast<std::size_t>(n));
    return b;
}

// Members are built in declaration order, so d_owner exists before d_stream takes its address, and
// d_checks is in place to collect any report the stream makes.
class StreamTest : public ::testing::Test {
protected:
    // Matches against a report's message or its kind, so a test can look for a fragment such as
    // "11,10" in either.
    bool hasReport(const std::string& part) const {
        for (const auto& r : d_checks.reports())
            if (r.message.find(part) != std::string::npos || r.kind.find(part) != std::string::npos)
                return true;
        return false;
    }
    NS_CORE::AssertCapture d_checks;
    RecordingOwner d_owner;
    FakeStream d_stream{&d_owner};
};

// ---- lending receive buffers --------------------------------------------------------------

TEST_F(StreamTest, LentBufferIsAnsweredOnlyWithinItsMinimumAndSize) {
    // One loan: its size, the minimum asked for, the minimum the subclass should see, how much the
    // transport delivers, and whether the owner gets it.
    struct Case {
        std::int32_t size;
        std::int32_t minimum;
        std::int32_t effective;  // the minimum the subclass is handed
        std::int32_t delivered;
        bool accepted;
    };
    // A delivery is accepted only within [effective minimum, size]. For example {8, -3}: a
    // negative minimum also becomes the whole size, 8, so delivering 8 is accepted; {65536, 0}
    // needs all 65536, so 65535 is refused; {8, 4} refuses 9 because it is more than was lent.
    const Case cases[] = {
        {65536, 1, 1, 1, true},
        {65536, 1, 1, 65536, true},
        {65536, 1, 1, 0, false},
        {65536, 0, 65536, 65535, false},  // 0 means the whole buffer
        {65536, 0, 65536, 65536, true},
        {65536, 70000, 65536, 65535, false},  // above the size means the whole buffer
        {65536, 70000, 65536, 65536, true},
        {8, 4, 4, 9, false},  // more than was lent
        {8, -3, 8, 8, true},
    };
    // Each case gets its own owner, stream and capture, so the counts of received callbacks and
    // reports start from zero.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.size << "," << c.minimum << " -> " << c.delivered);
        RecordingOwner owner;
        FakeStream stream(&owner);
        NS_CORE::AssertCapture checks;
        ASSERT_TRUE(stream.waitFor(c.size, c.minimum));
        ASSERT_EQ(stream.d_waits.size(), 1u);
        EXPECT_EQ(stream.d_waits[0], std::make_pair(c.size, c.effective));
        EXPECT_EQ(stream.waitSize(), c.size);
        stream.deliver(filled(c.delivered));
        EXPECT_EQ(owner.count(Kind::Received), c.accepted ? 1 : 0);
        EXPECT_EQ(checks.count(), c.accepted ? 0u : 1u);
        // A refused delivery leaves the loan in force; an accepted one ends it.
        EXPECT_EQ(stream.waitSize(), c.accepted ? 0 : c.size);
        if (c.accepted) {
            EXPECT_EQ(owner.last(Kind::Received)->bytes.size(),
                      static_cast<std::size_t>(c.delivered));
        }
    }
}

// A second waitFor while the first loan is outstanding is refused and leaves the first loan's
// size, minimum and subclass record unchanged.
TEST_F(StreamTest, SecondLoanIsRefusedAndTheFirstStaysInForce) {
    ASSERT_TRUE(d_stream.waitFor(100, 10));
    EXPECT_FALSE(d_stream.waitFor(50, 1));
    EXPECT_EQ(d_checks.count(), 1u);
    EXPECT_EQ(d_stream.d_waits.size(), 1u);
    EXPECT_EQ(d_stream.waitSize(), 100);
    EXPECT_EQ(d_stream.waitMinimum(), 10);
    d_stream.deliver(filled(10));
    EXPECT_EQ(d_owner.count(Kind::Received), 1);
    // Once answered a new loan is taken, even from inside the received callback.
    d_owner.d_on_received = [](StreamConnection* s) { EXPECT_TRUE(s->waitFor(4, 0)); };
    ASSERT_TRUE(d_stream.waitFor(20, 0));
    d_stream.deliver(filled(20));
    EXPECT_EQ(d_stream.waitSize(), 4);
    // Still one report: the loan taken inside the callback was not misuse.
    EXPECT_EQ(d_checks.count(), 1u);
}

TEST_F(StreamTest, DeliveryWithoutLoanOrWhileNotUpIsRefused) {
    // With nothing lent, any delivery is refused, an empty buffer as well as a filled one.
    d_stream.deliver(GUniqueBuf());  // nothing lent: not even an empty buffer answers
    d_stream.deliver(filled(3));
    EXPECT_EQ(d_checks.count(), 2u);

    RecordingOwner owner;
    // The fixture's capture also counts this second stream's report, which brings the total to 3.
    FakeStream connecting(&owner, State::Connecting);
    ASSERT_TRUE(connecting.waitFor(10, 1));  // a connecting stream takes loans
    connecting.deliver(filled(5));           // but answers them only once up
    EXPECT_EQ(d_checks.count(), 3u);
    EXPECT_EQ(owner.count(Kind::Received), 0);
    EXPECT_EQ(d_owner.count(Kind::Received), 0);
}

// Three refusals: a zero-size loan, an empty lent buffer and an empty send. None reaches the
// subclass or changes the pending count.
TEST_F(StreamTest, MisuseIsReportedAndHasNoEffect) {
    EXPECT_FALSE(d_stream.waitFor(0, 1));
    EXPECT_FALSE(d_stream.waitFor(GUniqueBuf(), 1));
    EXPECT_FALSE(d_stream.send(GConstBuf()));
    EXPECT_EQ(d_checks.count(), 3u);
    EXPECT_TRUE(d_stream.d_waits.empty());
    EXPECT_TRUE(d_stream.d_sent_sizes.empty());
    EXPECT_EQ(d_stream.pending(), 0);

    // Clearing after going down leaves only the three refusals below: send, waitFor and
    // reportSent(0), all on a down stream.
    d_stream.changeState(State::Down, 900, "gone");
    d_checks.clear();
    EXPECT_FALSE(d_stream.send(bytes(10)));
    EXPECT_FALSE(d_stream.waitFor(10, 1));
    d_stream.reportSent(0);
    EXPECT_EQ(d_checks.count(), 3u);
    EXPECT_TRUE(d_stream.d_sent_sizes.empty());
    EXPECT_TRUE(d_stream.d_waits.empty());
    EXPECT_EQ(d_stream.pending(), 0);
    EXPECT_EQ(d_owner.d_events.size(), 1u);  // only the down callback
}

// ---- send accounting ------------------------------------------------------------------------

TEST_F(StreamTest, SentCallbackFiresWhenEverythingHandedOverHasLeft) {
    // Trace with threshold 0: 10 + 5 give 15 pending; reporting 10 leaves 5, still above 0, so no
    // callback; reporting 5 reaches 0 and fires once. bytesSent counts only reported bytes, and
    // going down keeps it.
    ASSERT_TRUE(d_stream.send(bytes(10)));
    ASSERT_TRUE(d_stream.send(bytes(5)));
    EXPECT_THAT(d_stream.d_sent_sizes, ::testing::ElementsAre(10, 5));
    EXPECT_EQ(d_stream.pending(), 15);
    d_stream.reportSent(10);
    EXPECT_EQ(d_owner.count(Kind::Sent), 0);
    EXPECT_EQ(d_stream.pending(), 5);
    d_stream.reportSent(5);
    EXPECT_EQ(d_owner.count(Kind::Sent), 1);
    EXPECT_EQ(d_stream.pending(), 0);
    EXPECT_EQ(d_stream.bytesSent(), 15u);
    d_stream.changeState(State::Down, 900, "gone");
    EXPECT_EQ(d_stream.bytesSent(), 15u);
    EXPECT_EQ(d_checks.count(), 0u);
}

// Reporting 11 with 10 pending is refused, and the report carries both numbers as "11,10"; a
// negative count is refused too. Neither changes pending or bytesSent.
TEST_F(StreamTest, ReportingMoreThanIsPendingIsRefused) {
    ASSERT_TRUE(d_stream.send(bytes(10)));
    d_stream.reportSent(11);
    d_stream.reportSent(-1);
    EXPECT_EQ(d_checks.count(), 2u);
    EXPECT_TRUE(hasReport("11,10"));
    EXPECT_EQ(d_stream.pending(), 10);
    EXPECT_EQ(d_stream.bytesSent(), 0u);
    EXPECT_EQ(d_owner.count(Kind::Sent), 0);
}

// Each case sends 30 bytes and then reports in pieces.
TEST_F(StreamTest, ThresholdDecidesWhenTheSentCallbackFires) {
    struct Case {
        std::int32_t threshold;
        std::vector<std::int32_t> reports;  // after sending 30 bytes
        int callbacks;
    };
    // Trace for threshold 15: 30→20 is still above; 20→10 crosses and fires; 10→0 was already at
    // or below, so no second callback. For 25 with {1, 29}: 29 is above, then 0 fires. For 30,
    // pending never goes above the threshold, so nothing fires.
    const Case cases[] = {
        {0, {10, 10, 10}, 1},  {15, {10, 10, 10}, 1},  // 30 -> 20 -> 10 crosses once
        {20, {10, 10, 10}, 1},                         // reaching the threshold counts
        {25, {1, 29}, 1},      {30, {10, 10, 10}, 0},  // never above it
        {-1, {10, 10, 10}, 0},                         // negative: never
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        RecordingOwner owner;
        FakeStream stream(&owner);
        stream.setSendThreshold(c.threshold);
        ASSERT_TRUE(stream.send(bytes(30)));
        for (std::int32_t n : c.reports) stream.reportSent(n);
        EXPECT_EQ(owner.count(Kind::Sent), c.callbacks);
        EXPECT_EQ(stream.pending(), 0);
    }
    // Each fall below the threshold fires again after the queue grew above it.
    RecordingOwner owner;
    FakeStream stream(&owner);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(stream.send(bytes(4)));
        stream.reportSent(4);
    }
    EXPECT_EQ(owner.count(Kind::Sent), 3);
    EXPECT_EQ(d_checks.count(), 0u);
}

// ---- state changes ---------------------------------------------------------------------------

TEST_F(StreamTest, StateChangesCallTheOwnerOncePerRealChange) {
    // A connecting stream already accepts sends and loans; both are dropped when it later goes
    // down.
    RecordingOwner owner;
    FakeStream stream(&owner, State::Connecting);
    ASSERT_TRUE(stream.send(bytes(7)));  // a connecting stream takes data
    ASSERT_TRUE(stream.waitFor(16, 1));
    stream.changeState(State::Up, 200, "");
    EXPECT_TRUE(stream.isUp());
    // Three refusals: Up again, a return to Connecting, and an enum value outside the three
    // states; the owner still sees only one up callback.
    stream.changeState(State::Up, 200, "");          // already up: refused
    stream.changeState(State::Connecting, 200, "");  // never back
    stream.changeState(static_cast<State>(7), 200, "");
    EXPECT_EQ(d_checks.count(), 3u);
    EXPECT_EQ(owner.count(Kind::Up), 1);

    // The first Down wins. The second is refused as the fourth report, and the owner's single down
    // callback carries 902 and "bad record".
    stream.changeState(State::Down, 902, "bad record");
    stream.changeState(State::Down, 900, "again");
    EXPECT_EQ(d_checks.count(), 4u);
    ASSERT_EQ(owner.count(Kind::Down), 1);
    const auto* down = owner.last(Kind::Down);
    EXPECT_EQ(down->status, 902);
    EXPECT_EQ(down->reason, "bad record");
    EXPECT_EQ(down->stream, &stream);
    // Going down drops what was pending and the loan.
    EXPECT_TRUE(stream.isDown());
    EXPECT_EQ(stream.pending(), 0);
    EXPECT_EQ(stream.waitSize(), 0);
    EXPECT_EQ(stream.waitMinimum(), 0);
}

// With COM2_STRM switched on, each changeState is logged with the stream's name in the
// parentheses, empty here; the Down line adds a status text followed by the reason in parentheses.
TEST_F(StreamTest, StateChangesAreLoggedWithTheStreamsName) {
    NS_CORE::testing::LogRecorder recorder;
    NS_COM2::testing::LogTypeOn on(NS_COM2::s_log_com2_strm);
    RecordingOwner owner;
    FakeStream stream(&owner, State::Connecting);
    stream.changeState(State::Up, 200, "");
    stream.changeState(State::Down, 900, "disconnected");
    ASSERT_TRUE(stream.name().empty());
    EXPECT_EQ(recorder.matching(NS_COM2::s_log_com2_strm, "changeState"),
              (std::vector<std::string>{
                  "COM2::StreamConnection()::changeState(Up)",
                  "COM2::StreamConnection()::changeState(Down) - Link down (disconnected)"}));
}

// The library's log types are numbered after LOG_NORM, can be found by their names, and start
// disabled.
TEST(StreamLogTypeTest, LibraryTypesAreRegisteredByName) {
    auto& hub = NS_CORE::MasterLogger::instance();
    EXPECT_GT(NS_COM2::s_log_com2_strm, NS_CORE::LOG_NORM);
    EXPECT_EQ(hub.findLogType("COM2_STRM"), NS_COM2::s_log_com2_strm);
    EXPECT_EQ(hub.findLogType("COM2_MSNGR"), NS_COM2::s_log_com2_msngr);
    EXPECT_FALSE(hub.isEnabledBit(NS_COM2::s_log_com2_strm));  // off until a kernel word
}

// ---- owner guard -----------------------------------------------------------------------------

TEST_F(StreamTest, OwnerCallbacksGoThroughTheGuard) {
    // An owner that makes the stream call it again from inside a callback: the inner call is
    // dropped and reported, the outer one completes.
    d_owner.d_on_received = [](StreamConnection* s) {
        // This calls the owner again from inside its own callback: the guard drops that down
        // callback and reports it, but the state still changes to Down.
        static_cast<FakeStream*>(s)->changeState(State::Down, 900, "inner");
    };
    ASSERT_TRUE(d_stream.waitFor(4, 0));
    d_stream.deliver(filled(4));
    EXPECT_TRUE(hasReport("loop in callback"));
    EXPECT_EQ(d_owner.count(Kind::Down), 0);
    EXPECT_TRUE(d_stream.isDown());

    // A stream that never had an owner drops its calls with a report.
    d_checks.clear();
    // A stream built with a null owner accepts the send; the sent callback that reportSent
    // triggers is dropped with a "hasBeenSet()" report.
    FakeStream orphan(nullptr);
    ASSERT_TRUE(orphan.send(bytes(2)));
    orphan.reportSent(2);
    EXPECT_TRUE(hasReport("hasBeenSet()"));

    // One whose owner was let go drops them quietly; null is not an owner.
    d_checks.clear();
    RecordingOwner owner;
    FakeStream released(&owner);
    // After clearOwner the stream calls nobody and reports nothing; setOwner(nullptr) is refused
    // with a report, and a real owner can be set again afterwards.
    released.clearOwner();
    released.changeState(State::Down, 900, "x");
    EXPECT_EQ(d_checks.count(), 0u);
    EXPECT_TRUE(owner.d_events.empty());
    released.setOwner(nullptr);
    EXPECT_TRUE(hasReport("setting owner to null"));
    released.setOwner(&owner);
    EXPECT_EQ(released.owner(), &owner);
}

// The owner must hand the stream to deferred deletion; one that deletes it inside a callback
// is reported, and the stream does not touch itself afterwards (the address sanitizer build
// would catch it).
TEST(StreamDeletionTest, OwnerDeletingTheStreamInsideACallbackIsReportedAndSurvived) {
    // Repeated for each of the four callbacks: the owner deletes the stream inside it, the
    // destructor runs, and the report's message must be exactly "deleted in callback".
    const Kind kinds[] = {Kind::Up, Kind::Down, Kind::Sent, Kind::Received};
    for (Kind kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        NS_CORE::AssertCapture checks;
        RecordingOwner owner;
        // Starts as Connecting so the Up case is a real change; the other cases first go up to
        // reach their callback.
        auto* stream = new FakeStream(&owner, State::Connecting);
        bool destroyed = false;
        stream->d_on_destroy = [&] { destroyed = true; };
        auto kill = [](StreamConnection* s) { delete s; };
        switch (kind) {
            case Kind::Up:
                owner.d_on_up = kill;
                stream->changeState(State::Up, 200, "");
                break;
            case Kind::Down:
                owner.d_on_down = kill;
                stream->changeState(State::Down, 900, "bye");
                break;
            case Kind::Sent:
                owner.d_on_sent = kill;
                stream->changeState(State::Up, 200, "");
                ASSERT_TRUE(stream->send(bytes(3)));
                stream->reportSent(3);
                break;
            case Kind::Received:
                owner.d_on_received = kill;
                stream->changeState(State::Up, 200, "");
                ASSERT_TRUE(stream->waitFor(3, 0));
                stream->deliver(filled(3));
                break;
        }
        EXPECT_TRUE(destroyed);
        bool reported = false;
        for (const auto& r : checks.reports()) reported |= r.message == "deleted in callback";
        EXPECT_TRUE(reported);
    }
}

// A real kernel loop runs this test. The first timer makes the stream go down, the owner hands it
// to DeleteLater inside the callback, and the destructor stops the loop. The second timer stops
// the loop only if the destruction never happens.
TEST(StreamDeletionTest, OwnerHandingTheStreamToDeferredDeletionIsClean) {
    NS_CORE::AssertCapture checks;
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setInstallSignals(false);
    NS_KERN::DeleteLater later;
    RecordingOwner owner;
    auto* stream = new FakeStream(&owner);
    bool destroyed = false;
    bool destroyedInsideCallback = false;
    stream->d_on_destroy = [&] {
        destroyed = true;
        kernel.setStillRunning(false);
    };
    owner.d_on_down = [&](StreamConnection* s) {
        // The owner is released before handing the stream over, so the stream calls nobody between
        // the callback and its deletion.
        s->clearOwner();
        later.add(s);
        // Records whether destruction had already happened while still inside the callback; the
        // test expects false.
        destroyedInsideCallback = destroyed;
    };
    NS_KERN::SingleShotTimer trigger("streamtest:1");
    trigger.d_callback = [&] { stream->changeState(State::Down, 900, "disconnected"); };
    trigger.start(0);
    NS_KERN::SingleShotTimer failsafe("streamtest:2");
    failsafe.d_callback = [&] { kernel.setStillRunning(false); };
    failsafe.start(5000);
    kernel.run();
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(destroyedInsideCallback);
    EXPECT_EQ(owner.count(Kind::Down), 1);
    EXPECT_EQ(checks.count(), 0u);
}

// ---- properties and totals -------------------------------------------------------------------

TEST_F(StreamTest, PropertiesAddTheStreamType) {
    // The names are the subclass's names plus "stream/type", and the value of "stream/type" is
    // typeName().
    std::set<std::string> names;
    d_stream.properties(names);
    EXPECT_EQ(names, (std::set<std::string>{"fake/colour", "stream/type"}));
    EXPECT_EQ(d_stream.property("stream/type"), "fake");
    EXPECT_EQ(d_stream.property("fake/colour"), "blue");
    EXPECT_EQ(d_stream.property("other"), "");
}

// Received: 40 + 2 = 42 through addBytesReceived. Sent: 4 of the 9 queued were reported. Going
// down clears the remaining 5 pending but keeps both totals.
TEST_F(StreamTest, TotalsSurviveGoingDown) {
    d_stream.addBytesReceived(40);
    d_stream.addBytesReceived(2);
    ASSERT_TRUE(d_stream.send(bytes(9)));
    d_stream.reportSent(4);
    d_stream.changeState(State::Down, 900, "");
    EXPECT_EQ(d_stream.bytesReceived(), 42u);
    EXPECT_EQ(d_stream.bytesSent(), 4u);
    EXPECT_EQ(d_stream.pending(), 0);
}

// ---- the example of the header's opening comment -----------------------------------------

// Reads frames of a 4-byte length and a body: lends the stream a 4-byte buffer, then one of
// the announced size; each loan comes back full through handleStreamReceived.
class FrameReader : public NS_COM2::StreamConnection::Owner {
public:
    // A minimum of 0 makes the stream answer only when all 4 length bytes are in.
    void start(NS_COM2::StreamConnection* stream) { stream->waitFor(4, 0); }  // 0: all of it
    void handleStreamReceived(NS_COM2::StreamConnection* stream, GUniqueBuf buffer) override {
        if (d_in_body) {
            frames.emplace_back(buffer.chars(), static_cast<std::size_t>(buffer.size()));
            d_in_body = false;
            stream->waitFor(4, 0);
            return;
        }
        // The length is copied from the 4 bytes as they lie in host byte order.
        std::uint32_t length = 0;
        std::memcpy(&length, buffer.data(), 4);
        d_in_body = length > 0;
        // A zero length lends another 4-byte header rather than an empty body, since waitFor
        // refuses size 0.
        stream->waitFor(d_in_body ? static_cast<std::int32_t>(length) : 4, 0);
    }
    void handleStreamUp(NS_COM2::StreamConnection*) override {}
    void handleStreamDown(NS_COM2::StreamConnection*, std::int32_t, const std::string&) override {}
    void handleStreamSent(NS_COM2::StreamConnection*) override {}
    std::vector<std::string> frames;

private:
    bool d_in_body = false;
};

// Trace: start lends 4; the 4 length bytes are delivered, the reader reads 5 and lends 5; "hello"
// is delivered, becomes a frame, and a new 4-byte loan follows.
TEST(StreamExampleTest, HeaderExample) {
    NS_CORE::AssertCapture checks;
    FrameReader reader;
    FakeStream stream(&reader);
    reader.start(&stream);
    // The transport fills each lent buffer: a length of 5, then the body.
    for (const std::string& piece : {std::string("\x05\0\0\0", 4), std::string("hello")}) {
        // Before each piece, the outstanding loan must be exactly the piece's size, which shows
        // the reader lent the size it expected.
        ASSERT_EQ(stream.waitSize(), static_cast<std::int32_t>(piece.size()));
        GUniqueBuf lent = std::move(stream.d_lent);
        std::memcpy(lent.data(), piece.data(), piece.size());
        stream.deliver(std::move(lent));
    }
    EXPECT_EQ(reader.frames, std::vector<std::string>{"hello"});
    EXPECT_EQ(stream.waitSize(), 4);  // the next length
    EXPECT_EQ(checks.count(), 0u);
}

}  // namespace
