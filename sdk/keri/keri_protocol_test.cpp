/*
 * Tests the framing and object encoding of the SDK-host protocol. Objects are written with
 * writeFrame over a connected pair of sockets, read back with readFrame and rebuilt with
 * decodeObject, and the re-encoding is compared with the original. Replacement global operator new
 * and delete count, per thread, the largest block and the peak of live bytes while a
 * WatchAllocations is alive, so the memory tests measure only what the reading thread allocates.
 * Malformed frames and fields are checked against the exception each must raise, and frames with
 * large byte strings are compared with what nlohmann's own strict CBOR parse yields.
 */
#include "keri_protocol.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <thread>

// The largest single allocation the calling thread made while watching: tells whether a
// reader sized a buffer from an announced length or from the bytes that arrived.
// Also the most bytes it held at once: blocks it allocated less those it freed meanwhile.
namespace {
// Thread-local so a writer thread's allocations never enter the figures of the thread that reads;
// the counters keep their last values after watching stops.
thread_local bool t_watchAllocations = false;
thread_local std::size_t t_largestAllocation = 0;
// Signed because a block allocated before watching began and freed during it subtracts bytes that
// were never added, which can take the count below zero.
thread_local std::int64_t t_liveBytes = 0;
thread_local std::int64_t t_peakLiveBytes = 0;
}  // namespace

void* operator new(std::size_t size) {
    // Recorded from the requested size before malloc is called, so even a request that then fails
    // counts as the largest.
    if (t_watchAllocations && size > t_largestAllocation) t_largestAllocation = size;
    // operator new must return a distinct pointer even for size 0, while malloc(0) may return null
    // and would then raise a false bad_alloc; asking for 1 byte avoids that.
    if (void* p = std::malloc(size ? size : 1)) {
        if (t_watchAllocations) {
            // Counted with malloc_usable_size rather than size because the unsized operator delete
            // is not told the size; both sides use the same figure, so a block adds and subtracts
            // the same amount.
            t_liveBytes += static_cast<std::int64_t>(::malloc_usable_size(p));
            t_peakLiveBytes = std::max(t_peakLiveBytes, t_liveBytes);
        }
        return p;
    }
    throw std::bad_alloc();
}
// Not inlined: the compiler would otherwise pair the free() it sees with the operator new of
// the caller and warn of a mismatch that is not there.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (t_watchAllocations && p) t_liveBytes -= static_cast<std::int64_t>(::malloc_usable_size(p));
    std::free(p);
}
// The sized form forwards to the unsized one, so both kinds of delete expression lower the live
// count alike.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

// A cardholder photo of `size` bytes in a pattern that a misplaced byte shows.
DHS::CardholderPhoto photoOf(std::size_t size, unsigned step) {
    // Byte i holds i * step truncated to a byte: with step 31, byte 9 holds 279 mod 256 = 23. An
    // odd step makes each run of 256 bytes take every value once, so a shifted or dropped byte
    // breaks the match.
    DHS::CardholderPhoto photo;
    photo.CardHolderID = "H1";
    photo.PhotoFile = std::vector<std::uint8_t>(size);
    for (std::size_t i = 0; i < size; ++i)
        (*photo.PhotoFile)[i] = static_cast<std::uint8_t>(i * step);
    return photo;
}

// Resets the counters and starts watching on construction and stops on destruction. Only one
// should be alive per thread at a time, since a second one resets the first one's figures and its
// destructor stops both.
struct WatchAllocations {
    WatchAllocations() {
        t_largestAllocation = 0;
        t_liveBytes = 0;
        t_peakLiveBytes = 0;
        t_watchAllocations = true;
    }
    ~WatchAllocations() { t_watchAllocations = false; }
    std::size_t largest() const { return t_largestAllocation; }
    std::int64_t peakLive() const { return t_peakLiveBytes; }
};

// Both ends of one TCP connection over 127.0.0.1.
struct LoopbackPair {
    LoopbackPair() {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Keri::Socket listening(listener);
        // The zeroed address leaves the port at 0, so bind picks a free port, which localPort then
        // reports to the connecting side.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener, 1) != 0)
            throw std::runtime_error("listen on 127.0.0.1");
        // Connecting before accept4 works because the backlog of 1 holds the one pending
        // connection until it is accepted.
        a = Keri::Socket::connectTo("127.0.0.1", listening.localPort(), 0,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(10));
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("accept");
        b = std::make_unique<Keri::Socket>(fd);
    }
    std::unique_ptr<Keri::Socket> a;  // writes
    std::unique_ptr<Keri::Socket> b;  // reads
};

using nlohmann::json;

// A connected pair of local stream sockets, needing no port; the tests write on a and read on b.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        a = std::make_unique<Keri::Socket>(fds[0]);
        b = std::make_unique<Keri::Socket>(fds[1]);
    }
    std::unique_ptr<Keri::Socket> a;
    std::unique_ptr<Keri::Socket> b;
};

// Writes and reads on the calling thread, which only works while the whole frame fits in the
// socket's buffers; the sample objects are small. Uses the decodeObject overload for a map that
// stays, since at() yields an lvalue.
std::shared_ptr<Keri::Object> roundTrip(const Keri::Object& object) {
    SocketPair pair;
    Keri::Protocol::writeFrame(
        *pair.a, {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(object)}});
    std::optional<json> frame = Keri::Protocol::readFrame(*pair.b);
    EXPECT_TRUE(frame.has_value());
    return Keri::Protocol::decodeObject(frame->at("object"));
}

// Covers each modelled type with edge values: null texts beside empty ones, status values at
// -32768 and 32767 (badFieldsAreRefused probes one past each end), negative numbers, an empty
// Gateways item, and photos with bytes, with no bytes and with no value.
std::vector<std::shared_ptr<Keri::Object>> sampleObjects() {
    std::vector<std::shared_ptr<Keri::Object>> out;
    auto readers = std::make_shared<DHS::Readers>();
    readers->Items.push_back({"R1", 70000, "P1", "Front door", true});
    readers->Items.push_back({std::nullopt, -3, std::string(), std::nullopt, false});
    out.push_back(readers);
    auto cps = std::make_shared<DHS::ControlPoints>();
    cps->Items.push_back({"C1", 2, "P1", "Relay", true, 4});
    out.push_back(cps);
    auto mps = std::make_shared<DHS::MonitorPoints>();
    mps->Items.push_back({"M1", 9, std::nullopt, "Contact", false, 3});
    out.push_back(mps);
    auto panels = std::make_shared<DHS::Panels>();
    panels->Items.push_back({"P1", "S1"});
    panels->Items.push_back({"P2", std::nullopt});
    out.push_back(panels);
    auto gateways = std::make_shared<DHS::Gateways>();
    gateways->Items.push_back({{{"S1", "G1"}, {std::nullopt, ""}}});
    gateways->Items.push_back({});
    out.push_back(gateways);
    auto photo = std::make_shared<DHS::CardholderPhoto>();
    photo->CardHolderID = "H1";
    photo->PhotoFile = std::vector<std::uint8_t>{0, 0xff, 0x10, 0};
    out.push_back(photo);
    auto empty_photo = std::make_shared<DHS::CardholderPhoto>();
    empty_photo->PhotoFile = std::vector<std::uint8_t>{};
    out.push_back(empty_photo);
    auto null_photo = std::make_shared<DHS::CardholderPhoto>();
    null_photo->CardHolderID = "";
    out.push_back(null_photo);
    auto user = std::make_shared<DHS::UserMessage>();
    user->Text = "hello\nthere";
    out.push_back(user);
    auto rs = std::make_shared<DHS_Commands::StatusMessage_Reader>();
    rs->ReaderID = "R1";
    rs->mode = -1;
    rs->door_status = 128;
    out.push_back(rs);
    auto cs = std::make_shared<DHS_Commands::StatusMessage_ControlPoint>();
    cs->ControlPointID = "C1";
    cs->status = -32768;
    out.push_back(cs);
    auto ms = std::make_shared<DHS_Commands::StatusMessage_MonitorPoint>();
    ms->status = 32767;
    out.push_back(ms);
    auto event = std::make_shared<DHS_Commands::Message>();
    event->TimeStamp_GMT = {1614834367089, Keri::DateTimeKind::Local};
    event->ObjectID = "R1";
    event->Description = "Front door";
    event->DeviceTypeID = "7";
    event->CardHolderID = "";
    event->LastName = "O'Neil";
    out.push_back(event);
    auto status_rdr = std::make_shared<DHS_Commands::Command_Status_RDR>();
    status_rdr->ObjectID = "R1";
    status_rdr->SPMID = "";
    status_rdr->BaseCommandID = "1";
    status_rdr->StartReader = 4464;
    status_rdr->Count = 1;
    out.push_back(status_rdr);
    auto status_cp = std::make_shared<DHS_Commands::Command_Status_CP>();
    status_cp->GatewayID = "G1";
    status_cp->StartControlPoint = -2;
    out.push_back(status_cp);
    auto status_mp = std::make_shared<DHS_Commands::Command_Status_MP>();
    status_mp->SPMNumber = 3;
    status_mp->StartMonitorPoint = 7;
    out.push_back(status_mp);
    auto cp = std::make_shared<DHS_Commands::Command_CP_Control>();
    cp->ControlPointNumber = 2;
    cp->ControlPointMode = 3;
    out.push_back(cp);
    auto chg = std::make_shared<DHS_Commands::Command_RDR_ChgMode>();
    chg->ReaderNumber = 1;
    chg->ReaderMode = 5;
    out.push_back(chg);
    auto unlock = std::make_shared<DHS_Commands::Command_RDR_TempUnlock>();
    unlock->ReaderNumber = 12;
    unlock->BaseCommandID = "3";
    out.push_back(unlock);
    return out;
}

// Every modelled object comes back as the same type with every field as it
// was sent, null texts still null and empty texts still empty.
TEST(KeriProtocol, objectsSurviveTheWire) {
    for (const auto& object : sampleObjects()) {
        SCOPED_TRACE(object->typeName());
        std::shared_ptr<Keri::Object> back = roundTrip(*object);
        ASSERT_TRUE(back);
        // Comparing the two encodings rather than fields one by one checks every field of every
        // type without a comparison per type; it relies on encodeObject writing null and empty
        // texts differently, as the header requires.
        EXPECT_EQ(typeid(*back), typeid(*object));
        EXPECT_EQ(Keri::Protocol::encodeObject(*back), Keri::Protocol::encodeObject(*object));
    }
}

TEST(KeriProtocol, nullAndEmptyStayApart) {
    auto readers = std::make_shared<DHS::Readers>();
    readers->Items.push_back({std::nullopt, 1, std::string(), std::nullopt, true});
    auto back = std::dynamic_pointer_cast<DHS::Readers>(roundTrip(*readers));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Items.size(), 1u);
    EXPECT_FALSE(back->Items[0].ReaderID.has_value());
    ASSERT_TRUE(back->Items[0].PanelID.has_value());
    EXPECT_EQ(*back->Items[0].PanelID, "");

    // Default-constructed, both of its fields hold no value; they must not come back as empty.
    DHS::CardholderPhoto null_photo;
    auto photo = std::dynamic_pointer_cast<DHS::CardholderPhoto>(roundTrip(null_photo));
    ASSERT_TRUE(photo);
    EXPECT_FALSE(photo->PhotoFile.has_value());
    EXPECT_FALSE(photo->CardHolderID.has_value());
}

TEST(KeriProtocol, unmodelledTypeKeepsItsName) {
    // DHS.Cardholders is not modelled, so decodeObject falls back to GenericObject and keeps the
    // type name given.
    auto object =
        Keri::Protocol::decodeObject({{"type", "DHS.Cardholders"}, {"Items", json::array()}});
    ASSERT_TRUE(object);
    EXPECT_EQ(typeid(*object), typeid(Keri::GenericObject));
    EXPECT_EQ(object->typeName(), "DHS.Cardholders");
}

// A map that is not needed afterwards gives up a photo's bytes instead of
// having them copied; everything else reads as from a map that stays.
TEST(KeriProtocol, aMapThatGoesGivesUpItsPhotoBytes) {
    DHS::CardholderPhoto photo;
    photo.CardHolderID = "H1";
    photo.PhotoFile = std::vector<std::uint8_t>{0, 0xff, 0x10, 0};
    json map = Keri::Protocol::encodeObject(photo);
    auto decoded = std::dynamic_pointer_cast<DHS::CardholderPhoto>(
        Keri::Protocol::decodeObject(std::move(map)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->CardHolderID, std::optional<std::string>("H1"));
    EXPECT_EQ(decoded->PhotoFile, photo.PhotoFile);
    // Reading map after the move is deliberate: an empty binary left in PhotoFile shows its bytes
    // were taken rather than copied.
    EXPECT_TRUE(map["PhotoFile"].get_binary().empty());
    // A wrong kind of field is refused as from a map that stays.
    json bad = {{"type", "DHS.CardholderPhoto"}, {"PhotoFile", "not bytes"}};
    EXPECT_THROW(Keri::Protocol::decodeObject(std::move(bad)), Keri::ProtocolException);
    json untyped = {{"type", 5}};
    EXPECT_THROW(Keri::Protocol::decodeObject(std::move(untyped)), Keri::ProtocolException);
}

TEST(KeriProtocol, badFieldsAreRefused) {
    // Each case differs from a decodable map in one way: not a map, no type, a type that is not
    // text, a field one past either end of the status range (32768, -32769), a number for a text,
    // a ReaderNumber of 4294967296, an integer for a flag, Items not an array or holding non-maps,
    // text for bytes, a Kind of 3, and a fraction for an integer.
    const json cases[] = {
        json::array(),
        {{"ReaderID", "R1"}},
        {{"type", 5}},
        {{"type", "DHS_Commands.StatusMessage_Reader"}, {"mode", 32768}},
        {{"type", "DHS_Commands.StatusMessage_Reader"}, {"door_status", -32769}},
        {{"type", "DHS_Commands.StatusMessage_Reader"}, {"ReaderID", 12}},
        {{"type", "DHS.Readers"}, {"Items", {{{"ReaderNumber", 4294967296LL}}}}},
        {{"type", "DHS.Readers"}, {"Items", {{{"Enabled", 1}}}}},
        {{"type", "DHS.Readers"}, {"Items", "R1"}},
        {{"type", "DHS.Readers"}, {"Items", {1, 2}}},
        {{"type", "DHS.CardholderPhoto"}, {"PhotoFile", "not bytes"}},
        {{"type", "DHS_Commands.Message"}, {"TimeStamp_GMT", {{"Milliseconds", 0}, {"Kind", 3}}}},
        {{"type", "DHS_Commands.Command_CP_Control"}, {"ControlPointNumber", 1.5}},
    };
    for (const json& bad : cases) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(Keri::Protocol::decodeObject(bad), Keri::ProtocolException);
    }
}

TEST(KeriProtocol, frameLimitsAndEnds) {
    {
        SocketPair pair;
        // Read big-endian, 0x01000001 is 16 777 217, one more than MaxFrameSize (16 × 1024 × 1024
        // = 16 777 216), so the head alone is refused without waiting for a body.
        const std::uint8_t head[4] = {0x01, 0x00, 0x00, 0x01};  // above the limit
        pair.a->sendAll(head, sizeof head);
        EXPECT_THROW(Keri::Protocol::readFrame(*pair.b), Keri::ProtocolException);
    }
    {
        SocketPair pair;
        std::vector<std::uint8_t> frame =
            Keri::Protocol::encodeFrame({{"kind", "link"}, {"up", true}});
        // All but the last byte, then shutdown: an end of stream inside a frame is a
        // SocketException, not the nullopt of a clean end.
        pair.a->sendAll(frame.data(), frame.size() - 1);
        pair.a->shutdownBoth();
        EXPECT_THROW(Keri::Protocol::readFrame(*pair.b), Keri::SocketException);
    }
    {
        SocketPair pair;
        // Announces a 2-byte body whose two bytes do not parse as CBOR.
        const std::uint8_t garbage[] = {0, 0, 0, 2, 0xff, 0xff};
        pair.a->sendAll(garbage, sizeof garbage);
        EXPECT_THROW(Keri::Protocol::readFrame(*pair.b), Keri::ProtocolException);
    }
    {
        // Nesting deep enough to exhaust the stack of a recursive reader.
        SocketPair pair;
        // 200000 bytes here and the one pushed at the end make up the 200001 bytes the head
        // announces.
        std::vector<std::uint8_t> frame(4 + 200000, 0x81);  // arrays of one element, nested
        frame[0] = 0x00;                                    // length 200001
        frame[1] = 0x03;
        frame[2] = 0x0d;
        frame[3] = 0x41;
        frame.push_back(0xf6);
        // Sent from another thread because the frame may exceed what the socket buffers hold, and
        // sendAll would then block until the reader drains it.
        std::thread writer([&] { pair.a->sendAll(frame.data(), frame.size()); });
        EXPECT_THROW(Keri::Protocol::readFrame(*pair.b), Keri::ProtocolException);
        writer.join();
    }
    {
        SocketPair pair;
        // The stream ends before any byte of a frame, which is the clean end read as nullopt.
        pair.a->shutdownBoth();
        EXPECT_FALSE(Keri::Protocol::readFrame(*pair.b).has_value());
    }
    {
        SocketPair pair;
        // Nothing is ever sent, so only the 20 ms deadline ends the read.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        EXPECT_THROW(Keri::Protocol::readFrame(*pair.b, deadline), Keri::TimeoutException);
    }
}

// A length announced in a frame's head buys no memory: the body's buffer grows with the bytes
// that arrive, whether the sender then stops, goes away or sends the whole frame.
TEST(KeriProtocol, frameBufferGrowsWithTheBytesThatArrive) {
    enum End { Closed, Stalled, Complete };
    const struct {
        std::uint32_t announced;
        std::size_t sent;  // body bytes sent
        End end;
    } cases[] = {
        {Keri::Protocol::MaxFrameSize, 100, Closed},
        {Keri::Protocol::MaxFrameSize, 40000, Closed},
        {Keri::Protocol::MaxFrameSize, 1000, Stalled},
        {8u * 1024u * 1024u, 0, Stalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        SCOPED_TRACE(c.sent);
        LoopbackPair pair;
        // Each case's head announces a large body but only c.sent bytes of it follow.
        std::vector<std::uint8_t> head = {static_cast<std::uint8_t>(c.announced >> 24),
                                          static_cast<std::uint8_t>(c.announced >> 16),
                                          static_cast<std::uint8_t>(c.announced >> 8),
                                          static_cast<std::uint8_t>(c.announced)};
        head.resize(4 + c.sent, 0x41);
        pair.a->sendAll(head.data(), head.size());
        // Closed ends the stream after the partial body; the other cases leave it open, so only
        // the deadline stops the read.
        if (c.end == Closed) pair.a->shutdownBoth();
        // Watching starts after the send, so only readFrame's own allocations are counted.
        WatchAllocations watch;
        if (c.end == Closed) {
            EXPECT_THROW(Keri::Protocol::readFrame(*pair.b), Keri::SocketException);
        } else {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            EXPECT_THROW(Keri::Protocol::readFrame(*pair.b, deadline), Keri::TimeoutException);
        }
        // The bound follows the bytes sent, not the size announced: for 40000 bytes it is 2 ×
        // 40000 + 16384 + 4096 = 100480 against 16 MiB announced; for 0 bytes it is 20480 against
        // 8 MiB.
        EXPECT_LT(watch.largest(), 2 * c.sent + Keri::Protocol::ReadPiece + 4096);
    }

    // A large frame that does arrive whole is read whole.
    LoopbackPair pair;
    // At 3 MiB + 7 bytes the photo alone is larger than ReadBlock (1 MiB), so the read goes past
    // the point where the rest of the declared size is reserved.
    const DHS::CardholderPhoto photo = photoOf(3 * 1024 * 1024 + 7, 31);
    // The frame is larger than the socket buffers can hold, so it is written from another thread
    // while this one reads.
    std::thread writer([&] {
        Keri::Protocol::writeFrame(
            *pair.a, {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(photo)}});
    });
    std::optional<json> frame = Keri::Protocol::readFrame(*pair.b);
    writer.join();
    ASSERT_TRUE(frame.has_value());
    auto read = std::dynamic_pointer_cast<DHS::CardholderPhoto>(
        Keri::Protocol::decodeObject(frame->at("object")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->PhotoFile, photo.PhotoFile);
}

// A photo's bytes are held once on their way from the socket to the SDK object: the frame is
// not kept beside them, nor the reader's copy of them, and no buffer holds twice them while it
// grows.
TEST(KeriProtocol, aPhotoIsHeldOnceFromTheSocketToTheObject) {
    LoopbackPair pair;
    const DHS::CardholderPhoto photo = photoOf(6 * 1024 * 1024 + 5, 29);
    // Encoded before watching starts, so the sender's copy is not counted; the writer thread's
    // counters are its own in any case.
    const std::vector<std::uint8_t> frame = Keri::Protocol::encodeFrame(
        {{"kind", "request"}, {"object", Keri::Protocol::encodeObject(photo)}});
    std::thread writer([&] { pair.a->sendAll(frame.data(), frame.size()); });
    std::shared_ptr<Keri::Object> read;
    std::int64_t peak = 0;
    {
        WatchAllocations watch;
        std::optional<json> message = Keri::Protocol::readFrame(*pair.b);
        if (message && message->contains("object"))
            read = Keri::Protocol::decodeObject(std::move(message->at("object")));
        message.reset();
        peak = watch.peakLive();
    }
    writer.join();
    auto received = std::dynamic_pointer_cast<DHS::CardholderPhoto>(read);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->CardHolderID, "H1");
    EXPECT_EQ(received->PhotoFile, photo.PhotoFile);
    // Reports the figure in the test output, so the margin under the bound can be seen.
    RecordProperty("peak_live_bytes", std::to_string(peak));
    // The bytes once, and the one block of the frame being joined.
    EXPECT_LT(peak, static_cast<std::int64_t>(photo.PhotoFile->size() + Keri::Protocol::ReadBlock +
                                              64 * 1024));
}

// Frames whose large byte strings are handed over read exactly as the plain reader reads them,
// and those it refuses are refused alike.
TEST(KeriProtocol, framesWithLargeByteStringsReadAsThePlainReaderReadsThem) {
    const std::size_t large = Keri::Protocol::LargeByteString;
    // Byte i is i * seed + 1 truncated to a byte; different seeds give each byte string its own
    // pattern.
    auto bytes = [](std::size_t size, int seed) {
        std::vector<std::uint8_t> out(size);
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * seed + 1);
        return out;
    };
    auto cbor = [](const json& value) { return json::to_cbor(value); };
    // A map of two members with the same key "a": a large byte string, then a small one.
    std::vector<std::uint8_t> duplicate = {0xa2, 0x61, 'a', 0x5a, 0, 0, 0, 0};
    // Fills the four bytes after the head with large in big-endian order: LargeByteString = 65536
    // gives 0, 1, 0, 0.
    duplicate[4] = static_cast<std::uint8_t>(large >> 24);
    duplicate[5] = static_cast<std::uint8_t>(large >> 16);
    duplicate[6] = static_cast<std::uint8_t>(large >> 8);
    duplicate[7] = static_cast<std::uint8_t>(large);
    const std::vector<std::uint8_t> first = bytes(large, 3);
    duplicate.insert(duplicate.end(), first.begin(), first.end());
    duplicate.insert(duplicate.end(), {0x61, 'a', 0x41, 7});
    // A large byte string under a tag, which the reader refuses.
    std::vector<std::uint8_t> tagged = cbor({{"a", json::binary(bytes(large, 5))}});
    tagged.insert(tagged.begin() + 3, 0xc2);
    tagged[0] = 0xa1;
    // Forty arrays around one byte string of large + 3 bytes, a nesting the case below expects
    // readFrame to refuse.
    json deep = json::binary(bytes(large + 3, 11));
    for (int i = 0; i < 40; ++i) deep = json::array({deep});
    const struct {
        const char* name;
        std::vector<std::uint8_t> body;
    } cases[] = {
        {"one photo",
         cbor({{"kind", "request"},
               {"object",
                {{"type", "DHS.CardholderPhoto"},
                 {"CardHolderID", "H1"},
                 {"PhotoFile", json::binary(bytes(large + 1, 7))}}}})},
        {"two large byte strings",
         cbor({{"a", json::binary(bytes(large, 3))},
               {"b", json::array({1, -2, 1.5, true, nullptr, json::binary(bytes(large * 2, 5))})}})},
        {"an empty byte string beside a large one",
         cbor({{"a", json::binary(std::vector<std::uint8_t>())},
               {"b", json::binary(bytes(large, 9))}})},
        {"a small byte string only", cbor({{"a", json::binary(bytes(100, 9))}})},
        {"the large one overwritten by a later member of the same name", duplicate},
        {"a tag", tagged},
        {"nested too deeply", cbor({{"a", deep}})},
        {"not a map", cbor(json::array({json::binary(bytes(large, 3))}))},
        {"bytes left over",
         [&] {
             // One byte after a complete map, which a strict parse refuses.
             auto body = cbor({{"a", json::binary(bytes(large, 3))}});
             body.push_back(0);
             return body;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain reader: the depth check, then the reader, then a map.
        std::optional<json> expected;
        // Strict parse with exceptions off: any error, bytes left over included, yields a
        // discarded value instead of a throw, and the default tag handling refuses tags.
        json plain = json::from_cbor(c.body, true, false);
        // Only a parse that yields a map sets expected; a discarded value or any other type means
        // readFrame must refuse the frame.
        if (!plain.is_discarded() && plain.is_object()) expected = plain;
        SocketPair pair;
        // The head is the body's size in big-endian order, as the protocol frames it.
        std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(c.body.size() >> 24),
                                           static_cast<std::uint8_t>(c.body.size() >> 16),
                                           static_cast<std::uint8_t>(c.body.size() >> 8),
                                           static_cast<std::uint8_t>(c.body.size())};
        frame.insert(frame.end(), c.body.begin(), c.body.end());
        // Bodies of 64 KiB and more may not fit in the socket buffers, so the writer runs on its
        // own thread.
        std::thread writer([&] { pair.a->sendAll(frame.data(), frame.size()); });
        std::optional<json> read;
        bool refused = false;
        try {
            read = Keri::Protocol::readFrame(*pair.b);
        } catch (const Keri::ProtocolException&) {
            refused = true;
        }
        writer.join();
        // The deep case must be refused by readFrame whatever the plain parse gives, so it is
        // judged before the comparison.
        if (std::string(c.name) == "nested too deeply") {
            EXPECT_TRUE(refused);
            continue;
        }
        if (!expected) {
            EXPECT_TRUE(refused);
            continue;
        }
        ASSERT_FALSE(refused);
        ASSERT_TRUE(read.has_value());
        // Equal to the plain parse in every member, including which of two members with the same
        // key is kept.
        EXPECT_EQ(*read, *expected);
    }
}

}  // namespace
