/*
 * Tests the bridge's JSON layer from both sides. It checks serializeMessage against expected
 * documents for every record type, and checks serializedMessageBytes against what serializeMessage
 * writes. It feeds parseConnectionSettings and parseCommand plain and compressed payloads, both
 * valid and malformed. The helpers build the compressed blob by hand (an 8-byte header, then a
 * zlib stream) and can rewrite its declared size, so the inflater's limits can be reached. Each
 * case runs under a LogRecorder and an AssertCapture, which collect log lines and assertion
 * reports, so a test can require that a refused payload writes nothing and never shows the
 * password.
 */
#include "serialize.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_testlog.h"
#include "json_compressor.h"
#include "json_jnode.h"
#include "json_jnodeio.h"

namespace {

using namespace NS_GANTREL;

// Loads the text as JSON so that documents can be compared as trees. A failed load counts as a
// test failure and prints the text, and the node is still returned as Load left it, so the
// comparison that follows cannot pass by accident.
NS_JSON::JNode parse(std::string_view text) {
    NS_JSON::JNode node;
    EXPECT_TRUE(NS_JSON::JNodeIO::Load(text, node)) << text;
    return node;
}

// The compressed blob form: 8-byte header (magic, inflated size, little-endian), zlib stream.
std::string compressed(const std::string& text) {
    // compressBound gives the largest stream compress2 can produce for this input, so the space
    // after the header is enough. compress2 then lowers bound to the stream's real length.
    uLongf bound = compressBound(static_cast<uLong>(text.size()));
    std::string out(8 + bound, '\0');
    // The two 32-bit words are copied raw. declaring() later rewrites bytes 4 to 7, the declared
    // size, lowest byte first.
    const std::uint32_t header[2] = {NS_CORE::Compressor::MAGIC,
                                     static_cast<std::uint32_t>(text.size())};
    std::memcpy(out.data(), header, 8);
    // Level 6 compression. A failing call shows up as a test failure, and the blob is still
    // returned, so the case that uses it fails too.
    EXPECT_EQ(
        compress2(reinterpret_cast<Bytef*>(out.data() + 8), &bound,
                  reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6),
        Z_OK);
    // Trims the unused tail, so the blob is exactly header plus stream, with no zero bytes after
    // the stream.
    out.resize(8 + bound);
    return out;
}

// The same blob with another size in its header.
std::string declaring(std::string blob, std::uint32_t size) {
    // Writes the 32-bit size into bytes 4 to 7, lowest byte first, and leaves the stream
    // untouched. A blob can then declare less or more than it inflates to, e.g. 40 for a settings
    // document that is longer than 40 bytes.
    for (int i = 0; i < 4; ++i) blob[4 + i] = static_cast<char>(size >> (8 * i));
    return blob;
}

// ---- records to JSON ----------------------------------------------------------------------

TEST(SerializeMessage, EveryRecordTypeWritesItsMembers) {
    // Each case builds a fresh record, gives the JSON it must produce, and gives how many
    // assertion reports the writer may raise. That is one report per text cut for invalid UTF-8,
    // and none otherwise.
    struct Case {
        const char* what;
        std::function<std::shared_ptr<Message>()> make;
        const char* expected;
        int checks;  // reports expected (invalid UTF-8 cuts)
    };
    const Case cases[] = {
        {"user message",
         [] {
             auto m = std::make_shared<UserMessage>();
             m->name = "DHS.SomeObject";
             // reserved1 is filled in to show that members outside the expected JSON are left out:
             // the expected object has only message_type and name.
             m->reserved1 = "never written";
             return m;
         },
         R"({"message_type":0,"name":"DHS.SomeObject"})", 0},
        {"reader status",
         [] {
             auto m = std::make_shared<ReaderStatus>();
             m->door_status = DoorStatus::Status1;
             m->reader_mode = ReaderMode::Mode2;
             m->reader_id = "R7";
             return m;
         },
         R"({"message_type":1,"door_status":1,"reader_mode":2,"reader_id":"R7"})", 0},
        {"reader status with values outside the enumerations, written unsigned",
         [] {
             auto m = std::make_shared<ReaderStatus>();
             // -1 and -2 cast into the enumerations are written as unsigned 32-bit values. -1
             // becomes 2^32 - 1 = 4294967295 and -2 becomes 4294967294, as the expected text
             // shows.
             m->door_status = static_cast<DoorStatus>(-1);
             m->reader_mode = static_cast<ReaderMode>(-2);
             m->reader_id = "";
             return m;
         },
         R"({"message_type":1,"door_status":4294967295,"reader_mode":4294967294,"reader_id":""})",
         0},
        {"access event",
         [] {
             auto m = std::make_shared<DhsMessage>();
             m->time = "2024-05-06 07:08:09.010";
             m->object_id = "R1";
             m->object_name = "Main entrance";
             m->object_type = "3";
             m->cardholder_id = "H1";
             // The two-byte UTF-8 letter is expected unchanged. The quote and backslash in the
             // last name must come back as the same characters once the written text is parsed
             // again.
             m->first_name = "Åsa";
             m->last_name = "O\"Neil\\";
             m->message_description = "Access granted";
             // reserved_bytes has no member in the expected object, so bytes held here never reach
             // the JSON.
             m->reserved_bytes = {1, 2, 3};
             return m;
         },
         R"({"message_type":2,"time":"2024-05-06 07:08:09.010","object_id":"R1",
             "object_name":"Main entrance","object_type":"3","cardholder_id":"H1",
             "first_name":"Åsa","last_name":"O\"Neil\\","message_description":"Access granted"})",
         0},
        {"access event with invalid UTF-8, cut at the bad byte",
         [] {
             auto m = std::make_shared<DhsMessage>();
             // \xff cannot begin a UTF-8 sequence, so the text is cut before it and the "ny" after
             // it is lost too. Each cut raises one report, which is why this case expects two.
             m->first_name = "Jo\xff\xfeny";
             // A lead byte with no continuation at the very end: the text is cut to "Smith".
             m->last_name = "Smith\xc3";
             return m;
         },
         R"({"message_type":2,"time":"","object_id":"","object_name":"","object_type":"",
             "cardholder_id":"","first_name":"Jo","last_name":"Smith",
             "message_description":""})",
         2},
        {"connection status",
         [] {
             auto m = std::make_shared<ConnectionStatus>();
             m->time = "2024-05-06T07:08:09Z";
             m->state = ConnectionState::AuthenticationFailed;
             return m;
         },
         R"({"message_type":3,"time":"2024-05-06T07:08:09Z","state":2})", 0},
        {"reader collection of three, count as in the record",
         [] {
             auto m = std::make_shared<ReaderCollection>();
             // reader_count stays 0 although three readers are listed. The writer copies the
             // member as stored and does not count the list.
             m->readers = {{"R1", "Main"}, {"R2", "Dock"}, {"R3", ""}};
             return m;
         },
         R"({"message_type":4,"reader_count":0,"readers":[{"reader_id":"R1","description":"Main"},
             {"reader_id":"R2","description":"Dock"},{"reader_id":"R3","description":""}]})",
         0},
        {"empty reader collection",
         [] {
             auto m = std::make_shared<ReaderCollection>();
             // A count near the top of unsigned 32-bit with no readers. The count is written as
             // stored, and the readers array is written even when empty.
             m->reader_count = 4000000000u;
             return m;
         },
         R"({"message_type":4,"reader_count":4000000000,"readers":[]})", 0},
        {"photo: only the cardholder in JSON",
         [] {
             auto m = std::make_shared<Photo>();
             m->cardholder_id = "H1";
             // The photo bytes never appear in the JSON: only cardholder_id is expected beside
             // message_type.
             m->photo_file = {0xff, 0xd8, 0x00, 0x7b};
             return m;
         },
         R"({"message_type":5,"cardholder_id":"H1"})", 0},
        {"control points",
         [] {
             auto m = std::make_shared<ControlPointCollection>();
             m->controlpoints = {{"C1", "Gate"}, {"C9", "Barrier"}};
             return m;
         },
         R"({"message_type":6,"controlpoints":[{"controlpoint_id":"C1","description":"Gate"},
             {"controlpoint_id":"C9","description":"Barrier"}]})",
         0},
        {"no control points", [] { return std::make_shared<ControlPointCollection>(); },
         R"({"message_type":6,"controlpoints":[]})", 0},
        {"monitor points",
         [] {
             auto m = std::make_shared<MonitorPointCollection>();
             m->monitorpoints = {{"M1", "Door contact"}};
             return m;
         },
         R"({"message_type":7,"monitorpoints":[{"id":"M1","description":"Door contact"}]})", 0},
        {"no monitor points", [] { return std::make_shared<MonitorPointCollection>(); },
         R"({"message_type":7,"monitorpoints":[]})", 0},
        {"control point status",
         [] {
             auto m = std::make_shared<ControlPointStatus>();
             m->id = "C1";
             // state is a text member, so "-5" stays quoted rather than becoming a number.
             m->state = "-5";
             return m;
         },
         R"({"message_type":8,"id":"C1","state":"-5"})", 0},
        {"monitor point status",
         [] {
             auto m = std::make_shared<MonitorPointStatus>();
             m->id = "M1";
             m->state = "1";
             return m;
         },
         R"({"message_type":9,"id":"M1","state":"1"})", 0},
    };
    // Each case gets its own AssertCapture, so its report count covers only its own
    // serializeMessage call.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::AssertCapture checks;
        GUniqueBuf out = serializeMessage(*c.make());
        const std::string text(out.chars(), static_cast<std::size_t>(out.size()));
        // Comparing parsed trees lets the expected documents wrap across lines with spaces. A
        // written text that fails to parse is already reported inside parse.
        EXPECT_EQ(parse(text), parse(c.expected)) << text;
        EXPECT_EQ(checks.count(), static_cast<std::size_t>(c.checks));
    }
}

// A record whose type tag is whatever the test passes in, while the object itself is none of the
// known record classes.
struct StrangeRecord : Message {
    explicit StrangeRecord(int type) : d_type(type) {}
    MessageType messageType() const override { return static_cast<MessageType>(d_type); }
    int d_type;
};

TEST(SerializeMessage, UnknownOrMismatchedTypesGiveAnEmptyBufferAndAReport) {
    // 10 and 255 are outside the known tags and -1 is negative. 1 and 5 are tags of real types on
    // the wrong object, so the writer must go by what the record is and not only by its tag. Each
    // value must give an empty buffer and exactly one report filed under "serialize".
    for (int type : {10, 255, -1, 1, 5}) {
        SCOPED_TRACE(type);
        NS_CORE::AssertCapture checks;
        EXPECT_TRUE(serializeMessage(StrangeRecord(type)).empty());
        ASSERT_EQ(checks.count(), 1u);
        EXPECT_EQ(checks.reports()[0].file, "serialize");
    }
}

// ---- payloads from the peer ---------------------------------------------------------------

TEST(ParseConnectionSettings, Table) {
    // The complete valid document. Other cases compress it, repeat it or append to it.
    const char* full =
        R"({"ip":"127.1.2.3","user":"admin","password":"keri","local_port":4000,"remote_port":18800})";
    struct Case {
        const char* what;
        std::string payload;
        bool ok;
        ConnectionSettings expected;
    };
    // The successful cases show a brace inside a text that does not end the object early, numbers
    // and bools read as their text for the text members, and 65535.0 and "1" accepted as whole
    // ports. Among the refused ones, 2147483648, one past the largest signed 32-bit value, is
    // refused, and so are bytes after the object and a second object. The expected settings of
    // refused cases stay default, since they are never compared.
    const Case cases[] = {
        {"all five members", full, true, {"127.1.2.3", "admin", "keri", 4000, 18800}},
        {"compressed", compressed(full), true, {"127.1.2.3", "admin", "keri", 4000, 18800}},
        {"port as text, extra member ignored, whitespace around",
         " \n{\"ip\":\"h\",\"user\":\"u\",\"password\":\"p\",\"local_port\":\"4000\","
         "\"remote_port\":1,\"colour\":[1,{\"x\":\"}\"}]}\r\n ",
         true,
         {"h", "u", "p", 4000, 1}},
        {"number and bool for texts",
         R"({"ip":1.5,"user":true,"password":123,"local_port":0,"remote_port":65535})",
         true,
         {"1.5", "true", "123", 0, 65535}},
        {"ports at their ends, whole numbers written with a fraction or as text",
         R"({"ip":"h","user":"u","password":"p","local_port":65535.0,"remote_port":"1"})",
         true,
         {"h", "u", "p", 65535, 1}},
        {"escapes in texts",
         R"({"ip":"a\"b","user":"\u00e5","password":"x\\y\/z","local_port":1,"remote_port":2})",
         true,
         {"a\"b", "\xc3\xa5", "x\\y/z", 1, 2}},
        {"no password", R"({"ip":"h","user":"u","local_port":1,"remote_port":2})", false, {}},
        {"no remote port", R"({"ip":"h","user":"u","password":"p","local_port":1})", false, {}},
        {"port beyond 32 bits",
         R"({"ip":"h","user":"u","password":"p","local_port":2147483648,"remote_port":2})",
         false,
         {}},
        {"port not a number",
         R"({"ip":"h","user":"u","password":"p","local_port":"x1","remote_port":2})",
         false,
         {}},
        {"user is an object",
         R"({"ip":"h","user":{},"password":"p","local_port":1,"remote_port":2})",
         false,
         {}},
        {"an array", R"([1,2])", false, {}},
        {"not JSON", "ip=h user=u", false, {}},
        {"empty", "", false, {}},
        {"trailing bytes", std::string(full) + "x", false, {}},
        {"two objects", std::string(full) + full, false, {}},
        {"unterminated", R"({"ip":"h","user":"u")", false, {}},
        {"compressed garbage", std::string("\xab\xab\x12\x12\x10\0\0\0garbage", 15), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder only keeps lines from reaching the test output. Quietness is checked in the
        // tests further down.
        NS_CORE::testing::LogRecorder log;
        ConnectionSettings got;
        EXPECT_EQ(parseConnectionSettings(GBufView(c.payload), got), c.ok);
        // On false the output may hold some values, so fields are compared only when the payload
        // was accepted.
        if (c.ok) {
            EXPECT_EQ(got.ip, c.expected.ip);
            EXPECT_EQ(got.user, c.expected.user);
            EXPECT_EQ(got.password, c.expected.password);
            EXPECT_EQ(got.local_port, c.expected.local_port);
            EXPECT_EQ(got.remote_port, c.expected.remote_port);
        }
    }
}

// Settings without the members a login needs are refused with a reason that names each member
// that is missing or unusable, and no value.
TEST(ParseConnectionSettings, ReasonNamesTheMissingAndUnusableMembers) {
    // A password distinct enough that finding it anywhere in the reason would mean content was
    // quoted.
    const std::string secret = "Mx3-member-Pw";
    struct Case {
        const char* what;
        std::string payload;
        std::string reason;
    };
    // The reason lists its groups in a fixed order: missing, not a text, not a 32-bit number, then
    // port out of range. Groups are joined by "; ", and members within a group by ", " in the
    // order ip, user, password, local_port, remote_port. A null member counts as missing. A bool
    // or fractional port fails the number check, and the range check still reports the other port,
    // as the last case shows.
    const Case cases[] = {
        {"no password", R"({"ip":"h","user":"u","local_port":1,"remote_port":2})",
         "missing password"},
        {"only the password", R"({"password":")" + secret + R"("})",
         "missing ip, user, local_port, remote_port"},
        {"empty object", "{}", "missing ip, user, password, local_port, remote_port"},
        {"null user", R"({"ip":"h","user":null,"password":"p","local_port":1,"remote_port":2})",
         "missing user"},
        {"port a text that is no number",
         R"({"ip":"h","user":"u","password":")" + secret +
             R"(","local_port":"x1","remote_port":2})",
         "not a 32-bit number: local_port"},
        {"port beyond 32 bits",
         R"({"ip":"h","user":"u","password":"p","local_port":1,"remote_port":4294967296})",
         "not a 32-bit number: remote_port"},
        {"user an object, no ip, port an array",
         R"({"user":{"x":")" + secret + R"("},"password":"p","local_port":[1],"remote_port":2})",
         "missing ip; not a text: user; not a 32-bit number: local_port"},
        // Ports a login cannot use are refused on arrival, not at the login.
        {"host port beyond 65535",
         R"({"ip":"h","user":"u","password":"p","local_port":0,"remote_port":70000})",
         "port out of range: remote_port (1 to 65535)"},
        {"host port 0", R"({"ip":"h","user":"u","password":"p","local_port":0,"remote_port":0})",
         "port out of range: remote_port (1 to 65535)"},
        {"host port negative, as text",
         R"({"ip":"h","user":"u","password":"p","local_port":0,"remote_port":"-1"})",
         "port out of range: remote_port (1 to 65535)"},
        {"both ports out of range",
         R"({"ip":"h","user":"u","password":"p","local_port":65536,"remote_port":-5})",
         "port out of range: local_port (0 to 65535), remote_port (1 to 65535)"},
        {"port a bool", R"({"ip":"h","user":"u","password":"p","local_port":true,"remote_port":2})",
         "not a 32-bit number: local_port"},
        {"port with a fraction",
         R"({"ip":"h","user":"u","password":"p","local_port":0,"remote_port":18800.5})",
         "not a 32-bit number: remote_port"},
        {"port a text with a fraction",
         R"({"ip":"h","user":"u","password":"p","local_port":"0.5","remote_port":18800})",
         "not a 32-bit number: local_port"},
        {"a bool port and an out-of-range port",
         R"({"ip":"h","user":"u","password":"p","local_port":false,"remote_port":99999})",
         "not a 32-bit number: local_port; port out of range: remote_port (1 to 65535)"},
    };
    // Each case needs a fresh recorder and capture, so that a line or report raised by one case is
    // not blamed on another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        ConnectionSettings got;
        std::string reason;
        EXPECT_FALSE(parseConnectionSettings(GBufView(c.payload), got, &reason));
        EXPECT_EQ(reason, c.reason);
        // Some cases put the password, or an object holding it, in the payload: the reason must
        // not contain it either way.
        EXPECT_EQ(reason.find(secret), std::string::npos);
        EXPECT_TRUE(log.texts().empty());
        EXPECT_EQ(checks.count(), 0u);
    }
}

// The host refuses a login whose texts are not UTF-8; so are settings whose texts hold what the
// JSON reader lets through but encodes no character: an overlong form, a surrogate in UTF-8
// form, and a surrogate escape without its other half (which the reader writes as the three
// bytes of a surrogate). In any member, its name included, plain or compressed; a character
// beyond the 16-bit range, raw or as an escaped pair, is read as before.
TEST(ParseConnectionSettings, TextsThatAreNotUtf8AreRefused) {
    // Builds a settings document around a raw password and splices optional extra members in
    // before the closing brace. This puts a bad sequence in the password, in another member's
    // name, or inside a member the reader ignores.
    auto settingsWith = [](const std::string& password, const std::string& extra = "") {
        return R"({"ip":"h","user":"u","password":")" + password +
               R"(","local_port":1,"remote_port":2)" + extra + "}";
    };
    struct Case {
        const char* what;
        std::string payload;
        const char* password;  // null: refused as "invalid UTF-8"
    };
    // The refused cases cover overlong forms, surrogates written raw or escaped alone, and a
    // sequence above U+10FFFF. The case "in a member given twice" repeats user with a bad value,
    // so the check covers the whole text and not only the values kept. The accepted cases show
    // that a 4-byte character passes raw, and that a high and low escape pair is joined into the
    // same four bytes.
    const Case cases[] = {
        {"an overlong NUL", settingsWith("pw\xC0\x80"), nullptr},
        {"an overlong 3-byte form", settingsWith("\xE0\x80\xAFpw"), nullptr},
        {"a surrogate in UTF-8 form", settingsWith("pw\xED\xA0\x80"), nullptr},
        {"a lone high surrogate escape", settingsWith(R"(pw\ud800)"), nullptr},
        {"a high surrogate escape before a plain character", settingsWith(R"(\ud800x)"), nullptr},
        {"a lone low surrogate escape", settingsWith(R"(\udc00pw)"), nullptr},
        {"two high surrogate escapes", settingsWith(R"(\ud800\ud800)"), nullptr},
        {"above 0x10FFFF", settingsWith("\xF4\x90\x80\x80"), nullptr},
        {"in another member's name", settingsWith("pw", ",\"x\xC0\x80\":1"), nullptr},
        {"in an ignored member's array", settingsWith("pw", R"(,"x":[1,{"y":"\udfff"}])"), nullptr},
        {"in a member given twice", settingsWith("pw", ",\"user\":\"\xED\xA0\x80\""), nullptr},
        {"compressed", compressed(settingsWith(R"(pw\ud800)")), nullptr},
        {"a 4-byte character", settingsWith("pw\xF0\x9F\x98\x80"), "pw\xF0\x9F\x98\x80"},
        {"a 4-byte character as an escaped pair", settingsWith(R"(pw\ud83d\ude00)"),
         "pw\xF0\x9F\x98\x80"},
        {"the last character there is", settingsWith("\xF4\x8F\xBF\xBF"), "\xF4\x8F\xBF\xBF"},
        {"the characters beside the surrogates", settingsWith(R"(\ud7ff\ue000)"),
         "\xED\x9F\xBF\xEE\x80\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        ConnectionSettings got;
        std::string reason;
        const bool ok = parseConnectionSettings(GBufView(c.payload), got, &reason);
        // On a mismatch the reason is printed, which shows which check refused the payload.
        EXPECT_EQ(ok, c.password != nullptr) << reason;
        if (c.password != nullptr) {
            EXPECT_EQ(got.password, c.password);
        } else {
            // Every refused case here must give exactly this reason, not "not JSON": the payload
            // parses as JSON and fails only the UTF-8 check.
            EXPECT_EQ(reason, "invalid UTF-8");
        }
        EXPECT_TRUE(log.texts().empty());
        EXPECT_EQ(checks.count(), 0u);
    }
}

// A malformed settings payload holds the password; no line written while reading it may.
TEST(ParseConnectionSettings, MalformedPayloadsNeverShowThePassword) {
    // Two passwords are used. The long one is searched for whole and by its middle word. The short
    // one sits right at a fault, where the reader's failure lines quote only a few nearby bytes.
    const std::string secret = "Zq7-distinct-Pw!";
    const std::string shortSecret = "Qx9z";
    const std::string good =
        R"({"ip":"h","user":"u","password":")" + secret + R"(","local_port":1,"remote_port":2})";
    const std::string payloads[] = {
        good + " " + good,
        good + "\n{\"password\":\"" + secret + "\"}",
        R"({"ip":"h","password":")" + secret + R"(\q","local_port":1,"remote_port":2})",
        R"({"ip":"h","password":")" + secret + R"(\u12","local_port":1,"remote_port":2})",
        R"({"ip":"h","password":")" + secret + "\x01\"}",
        R"({"ip":"h","password":")" + secret,
        R"({"password":")" + secret + R"(" "ip":"h"})",
        R"({"password":")" + secret + R"(","local_port":1e999999})",
        "[\"" + secret + "\"]",
        R"({"password":")" + secret + R"(","user":"\ud800"})",
        compressed(good + "}" + secret),
        compressed(R"({"password":")" + secret + "\x02\"}"),
        std::string("\xab\xab\x12\x12\xff\xff\xff\x7f", 8) + secret,
        // Short passwords: the reader's failure lines quote a few bytes near the fault.
        good + shortSecret,
        R"({"ip":"h"} )" + shortSecret,
        R"({"ip":"h","password":"\u)" + shortSecret + R"("})",
        compressed(R"({"ip":"h"})" + shortSecret),
    };
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        ConnectionSettings got;
        // The result is ignored: this test cares only about what is written while reading.
        parseConnectionSettings(GBufView(payload), got);
        for (const std::string& line : log.texts()) EXPECT_EQ(line.find(secret), std::string::npos);
        // Assertion reports are searched as well as log lines, since either could carry the
        // payload.
        for (const auto& report : checks.reports())
            EXPECT_EQ(report.message.find(secret), std::string::npos);
        // Nor a part of it long enough to matter.
        for (const std::string& line : log.texts()) {
            // "distinct" is the middle of the long password, so a line quoting only a fragment of
            // it still fails.
            EXPECT_EQ(line.find("distinct"), std::string::npos) << line;
            EXPECT_EQ(line.find(shortSecret), std::string::npos) << line;
        }
    }
}

TEST(ParseCommand, Table) {
    struct Case {
        const char* what;
        std::string payload;
        const char* key;
        bool ok;
        const char* command;
        const char* id;
    };
    // A missing member, an object and an array all give an empty id, and a bool command gives
    // "true". A key other than the one asked for is ignored, as "reader_id" is when "id" is
    // requested.
    const Case cases[] = {
        {"reader command", R"({"command":"unlock","reader_id":"R1"})", "reader_id", true, "unlock",
         "R1"},
        {"reader id as a number", R"({"command":"lock","reader_id":12})", "reader_id", true, "lock",
         "12"},
        {"missing reader id", R"({"command":"unlock"})", "reader_id", true, "unlock", ""},
        {"id as an object and command as a bool", R"({"command":true,"id":{"a":1}})", "id", true,
         "true", ""},
        {"id as an array", R"({"command":"set","id":["C1"]})", "id", true, "set", ""},
        {"control-point command, reader_id ignored", R"({"command":"pulse","reader_id":"R1"})",
         "id", true, "pulse", ""},
        {"compressed", compressed(R"({"command":"clear","id":"C2"})"), "id", true, "clear", "C2"},
        {"not an object", R"(["set","C1"])", "id", false, "", ""},
        {"not JSON", "set C1", "id", false, "", ""},
        {"empty", "", "id", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerCommand got;
        EXPECT_EQ(parseCommand(GBufView(c.payload), c.key, got), c.ok);
        // Checked even on false: the default-constructed output is expected to stay empty for
        // payloads that cannot be read.
        EXPECT_EQ(got.command, c.command);
        EXPECT_EQ(got.id, c.id);
    }
}

// Settings and commands are read quietly: a refused one writes no line and no report, whatever
// it holds, and the reason names no content. A document of more values than a peer ever sends
// is refused before its values are read.
TEST(PeerDocuments, AreRefusedQuietlyWithAReasonThatQuotesNothing) {
    const std::string secret = "Rk4-quiet-Pw";
    // Appends the given number of members "k0":0, "k1":0 and so on, then closes the object. Ten
    // extra members keep a document well under 64 values, while 80 extra members take it past the
    // limit.
    auto membersAfter = [](std::string head, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) head += ",\"k" + std::to_string(i) + "\":0";
        return head + "}";
    };
    // Left open so that membersAfter or a case can add members before the closing brace.
    const std::string settingsHead =
        R"({"ip":"h","user":"u","password":")" + secret + R"(","local_port":1,"remote_port":2)";
    struct Case {
        const char* what;
        std::string payload;
        bool settings;  // else a reader command
        bool ok;
        const char* reason;
    };
    // The compressed cases separate a broken stream from one that declares more than
    // kMaxPeerTextBytes: both cases append 65536 spaces after a complete document. A declared size
    // smaller than the stream gives its own reason, and declaring 0 with a stream present counts
    // as smaller. A declared size larger than the stream, such as 4000, is read whole. The reason
    // of an accepted case is not compared.
    const Case cases[] = {
        {"settings with a few extra members", membersAfter(settingsHead, 10), true, true, ""},
        {"settings of more values than a peer sends", membersAfter(settingsHead, 80), true, false,
         "more than 64 values"},
        {"settings that are not JSON", "ip=h password=" + secret, true, false, "not JSON"},
        {"settings with a non-UTF-8 byte", settingsHead + ",\"x\":\"\xF6" + secret + "\"}", true,
         false, "invalid UTF-8"},
        {"settings that are an array", "[\"" + secret + "\"]", true, false, "not a JSON object"},
        {"settings that are a text", "\"" + secret + "\"", true, false, "not a JSON object"},
        {"command with a few extra members",
         membersAfter(R"({"command":"unlock","reader_id":")" + secret + "\"", 10), false, true, ""},
        {"command of more values than a peer sends",
         membersAfter(R"({"command":"unlock","reader_id":")" + secret + "\"", 80), false, false,
         "more than 64 values"},
        {"command that is an array", "[\"unlock\",\"" + secret + "\"]", false, false,
         "not a JSON object"},
        {"command with a non-UTF-8 reader id",
         R"({"command":"unlock","reader_id":")" + secret + "\xF6\"}", false, false,
         "invalid UTF-8"},
        {"command that is not JSON", "unlock " + secret, false, false, "not JSON"},
        {"command that is almost JSON", "nul" + secret, false, false, "not JSON"},
        // A compressed one whose stream is broken, or that declares more than a peer text may
        // hold: the compressor's code is the reason, and the compressor writes no line either.
        {"compressed settings with a broken stream",
         std::string("\xab\xab\x12\x12\x10\0\0\0garbage", 15), true, false,
         "cannot be decompressed (zlib -3)"},
        {"compressed command with a broken stream",
         std::string("\xab\xab\x12\x12\x10\0\0\0garbage", 15), false, false,
         "cannot be decompressed (zlib -3)"},
        {"compressed settings declaring more than 64 KiB",
         compressed(settingsHead + "}" + std::string(kMaxPeerTextBytes, ' ')), true, false,
         "cannot be decompressed (zlib -4)"},
        {"compressed command declaring more than 64 KiB",
         compressed(R"({"command":"unlock","reader_id":")" + secret + "\"}" +
                    std::string(kMaxPeerTextBytes, ' ')),
         false, false, "cannot be decompressed (zlib -4)"},
        // The compressor stops at the declared size: a stream that holds more was read cut short,
        // and the reason says so rather than "not JSON". One that holds less is read whole.
        {"compressed settings whose stream holds more than declared",
         declaring(compressed(settingsHead + "}"), 40), true, false,
         "decompresses to more than its declared size"},
        {"compressed settings declaring nothing, with a stream",
         declaring(compressed(settingsHead + "}"), 0), true, false,
         "decompresses to more than its declared size"},
        {"compressed command whose stream holds more than declared",
         declaring(compressed(R"({"command":"unlock","reader_id":")" + secret + "\"}"), 20), false,
         false, "decompresses to more than its declared size"},
        {"compressed settings whose stream holds less than declared",
         declaring(compressed(settingsHead + "}"), 4000), true, true, ""},
        {"compressed settings that are not JSON, declared exactly",
         compressed("ip=h password=" + secret), true, false, "not JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        std::string reason;
        bool ok;
        if (c.settings) {
            ConnectionSettings got;
            // Settings go through parseConnectionSettings. Commands are read with "reader_id" as
            // the id key, so the command cases all name their id that way.
            ok = parseConnectionSettings(GBufView(c.payload), got, &reason);
        } else {
            PeerCommand got;
            ok = parseCommand(GBufView(c.payload), "reader_id", got, &reason);
            if (ok) {
                // An accepted command must still yield the password-like id intact, showing that
                // extra members do not disturb it.
                EXPECT_EQ(got.id, secret);
            }
        }
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            // A refused payload always has a reason, even when nothing may be logged.
            EXPECT_FALSE(reason.empty());
            if (c.reason != nullptr) {
                EXPECT_EQ(reason, c.reason);
            }
        }
        // Holds for accepted payloads too, where the reason must not have been filled with
        // content.
        EXPECT_EQ(reason.find(secret), std::string::npos);
        EXPECT_TRUE(log.texts().empty());
        EXPECT_EQ(checks.reports().size(), 0u);
    }
}

// Every record type with texts the writer escapes (control characters, quote, slash,
// backslash, U+2028/U+2029), leaves alone (other multibyte UTF-8, E2 sequences that are not
// those two) or cuts (invalid UTF-8), and the widest numbers: the count is never below what
// the writer writes, and not above it either.
TEST(SerializedMessageBytes, CountsWhatTheWriterWrites) {
    // All 256 byte values, NUL and bytes invalid in UTF-8 included, so one text reaches every path
    // through the escaper and the cut.
    std::string everyByte;
    for (int c = 0; c < 256; ++c) everyByte += static_cast<char>(c);
    // The 1000 control characters are each written as a six-byte escape, 6000 bytes in all, where
    // counting by plain length would fall short.
    const std::string texts[] = {
        "",
        "Main entrance",
        "\x01\x1f\x7f\x00",
        std::string(1, '\0'),
        "\"\\/",
        "\b\t\n\f\r",
        "\xE2\x80\xA8 \xE2\x80\xA9",
        "\xE2\x80\xA7\xE2\x82\xAC",  // U+2027 and the euro sign: written as they are
        "\xE2\xE2\x80\xA8",          // a broken sequence, then U+2028
        "ends in half a separator \xE2\x80",
        "\xC3\xA5sa \xF0\x9F\x98\x80",
        "Jo\xff\xfeny",
        "\xED\xA0\x80 surrogate",
        everyByte,
        std::string(1000, '\x01'),
    };
    using Make = std::function<std::shared_ptr<Message>(const std::string&)>;
    // Each builder sets every text member of its record to the given text, and sets numbers at
    // their widest: a door_status of -1 is written with ten digits. Bytes kept outside the JSON
    // (reserved_bytes, photo_file) must not be counted.
    const std::pair<const char*, Make> records[] = {
        {"user message",
         [](const std::string& t) {
             auto m = std::make_shared<UserMessage>();
             m->name = t;
             return m;
         }},
        {"reader status",
         [](const std::string& t) {
             auto m = std::make_shared<ReaderStatus>();
             m->door_status = static_cast<DoorStatus>(-1);
             m->reader_mode = ReaderMode::Other;
             m->reader_id = t;
             return m;
         }},
        {"access event",
         [](const std::string& t) {
             auto m = std::make_shared<DhsMessage>();
             m->time = m->object_id = m->object_name = m->object_type = t;
             m->cardholder_id = m->first_name = m->last_name = m->message_description = t;
             m->reserved_bytes.assign(100, 1);  // never written
             return m;
         }},
        {"connection status",
         [](const std::string& t) {
             auto m = std::make_shared<ConnectionStatus>();
             m->time = t;
             m->state = static_cast<ConnectionState>(-2);
             return m;
         }},
        {"reader list",
         [](const std::string& t) {
             auto m = std::make_shared<ReaderCollection>();
             m->reader_count = 4000000000u;
             m->readers = {{t, t}, {"R2", t}, {t, ""}};
             return m;
         }},
        {"empty reader list",
         [](const std::string&) { return std::make_shared<ReaderCollection>(); }},
        {"photo",
         [](const std::string& t) {
             auto m = std::make_shared<Photo>();
             m->cardholder_id = t;
             m->photo_file.assign(500, 0x22);  // travels apart from the record
             return m;
         }},
        {"control-point list",
         [](const std::string& t) {
             auto m = std::make_shared<ControlPointCollection>();
             m->controlpoints = {{t, t}};
             return m;
         }},
        {"monitor-point list",
         [](const std::string& t) {
             auto m = std::make_shared<MonitorPointCollection>();
             m->monitorpoints = {{t, "d"}, {"M2", t}};
             return m;
         }},
        {"control-point status",
         [](const std::string& t) {
             auto m = std::make_shared<ControlPointStatus>();
             m->id = t;
             m->state = t;
             return m;
         }},
        {"monitor-point status",
         [](const std::string& t) {
             auto m = std::make_shared<MonitorPointStatus>();
             m->id = t;
             m->state = t;
             return m;
         }},
    };
    NS_CORE::testing::LogRecorder log;
    // One recorder and one capture serve the whole loop and only absorb lines and reports; their
    // counts are not checked here.
    NS_CORE::AssertCapture checks;  // the writer reports each text it cuts
    for (const auto& [what, make] : records) {
        for (std::size_t i = 0; i < std::size(texts); ++i) {
            SCOPED_TRACE(std::string(what) + ", text " + std::to_string(i));
            const std::shared_ptr<Message> m = make(texts[i]);
            const auto written = static_cast<std::size_t>(serializeMessage(*m).size());
            // Equality, not just at least: the count must neither fall short of the written bytes
            // nor go above them.
            EXPECT_EQ(serializedMessageBytes(*m), written);
        }
    }
}

// Texts drawn at random from the bytes the writer treats apart, in every record type: the
// count equals what the writer writes.
TEST(SerializedMessageBytes, MatchesTheWriterOnRandomTexts) {
    // Single bytes of multibyte characters, U+2028 and U+2029 among them, so that random draws
    // build whole characters and broken sequences alike. The control characters, quote, backslash,
    // slash, \x7f and \xff take the escaping and cutting paths.
    std::string alphabet = "a\xC3\xA5\xE2\x80\xA8\xA9\x01\x1f\n\"\\/\x7f\xff";
    // Added on its own because a string literal ends at its first NUL when read as a C string.
    alphabet += '\0';
    // A fixed seed gives the same texts on every run, so the round number of a failure can be
    // reproduced.
    std::mt19937 random(20240506);
    auto text = [&] {
        // Texts of 0 to 23 bytes, so empty texts come up as well.
        std::string t(random() % 24, ' ');
        for (char& c : t) c = alphabet[random() % alphabet.size()];
        return t;
    };
    NS_CORE::testing::LogRecorder log;
    NS_CORE::AssertCapture checks;
    for (int round = 0; round < 2000; ++round) {
        std::shared_ptr<Message> m;
        // The round number picks among five record types, so 2000 rounds give 400 of each.
        switch (round % 5) {
            case 0: {
                auto e = std::make_shared<DhsMessage>();
                e->time = text();
                e->object_name = text();
                e->cardholder_id = text();
                e->message_description = text();
                m = e;
                break;
            }
            case 1: {
                auto r = std::make_shared<ReaderCollection>();
                // Random counts and door statuses cover numbers of every width, from one digit to
                // ten.
                r->reader_count = static_cast<unsigned>(random());
                for (std::size_t n = random() % 5; n > 0; --n)
                    r->readers.push_back({text(), text()});
                m = r;
                break;
            }
            case 2: {
                auto p = std::make_shared<MonitorPointCollection>();
                for (std::size_t n = random() % 5; n > 0; --n)
                    p->monitorpoints.push_back({text(), text()});
                m = p;
                break;
            }
            case 3: {
                auto s = std::make_shared<ReaderStatus>();
                s->door_status = static_cast<DoorStatus>(random());
                s->reader_id = text();
                m = s;
                break;
            }
            default: {
                auto s = std::make_shared<ControlPointStatus>();
                s->id = text();
                s->state = text();
                m = s;
                break;
            }
        }
        const auto written = static_cast<std::size_t>(serializeMessage(*m).size());
        // ASSERT stops at the first mismatch and names its round.
        ASSERT_EQ(serializedMessageBytes(*m), written) << "round " << round;
    }
}

TEST(ApproximateMessageBytes, GrowsWithWhatTheRecordHolds) {
    Photo small, large;
    large.photo_file.resize(100000);
    // 100000 photo bytes must add at least 100000 to the estimate, since photo bytes are part of
    // what a queued record holds.
    EXPECT_GE(approximateMessageBytes(large), approximateMessageBytes(small) + 100000);
    ReaderCollection none, many;
    many.readers.resize(100, Reader("R", "a reader"));
    // 100 readers, each holding 1 + 8 = 9 bytes of text, must add strictly more than those 900
    // bytes.
    EXPECT_GT(approximateMessageBytes(many), approximateMessageBytes(none) + 100 * 9);
}

}  // namespace
