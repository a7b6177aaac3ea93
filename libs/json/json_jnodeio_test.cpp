/*
 * Tests the JSON reader and writer of JNodeIO and the JNode::fromJson entry that also takes
 * compressed blobs. Most tests run tables of cases in a loop under SCOPED_TRACE. Each case checks
 * the result, the stored reason, the log lines caught by LogRecorder and, on failure, that the
 * node keeps the value it had. The file replaces the global operator new so that one test can sum
 * the bytes its thread asks for while t_countAllocations is on. Helpers build the inputs: load
 * copies a text into an exact-size heap buffer, zeros and nested build documents at the value and
 * depth limits, and blob wraps zlib output in the eight-byte header that fromJson looks for.
 */
#include "json_jnodeio.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_log.h"
#include "core_ratelimitedcheck.h"
#include "core_testlog.h"
#include "core_time.h"
#include "json_compressor.h"
#include "core_sitelimit.h"

namespace {
// Declared here, defined below: counted by operator new while a test asks.
extern thread_local bool t_countAllocations;
// Declared here so the replaced operator new, defined before them, can name both; their
// definitions sit next to the allocation test that uses them.
extern thread_local std::size_t t_allocated;
}  // namespace

// The program's operator new counts the bytes asked for on a thread while that thread's test
// counts; otherwise it is malloc.
void* operator new(std::size_t size) {
    // The size is added before malloc is tried, so a request that then fails still counts. Frees
    // never subtract, so t_allocated is the total asked for, not the peak in use.
    if (t_countAllocations) t_allocated += size;
    // malloc(0) may return null, which would be taken as a failure here, so a zero-byte request
    // asks for one byte instead.
    if (void* p = std::malloc(size ? size : 1)) return p;
    // The plain operator new must never return null, so a failed malloc becomes std::bad_alloc.
    throw std::bad_alloc();
}
// These two are the pair of the operator new above: both ends use malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is the one the language may call when it knows the object's size; it frees the
// same way, so every block from the operator new above goes back through free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using NS_JSON::JArray;
using NS_JSON::JNode;
using NS_JSON::JNodeIO;
using NS_JSON::Val;

// Parses from a heap copy of exactly the text's size, so that a read past the end is caught
// by the address sanitizer.
bool load(const std::string& text, JNode& node, std::string* error = nullptr) {
    // An empty text still gets a one-byte buffer so that new[] has a real size, but length 0 is
    // passed, so the reader must not touch that byte.
    std::unique_ptr<char[]> copy(new char[text.size() ? text.size() : 1]);
    std::memcpy(copy.get(), text.data(), text.size());
    // No NUL follows the copied bytes, so a reader that relied on a terminator would read past the
    // block and the sanitizer would report it.
    return JNodeIO::Load(copy.get(), text.size(), node, error);
}

std::string save(const JNode& node) {
    // Save of a node that is not an object or array gives an empty buffer, whose chars() may be
    // null; building a std::string from a null pointer is undefined, hence the empty literal.
    GUniqueBuf buf = JNodeIO::Save(node);
    return std::string(buf.chars() ? buf.chars() : "", static_cast<std::size_t>(buf.size()));
}

// "[0,0,...,0]" holding count zeros: count + 1 values.
std::string zeros(std::size_t count) {
    // zeros(3) gives "[0,0,0]", 7 bytes, that is 2 * count + 1; the reserve of 2 * count + 2
    // covers it, so the loop does not reallocate.
    std::string s = "[";
    s.reserve(2 * count + 2);
    for (std::size_t i = 0; i < count; ++i) s += i ? ",0" : "0";
    return s + "]";
}

// nested(3, "[", "]") gives "[[[]]]": depth openings, then depth closings, so the innermost
// container is empty and sits depth - 1 levels below the top.
std::string nested(int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

// Load's error text and its WARN line must name the same failure, and a failed read must leave the
// node as it was.
TEST(JNodeIOLoadTest, SyntaxErrorsGiveTheirMessageInOneWarnLineAndKeepTheNode) {
    const struct {
        std::string text;
        // Bytes from 32 to 127 are shown quoted with their code, as in '\x7F' (127). A lower byte,
        // or one above 127 (negative as a signed char), shows only as its code, as in (12) and
        // (-61); literal errors show the bytes read in the same way, as in n(1)ll.
        std::string error;
    } cases[] = {
        {"", "unexpected end of input"},
        {" \t\r\n", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"{", "unexpected end of input"},
        {"{\"a\"", "unexpected end of input"},
        {"[1,]", "expected value, got ']' (93)"},
        {"x", "expected value, got 'x' (120)"},
        {"\x7F", "expected value, got '\x7F' (127)"},
        {"[\xC3\xA9]", "expected value, got (-61)"},
        {"\x0C", "expected value, got (12)"},
        {"{\"a\" 1}", "expected ':' in object, got '1' (49)"},
        {"{\"a\":1 \"b\":2}", "expected ',' in object, got '\"' (34)"},
        {"{1:2}", "expected '\"' in object, got '1' (49)"},
        {"{\"a\":1,}", "expected '\"' in object, got '}' (125)"},
        {"{'a':1}", "expected '\"' in object, got ''' (39)"},
        {"[1 2]", "expected ',' in list, got '2' (50)"},
        {"[1;2]", "expected ',' in list, got ';' (59)"},
        {"\"a\nb\"", "unescaped (10) in string"},
        {"\"a\x01\"", "unescaped (1) in string"},
        {"\"abc", "unexpected end of input in string"},
        {"\"abc\\", "unexpected end of input in string"},
        {"\"\\x\"", "invalid escape character 'x' (120)"},
        {"\"\\U0041\"", "invalid escape character 'U' (85)"},
        {"\"\\u12G4\"", "bad \\u escape: 12G4"},
        {"\"\\u12", "bad \\u escape: 12"},
        {"\"\\u", "bad \\u escape: "},
        {"\"\\ud83d\\uZZZZ\"", "bad \\u escape: ZZZZ"},
        {"tru", "parse error: expected true, got tru"},
        {"trUe", "parse error: expected true, got trUe"},
        {"nul!", "parse error: expected null, got nul!"},
        {"fals", "parse error: expected false, got fals"},
        {"tru\xF6", "parse error: expected true, got tru(-10)"},
        {"[n\x01ll]", "parse error: expected null, got n(1)ll"},
        {"01", "leading 0s not permitted in numbers"},
        {"-01", "leading 0s not permitted in numbers"},
        {"1.", "at least one digit required in fractional part"},
        {"1.e5", "at least one digit required in fractional part"},
        {"1e", "at least one digit required in exponent"},
        {"1e+", "at least one digit required in exponent"},
        {"1E-x", "at least one digit required in exponent"},
        {"-a", "invalid 'a' (97) in number"},
        {"-", "invalid (0) in number"},
        {"[-]", "invalid ']' (93) in number"},
        {"+1", "expected value, got '+' (43)"},
        {nested(202, "[", "]"), "exceeded maximum nesting depth"},
        {nested(201, "[", "]").insert(201, "1"), "exceeded maximum nesting depth"},
        {nested(202, "{\"k\":", "}").replace(202 * 5, 0, "1"), "exceeded maximum nesting depth"},
    };
    // nested(202) puts its innermost array at depth 201, one past MAX_DEPTH. The insert at 201
    // puts 1 inside 201 arrays, and the object case inserts 1 after 202 five-byte openings; all
    // three are refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // The node starts as a string rather than null, so the last check proves that failure
        // neither resets nor partly fills it.
        JNode node(Val("untouched"));
        std::string error;
        NS_CORE::testing::LogRecorder warn;
        EXPECT_FALSE(load(c.text, node, &error));
        EXPECT_EQ(error, c.error);
        // A syntax failure makes exactly one WARN line, holding the error in quotes after
        // "JNodeIO::Load - failed ".
        EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN),
                  std::vector<std::string>{"JNodeIO::Load - failed '" + c.error + "'"});
        EXPECT_EQ(node, JNode(Val("untouched")));
    }
}

// The quiet reader fails where the reader does, but writes nothing at all (no log line, no check
// report), whatever the input, and gives its reason in words that quote nothing of the text:
// among them the words of the bridge's settings scan, so that a caller can name them alike.
TEST(JNodeIOLoadTest, TheQuietReaderWritesNothingAndGivesAReasonThatQuotesNothing) {
    // The default value cap with objectOnly set.
    const NS_JSON::JQuietLimits object{NS_JSON::JNodeIO::MAX_VALUES, true};
    const struct {
        std::string text;
        std::string reason;
        // Several texts hold words such as "secret" or "password", so that any quoting of the text
        // in the reason or the log would show up in these checks.
        NS_JSON::JQuietLimits limits;
    } cases[] = {
        {"{\"password\":tru\xF6}", "parse error: expected true", {}},
        {"{\"a\":1} secret", "bytes after the object", {}},
        {"[1] secret", "bytes after the value", {}},
        {"[1 2]", "expected ',' in list", {}},
        {"{\"a\" 1}", "expected ':' in object", {}},
        {"{\"a\":1 \"b\":2}", "expected ',' in object", {}},
        {"{\"a\":1,}", "expected '\"' in object", {}},
        {"[1,x]", "expected value", {}},
        {"", "unexpected end of input", {}},
        {"{\"a\":[1,", "unterminated object", {}},
        {"{\"a\":\"secr", "unterminated string", {}},
        {"{\"a\":\"sec\\", "unterminated string", {}},
        {"{\"a\":\"se\ncret\"}", "control character in string", {}},
        {"{\"a\":\"se\\qcret\"}", "bad escape in string", {}},
        {"{\"a\":\"se\\u12G4cret\"}", "bad escape in string", {}},
        {"{\"password\":\"se\xFF"
         "cret\"}",
         "invalid UTF-8",
         {}},
        {"{\"pass\xC3word\":\"secret\"}", "invalid UTF-8", {}},
        {"{\"a\":-x}", "invalid number", {}},
        {"{\"a\":01}", "leading 0s not permitted in numbers", {}},
        {nested(202, "[", "]"), "exceeded maximum nesting depth", {}},
        {"[\"secret\"]", "not a JSON object", object},
        {"  \"secret\"", "not a JSON object", object},
        {"7", "not a JSON object", object},
        // A text that is not JSON says so whether or not an object is asked for: only JSON
        // can be of the wrong kind.
        {" \t", "unexpected end of input", object},
        {"not json secret", "parse error: expected null", object},
        {"secret", "expected value", object},
        {"[1] secret", "bytes after the value", object},
        {"{\"a\":1} [", "bytes after the object", object},
    };
    // Both channels are checked: LogRecorder for log lines and AssertCapture for check reports,
    // which Load makes for invalid UTF-8 (see InvalidUtf8IsCutInValuesButKeptInKeys).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        JNode node(Val("untouched"));
        std::string reason;
        NS_CORE::testing::LogRecorder log;
        NS_CORE::AssertCapture checks;
        EXPECT_FALSE(NS_JSON::JNodeIO::LoadQuietly(c.text, node, &reason, c.limits));
        // With objectOnly, a text that is not JSON still gets its syntax reason, and only
        // well-formed JSON of another kind gets "not a JSON object". "Bytes after the object" and
        // "bytes after the value" differ only by the kind of the top value.
        EXPECT_EQ(reason, c.reason);
        EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.texts());
        EXPECT_EQ(checks.count(), 0u);
        EXPECT_EQ(node, JNode(Val("untouched")));
    }
    // Successful quiet reads: default limits on a plain object, then objectOnly with whitespace
    // around the text and multibyte UTF-8 in both the member name and the value, which must come
    // through whole.
    JNode node;
    EXPECT_TRUE(NS_JSON::JNodeIO::LoadQuietly(std::string_view("{\"a\":1}"), node));
    EXPECT_EQ(node["a"].value()->int64(), 1);
    EXPECT_TRUE(
        NS_JSON::JNodeIO::LoadQuietly(" {\"\xC3\xA9\":\"\xE2\x82\xAC\"} ", node, nullptr, object));
    EXPECT_EQ(node["\xC3\xA9"].value()->text(), "\xE2\x82\xAC");
}

// A caller's cap on the number of values: a document at the cap is read, one value more is
// refused, and every kind of value counts (the object itself, members, elements, nulls).
TEST(JNodeIOLoadTest, TheQuietReadersValueCap) {
    // The object and its five members make six values. "[null,[],{},true]" is five values (the
    // array and its four elements), and the three nested objects plus 1 make four, so each case
    // accepts at its count and refuses one below it.
    const std::string settings =
        "{\"ip\":\"127.0.0.1\",\"user\":\"u\",\"password\":\"p\",\"local_port\":1,"
        "\"remote_port\":2}";  // six values
    const struct {
        std::string text;
        std::size_t maxValues;
        bool accepted;
    } cases[] = {
        {settings, 6, true},
        {settings, 5, false},
        {"[null,[],{},true]", 5, true},
        {"[null,[],{},true]", 4, false},
        {"{\"a\":{\"b\":{\"c\":1}}}", 4, true},
        {"{\"a\":{\"b\":{\"c\":1}}}", 3, false},
        {"7", 1, true},
        {"7", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at most " + std::to_string(c.maxValues));
        JNode node;
        std::string reason;
        // {c.maxValues, false} builds a JQuietLimits aggregate: the given cap without objectOnly.
        // A cap of 0 refuses even the single scalar "7".
        EXPECT_EQ(NS_JSON::JNodeIO::LoadQuietly(c.text, node, &reason, {c.maxValues, false}),
                  c.accepted);
        // On success the reason string is left as it started, empty.
        EXPECT_EQ(reason, c.accepted ? "" : "exceeded maximum number of values");
    }
}

// Bytes allocated through operator new on this thread while counting is on.
thread_local bool t_countAllocations = false;
// Thread-local, so only requests made by the thread that turned counting on are summed.
thread_local std::size_t t_allocated = 0;

// The cap refuses a large document before its values take memory: a text of 200,000 values
// costs the capped reader a few kilobytes, where reading it costs megabytes.
TEST(JNodeIOLoadTest, TheValueCapRefusesBeforeMemoryGrows) {
    // 200,000 zeros and the array make 200,001 values in about 400 KB of text.
    const std::string text = zeros(200000);
    // Counting is on only around the call: the text was built before, and the node is destroyed
    // after counting is off. t_allocated is reset each time, so the two calls are measured apart.
    auto allocatedBy = [&text](const NS_JSON::JQuietLimits& limits, bool& read) {
        JNode node;
        t_allocated = 0;
        t_countAllocations = true;
        read = NS_JSON::JNodeIO::LoadQuietly(text, node, nullptr, limits);
        t_countAllocations = false;
        return t_allocated;
    };
    bool read = false;
    // With a cap of 16 the reader stops after its sixteenth value, so it must stay under 64 KB
    // although the text is far longer.
    const std::size_t capped = allocatedBy({16, false}, read);
    EXPECT_FALSE(read);
    // Default limits: 200,001 values fit under MAX_VALUES, and building them must cost over 4 MiB,
    // which shows the capped run really stopped early.
    const std::size_t whole = allocatedBy({}, read);
    EXPECT_TRUE(read);
    EXPECT_LT(capped, 64u * 1024u);
    EXPECT_GT(whole, 4u * 1024u * 1024u);
}

TEST(JNodeIOLoadTest, TrailingDataNamesPositionAndLengthAndMarksThePlace) {
    JNode node;
    std::string error;
    NS_CORE::testing::LogRecorder warn;
    // "{\"a\":1}" ends at offset 7, the space is skipped, and reading stops at offset 8 of a
    // 9-byte text, hence "(8!=9)".
    EXPECT_FALSE(load("{\"a\":1} x", node, &error));
    EXPECT_EQ(error, "unexpected trailing (8!=9)");
    ASSERT_EQ(warn.texts(NS_CORE::LOG_WARN).size(), 1u);
    const std::string line = warn.texts(NS_CORE::LOG_WARN)[0];
    // Unlike syntax failures, this WARN line gives the reason unquoted, then a newline and a dump
    // in which ## marks the place, ending with the tail of the text quoted.
    const std::string head = "JNodeIO::Load - failed unexpected trailing (8!=9)\n";
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_NE(line.find("|20|##|78"), std::string::npos) << line;
    EXPECT_NE(line.find("1} x'"), std::string::npos) << line;
    // The node was null before the read and stays null.
    EXPECT_TRUE(node.isNull());

    // Two values one after the other, and a value followed by a NUL byte.
    EXPECT_FALSE(load("1 2", node));
    // The length 3 takes in the NUL byte, which the reader counts as trailing data rather than as
    // the end of the text.
    EXPECT_FALSE(load(std::string("[]\0", 3), node));
}

TEST(JNodeIOLoadTest, NestingLimitAcceptsDepth200) {
    JNode node;
    // nested(201) is the deepest array nesting accepted: the innermost empty array sits at depth
    // 200.
    ASSERT_TRUE(load(nested(201, "[", "]"), node));
    int depth = 0;
    // Counts the arrays that hold another array; there are 200, the last one holding the empty
    // innermost array.
    for (const JNode* n = &node; n->isArray() && !n->array()->empty(); n = &n->array()->front())
        ++depth;
    EXPECT_EQ(depth, 200);
    // "{\"k\":" is five bytes, so offset 200 * 5 falls just after the last opening; the empty
    // array placed there is at depth 200 and is accepted.
    EXPECT_TRUE(load(nested(200, "{\"k\":", "}").replace(200 * 5, 0, "[]"), node));
}

TEST(JNodeIOLoadTest, ADocumentHoldsAtMostMaxValues) {
    const struct {
        std::size_t zeros;
        bool accepted;
    } cases[] = {
        {JNodeIO::MAX_VALUES - 1, true},  // the array and its zeros: exactly the limit
        {JNodeIO::MAX_VALUES, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zeros);
        JNode node(Val("untouched"));
        std::string error;
        NS_CORE::testing::LogRecorder warn;
        EXPECT_EQ(load(zeros(c.zeros), node, &error), c.accepted);
        if (c.accepted) {
            ASSERT_TRUE(node.isArray());
            EXPECT_EQ(node.array()->size(), c.zeros);
        } else {
            EXPECT_EQ(error, "exceeded maximum number of values");
            EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN),
                      std::vector<std::string>{
                          "JNodeIO::Load - failed 'exceeded maximum number of values'"});
            EXPECT_EQ(node, JNode(Val("untouched")));
        }
    }
}

TEST(JNodeIOLoadTest, AcceptedValues) {
    // An 18-digit positive and a 17-digit negative stay integers, while an 18-digit negative and
    // even INT64_MAX become doubles. An exponent past the double range gives plus or minus
    // infinity rather than a failure, and "-0" reads as integer 0.
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::string text;
        JNode expected;
        bool integer;  // for numbers: held as an integer
    } cases[] = {
        {"42", JNode(Val(42)), true},
        {" \t\r\n-0 \n", JNode(Val(0)), true},
        {"0.5e-3", JNode(Val(0.0005)), false},
        {"1E2", JNode(Val(100.0)), false},
        {"-1.25", JNode(Val(-1.25)), false},
        {"123456789012345678", JNode(Val(std::int64_t{123456789012345678})), true},
        {"-12345678901234567", JNode(Val(std::int64_t{-12345678901234567})), true},
        {"-123456789012345678", JNode(Val(-123456789012345678.0)), false},
        {"9223372036854775807", JNode(Val(9223372036854775807.0)), false},
        {"1e400", JNode(Val(inf)), false},
        {"-1e400", JNode(Val(-inf)), false},
        {"\"s\"", JNode(Val("s")), false},
        {"true", JNode(Val(true)), false},
        {"false", JNode(Val(false)), false},
        {"null", JNode(), false},
        {"{}", JNode(NS_JSON::JObject{}), false},
        {"[ ]", JNode(JArray{}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JNode node(Val("before"));
        ASSERT_TRUE(load(c.text, node));
        EXPECT_EQ(node, c.expected);
        // The integer flag is checked only for number values; the other rows carry false, which
        // nothing reads.
        if (node.isValue() && node.value()->isNumber()) {
            EXPECT_EQ(node.value()->isInteger(), c.integer);
        }
    }
}

TEST(JNodeIOLoadTest, StringEscapesAndSurrogates) {
    const struct {
        std::string body;
        std::string bytes;
    } cases[] = {
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
        {R"(\u0000)", std::string(1, '\0')},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\ud83dA)",
         "\xED\xA0\xBD"
         "A"},
        {R"(\ud83d)", "\xED\xA0\xBD"},
        {R"(\ude00)", "\xED\xB8\x80"},
        {R"(\ud83d\ud83d\ude00)", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
        {R"(\ud83d\u0041)",
         "\xED\xA0\xBD"
         "A"},
        {R"(\ud83d\n)", "\xED\xA0\xBD\n"},
        {"raw \xC3\xA9 \xF0\x9F\x98\x80", "raw \xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        JNode node;
        ASSERT_TRUE(load("\"" + c.body + "\"", node));
        ASSERT_TRUE(node.isValue());
        EXPECT_EQ(node.value()->text(), c.bytes);
    }
}

TEST(JNodeIOLoadTest, InvalidUtf8IsCutInValuesButKeptInKeys) {
    // In a member name invalid UTF-8 is kept as is; in a string value the text is cut at the first
    // bad sequence, so "a\xC3(b" keeps only "a", and one check report is made.
    NS_CORE::AssertCapture reports;
    JNode node;
    ASSERT_TRUE(load("{\"k\xFF\":\"a\xC3(b\"}", node));
    EXPECT_EQ(reports.count(), 1u);
    ASSERT_TRUE(node.isObject());
    const JNode& value = node.object()->at("k\xFF");
    EXPECT_EQ(value.value()->text(), "a");
}

// A failure handler that logs as the default one does: it counts every report and writes
// its CRIT line unless the line is held back.
class CountingLoggingHandler {
public:
    // Saves the current handler so the destructor can put it back. The counter is static because
    // the handler is a plain function with no object, and each instance zeroes it.
    CountingLoggingHandler() : d_previous(NS_CORE::Assert::failureHandler()) {
        s_reports = 0;
        NS_CORE::Assert::setFailureHandler(&handle);
    }
    ~CountingLoggingHandler() { NS_CORE::Assert::setFailureHandler(d_previous); }
    int reports() const { return s_reports; }

private:
    // Every report is counted, but the CRIT line is written only when RateLimitedCheck does not
    // hold it back, so the count and the number of lines can differ.
    static bool handle(const char* kind, const char* file, int line, int,
                       const std::string& message) {
        ++s_reports;
        if (!NS_CORE::RateLimitedCheck::lineSuppressed())
            NS_LOG_RAW(NS_CORE::LOG_CRIT, "GASSERT failed at %s:%d (%s) (%s)", file, line, kind,
                       message);
        return false;
    }
    static inline int s_reports = 0;
    NS_CORE::AssertFailureHandler d_previous;
};

// A peer sending invalid UTF-8 over and over: every text is reported and cut, but the log
// gets a burst of lines and then one summary with the count.
TEST(JNodeIOLoadTest, InvalidUtf8FromAPeerIsReportedEveryTimeButLoggedInBursts) {
    // Resets the rate limiter so reports from earlier tests do not use up this burst, and uses a
    // manual clock so that time moves only when the test advances it.
    NS_CORE::RateLimitedCheck::resetAll();
    NS_CORE::ManualMonotonicClock clock;
    NS_CORE::testing::LogRecorder log;
    CountingLoggingHandler handler;
    const std::string site = "GASSERT failed at json_jnode_internal:";
    for (int i = 0; i < 12; ++i) {
        JNode node;
        ASSERT_TRUE(load("{\"user\":\"ab\xC3\x28\"}", node));
        EXPECT_EQ(node["user"], JNode(Val("ab")));
    }
    // All 12 texts are reported, but only kBurst CRIT lines reach the log and no summary yet,
    // since the window has not passed.
    EXPECT_EQ(handler.reports(), 12);
    EXPECT_EQ(log.count(NS_CORE::LOG_CRIT, site), NS_CORE::RateLimitedCheck::kBurst);
    EXPECT_EQ(log.count(NS_CORE::LOG_CRIT, "more times"), 0);

    // After one full window the next report logs a summary of the 12 - kBurst held lines as well
    // as its own line. Both carry the site text, so that count rises by two.
    clock.advanceMs(NS_CORE::RateLimitedCheck::kWindowSeconds * 1000);
    JNode node;
    ASSERT_TRUE(load("[\"\xFF\"]", node));
    EXPECT_EQ(handler.reports(), 13);
    EXPECT_EQ(
        log.count(NS_CORE::LOG_CRIT,
                  "(CHECKF) [" + std::to_string(12 - NS_CORE::RateLimitedCheck::kBurst) +
                      " more times in " +
                      std::to_string(NS_CORE::RateLimitedCheck::kWindowSeconds) + " seconds]"),
        1);
    EXPECT_EQ(log.count(NS_CORE::LOG_CRIT, site), NS_CORE::RateLimitedCheck::kBurst + 2);
}

TEST(JNodeIOLoadTest, DuplicateKeysKeepTheLastValue) {
    JNode node;
    // The later "a" replaces the earlier one even though it is of another kind, and the object
    // still has two members.
    ASSERT_TRUE(load(R"({"a":1,"b":[],"a":{"x":2}})", node));
    EXPECT_EQ(node.object()->size(), 2u);
    const JNode& a = node.object()->at("a");
    ASSERT_TRUE(a.isObject());
    EXPECT_EQ(a.object()->at("x"), JNode(Val(2)));
}

const char kDocument[] =
    "{\"message_type\":4,\"reader_count\":0,\"readers\":[{\"reader_id\":\"R1\",\"description\":"
    "\"Front "
    "door \\u00e9\"},{\"reader_id\":\"R2\",\"description\":\"Back \\\"door\\\"\\n\"}],"
    "\"nested\":{\"a\":[1,-2,0.5,1e3,true,false,null,[],{}],\"b\":\"\\ud83d\\ude00\\/\"},"
    "\"empty\":\"\",\"neg\":-0.25}";

// Every prefix shorter than the document fails and keeps the node, and each failure makes exactly
// one WARN line, so doc.size() prefixes (from the empty one up) give doc.size() lines.
TEST(JNodeIOLoadTest, EveryProperPrefixOfADocumentFails) {
    const std::string doc = kDocument;
    JNode node;
    ASSERT_TRUE(load(doc, node));
    NS_CORE::testing::LogRecorder quiet;
    for (std::size_t n = 0; n < doc.size(); ++n) {
        JNode partial(Val("keep"));
        EXPECT_FALSE(load(doc.substr(0, n), partial)) << n;
        EXPECT_EQ(partial, JNode(Val("keep"))) << n;
    }
    EXPECT_EQ(quiet.texts(NS_CORE::LOG_WARN).size(), doc.size());
}

TEST(JNodeIORoundTripTest, ReadWriteReadGivesEqualValues) {
    JNode first;
    ASSERT_TRUE(load(kDocument, first));
    const std::string text = save(first);
    JNode second;
    ASSERT_TRUE(load(text, second)) << text;
    EXPECT_EQ(first, second);
    // Member order is not fixed, so the two saved texts are compared by size while the nodes are
    // compared for equality.
    EXPECT_EQ(save(second).size(), text.size());

    // A large document: the writer grows its buffer many times.
    JNode big;
    // The loop appends 20,000 objects to the member this returns; their names carry quotes, tabs
    // and slashes, so the escaped output is long.
    JNode& list = big.arrayMember("items", 0);
    for (int i = 0; i < 20000; ++i) {
        JNode item;
        item["id"] = JNode(Val(i));
        item["name"] = JNode(Val("item \"" + std::to_string(i) + "\"\t/"));
        list.append(std::move(item));
    }
    const std::string bigText = save(big);
    JNode bigAgain;
    ASSERT_TRUE(load(bigText, bigAgain));
    EXPECT_EQ(big, bigAgain);
}

TEST(JNodeIORoundTripTest, ASecondRoundGivesTheSameText) {
    // Values whose first written form differs from their text: the second round must not
    // change it again.
    const struct {
        const char* in;
        const char* written;
    } cases[] = {
        {"[-1e-400]", "[0]"},
        {"[-0.0]", "[0]"},
        {"[-0]", "[0]"},
        {"[1e400,-1e400]", "[null,null]"},
        {"[0.1234567890123]", "[0.123457]"},
        {"[5.0,1e2]", "[5,100]"},
        {"[9223372036854775807]", "[9.22337e+18]"},
        {"[1.79769e308]", "[1.79769e+308]"},
        {"[4.9e-324]", "[4.94066e-324]"},
        {"[\"\\ud800\\u2028\\u0000\"]", "[\"\xED\xA0\x80\\u2028\\u0000\"]"},
    };
    for (const auto& c : cases) {
        JNode first, second;
        // The first write may change the value, but what it writes must read back to a node that
        // writes the same text again.
        ASSERT_TRUE(load(c.in, first)) << c.in;
        const std::string written = save(first);
        EXPECT_EQ(written, c.written) << c.in;
        ASSERT_TRUE(load(written, second)) << written;
        EXPECT_EQ(save(second), written) << c.in;
    }
}

TEST(JNodeIOSaveTest, StringEscapes) {
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", R"([""])"},
        {"a/b", R"(["a\/b"])"},
        {"tab\there", R"(["tab\there"])"},
        {"\b\f\n\r", R"(["\b\f\n\r"])"},
        {"q\"b\\", R"(["q\"b\\"])"},
        {std::string(1, '\0'), R"(["\u0000"])"},
        {"\x01", R"(["\u0001"])"},
        {"\x0B\x0E", R"(["\u000b\u000e"])"},
        {"\x1F", R"(["\u001f"])"},
        {"\x7F", "[\"\x7F\"]"},
        {"\xE2\x80\xA8", R"(["\u2028"])"},
        {"a\xE2\x80\xA9z", R"(["a\u2029z"])"},
        {"\xE2\x80\x41", "[\"\xE2\x80\x41\"]"},
        {"end\xE2\x80", "[\"end\xE2\x80\"]"},
        {"\xC3\xA9\xF0\x9F\x98\x80", "[\"\xC3\xA9\xF0\x9F\x98\x80\"]"},
    };
    for (const auto& c : cases) {
        JNode node;
        // Each string is wrapped in an array, since Save writes only an object or an array at the
        // top.
        node.append(JNode(Val(c.text)));
        EXPECT_EQ(save(node), c.json);
    }
    // Keys are escaped the same way.
    JNode object;
    object["k/\x01"] = JNode(Val(1));
    EXPECT_EQ(save(object), R"({"k\/\u0001":1})");
}

TEST(JNodeIOSaveTest, ScalarsAndEmptyContainers) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        JNode node;
        const char* json;
    } cases[] = {
        {JNode(Val(-5)), "-5"},
        {JNode(Val(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808"},
        {JNode(Val(0.5)), "0.5"},
        {JNode(Val(1234567.0)), "1.23457e+06"},
        {JNode(Val(1e-7)), "1e-07"},
        {JNode(Val(-0.0)), "0"},
        {JNode(Val(std::numeric_limits<double>::quiet_NaN())), "null"},
        {JNode(Val(inf)), "null"},
        {JNode(Val(-inf)), "null"},
        {JNode(Val(true)), "true"},
        {JNode(Val(false)), "false"},
        {JNode(), "null"},
        {JNode(NS_JSON::JObject{}), "{}"},
        {JNode(JArray{}), "[]"},
    };
    for (const auto& c : cases) {
        JNode node;
        node.append(c.node);
        EXPECT_EQ(save(node), std::string("[") + c.json + "]");
    }
    // Empty containers are accepted at the top.
    EXPECT_EQ(save(JNode(NS_JSON::JObject{})), "{}");
    EXPECT_EQ(save(JNode(JArray{})), "[]");
}

TEST(JNodeIOSaveTest, MembersAppearInEitherOrder) {
    JNode node;
    node["a"] = JNode(Val(1));
    node["b"] = JNode(Val("x"));
    const std::string text = save(node);
    // Members come out in no fixed order, so either order passes.
    EXPECT_TRUE(text == R"({"a":1,"b":"x"})" || text == R"({"b":"x","a":1})") << text;
}

TEST(JNodeIOSaveTest, OnlyObjectsAndArraysAreWrittenAtTheTop) {
    const JNode cases[] = {JNode(), JNode(Val(1)), JNode(Val("s"))};
    for (const JNode& node : cases) {
        NS_CORE::AssertCapture reports;
        // Null and scalars at the top give an empty buffer and exactly one CHECKF report, filed
        // under json_jnodeio.
        GUniqueBuf buf = JNodeIO::Save(node);
        EXPECT_EQ(buf.size(), 0);
        ASSERT_EQ(reports.count(), 1u);
        EXPECT_EQ(reports.reports()[0].file, "json_jnodeio");
        EXPECT_EQ(reports.reports()[0].kind, "CHECKF");
    }
}

TEST(JNodeIOSaveTest, SavingThroughTheNodeAppendsToTheBuffer) {
    GUniqueBuf out("ab", 2);
    JNode node;
    node.append(JNode(Val(1)));
    // node.save(out) appends after the buffer's existing content, so two calls after "ab" give
    // "ab[1][1]".
    node.save(out);
    node.save(out);
    EXPECT_EQ(std::string(out.chars(), static_cast<std::size_t>(out.size())), "ab[1][1]");
}

// A blob: header (magic, declared size) and the zlib stream of text.
std::string blob(const std::string& text, std::uint32_t declared) {
    // compressBound gives the largest size the stream can take, so compress always fits, and the
    // string is then cut to the size it wrote.
    uLongf size = compressBound(text.size());
    std::string stream(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(stream.data()), &size,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    stream.resize(size);
    std::string out(8, '\0');
    const std::uint32_t fields[2] = {NS_CORE::Compressor::MAGIC, declared};
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < 4; ++i) out[f * 4 + i] = static_cast<char>(fields[f] >> (8 * i));
    return out + stream;
}

TEST(JNodeFromJsonTest, ReadsPlainAndCompressedText) {
    const std::string doc = kDocument;
    JNode plain, packed;
    ASSERT_TRUE(plain.fromJson(doc));
    const std::string b = blob(doc, static_cast<std::uint32_t>(doc.size()));
    // fromJson sees the header, inflates the stream and reads the text, giving a node equal to the
    // plain read.
    ASSERT_TRUE(packed.fromJson(b.data(), b.size()));
    EXPECT_EQ(plain, packed);
}

// A 65 KB blob that inflates to 64 MiB of "[0,0,0,...]", 33.5 million values: refused by the
// reader once it has read its limit, not built.
TEST(JNodeFromJsonTest, ABlobOfTensOfMillionsOfValuesIsRefused) {
    const std::size_t inflated = NS_CORE::Compressor::MAX_UNCOMPRESSED;
    // (inflated - 2) / 2 zeros make a text of at most inflated - 1 bytes; the spaces pad it to
    // exactly the declared size and are trailing whitespace the reader accepts.
    std::string text = zeros((inflated - 2) / 2);
    text.resize(inflated, ' ');
    const std::string b = blob(text, static_cast<std::uint32_t>(inflated));
    // Frees the large text before the read, so the read's own memory is not mixed with it.
    text = std::string();
    EXPECT_LT(b.size(), 70u * 1024u);
    JNode node(Val(1));
    NS_CORE::testing::LogRecorder warn;
    EXPECT_FALSE(node.fromJson(b.data(), b.size()));
    EXPECT_EQ(node, JNode(Val(1)));
    const std::vector<std::string> warns = warn.texts(NS_CORE::LOG_WARN);
    ASSERT_FALSE(warns.empty());
    // The first WARN line is the value cap's failure from the reader, so the inflated text is
    // refused before its values are built.
    EXPECT_EQ(warns.front(), "JNodeIO::Load - failed 'exceeded maximum number of values'");
}

// The largest document the bridge handles, a list of 2,000 readers, passes plain and compressed.
TEST(JNodeFromJsonTest, AListOf2000DevicesPasses) {
    JNode list;
    NS_JSON::JObjectW w(list);
    w.set("message_type", 4).set("reader_count", 0);
    // With the object, its two scalars, the array and three values per reader, the document holds
    // 6,004 values, far under MAX_VALUES.
    JNode& readers = w.setArray("readers", 2000);
    for (int i = 0; i < 2000; ++i) {
        JNode reader;
        NS_JSON::JObjectW(reader)
            .set("reader_id", "{6F9619FF-8B86-D011-B42D-" + std::to_string(100000000000 + i) + "}")
            .set("description", "Reader " + std::to_string(i) + ", building A, floor 3");
        readers.append(std::move(reader));
    }
    const std::string text = save(list);
    const std::string b = blob(text, static_cast<std::uint32_t>(text.size()));
    // The same document goes through fromJson once as plain text and once as a blob.
    for (const std::string* input : {&text, &b}) {
        JNode node;
        ASSERT_TRUE(node.fromJson(input->data(), input->size()));
        EXPECT_EQ(node, list);
    }
}

TEST(JNodeFromJsonTest, ABlobThatDoesNotInflateFailsWithAWarnLine) {
    const std::string doc = kDocument;
    std::string b = blob(doc, static_cast<std::uint32_t>(doc.size()));
    // Keeps the header and half the stream, so inflating fails.
    b.resize(8 + (b.size() - 8) / 2);  // cut in the middle of the stream
    JNode node(Val(1));
    // Resets the line limiter so that the first failure's lines are not held back by earlier
    // tests.
    NS_CORE::RateLimitedLine::resetAll();
    NS_CORE::testing::LogRecorder warn;
    EXPECT_FALSE(node.fromJson(b.data(), b.size()));
    EXPECT_EQ(node, JNode(Val(1)));
    const std::string mine =
        "JSON::JNode::fromJson - failed decompressing (" + std::to_string(b.size()) + " bytes)";
    const std::vector<std::string> warns = warn.texts(NS_CORE::LOG_WARN);
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns.back(), mine);
    // fromJson's own line, with the blob size, is the last WARN line and appears only once.
    EXPECT_EQ(std::count(warns.begin(), warns.end(), mine), 1);

    // A peer sending such blobs in numbers: each of the two lines (the inflater's and this
    // one) goes through its site's limit.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(node.fromJson(b.data(), b.size()));
    // Each of the two sites may write at most kBurst + 1 lines over all 51 calls.
    EXPECT_LE(warn.texts(NS_CORE::LOG_WARN).size(), 2u * (NS_CORE::RateLimitedLine::kBurst + 1));
}

TEST(JNodeFromJsonTest, TheMagicCountsOnlyFromEightBytes) {
    // Seven bytes starting with the magic are plain text, and not JSON.
    const char seven[] = {'\xAB', '\xAB', '\x12', '\x12', '1', '2', '3'};
    NS_CORE::AssertCapture reports;
    JNode node;
    NS_CORE::testing::LogRecorder warn;
    EXPECT_FALSE(node.fromJson(seven, sizeof seven));
    EXPECT_EQ(reports.count(), 0u);
    ASSERT_EQ(warn.texts(NS_CORE::LOG_WARN).size(), 1u);
    EXPECT_EQ(warn.texts(NS_CORE::LOG_WARN)[0],
              "JNodeIO::Load - failed 'expected value, got (-85)'");
}

// The examples at the top of json_jnodeio.h, as they stand there.
bool readCommand(const void* data, std::size_t length, std::string& word, std::string& readerId) {
    NS_JSON::JNode command;
    // A failed read has already made its WARN line, so the caller only returns false.
    if (!command.fromJson(data, length)) return false;  // the reader has logged why
    std::int32_t firstError = 0;
    // JObjectR keeps the first error in firstError; a get that fails leaves its target as it was,
    // and later gets still run, so "lock" is stored although reader_id is missing. The number 12
    // is read into the string as "12".
    NS_JSON::JObjectR(command, firstError).get("command", word).get("reader_id", readerId);
    return firstError == 0;  // else NS_JSON::JErrors::text(firstError) says what failed
}

GUniqueBuf readerStatus(const std::string& readerId, int doorStatus) {
    NS_JSON::JNode event;
    NS_JSON::JObjectW(event)
        .set("message_type", 1)
        .set("door_status", doorStatus)
        .set("reader_id", readerId);
    // The builder sets three members; Save returns the compact text.
    return NS_JSON::JNodeIO::Save(event);  // compact text, members in no fixed order
}

TEST(JNodeIOExample, ReadsACommand) {
    const std::string plain = R"({"command":"temp_unlock","reader_id":12})";
    const struct {
        std::string payload;
        bool ok;
        std::string word, readerId, error;
    } cases[] = {
        {plain, true, "temp_unlock", "12", ""},
        {blob(plain, static_cast<std::uint32_t>(plain.size())), true, "temp_unlock", "12", ""},
        {R"({"command":"lock"})", false, "lock", "", "JObjectR::get - reader_id not present"},
        {R"({"command":)", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        NS_CORE::testing::LogRecorder log;
        std::string word, readerId;
        EXPECT_EQ(readCommand(c.payload.data(), c.payload.size(), word, readerId), c.ok);
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(readerId, c.readerId);
        if (!c.error.empty()) {
            EXPECT_EQ(NS_JSON::JErrors::text(0), c.error);
        }
    }
}

TEST(JNodeIOExample, WritesAnEvent) {
    const GUniqueBuf out = readerStatus("R7", 1);
    const std::string text(out.chars(), static_cast<std::size_t>(out.size()));
    // Compact output holds no space or newline.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    JNode read;
    ASSERT_TRUE(load(text, read));
    JNode expected;
    expected["message_type"] = JNode(Val(1));
    expected["door_status"] = JNode(Val(1));
    expected["reader_id"] = JNode(Val("R7"));
    // The text is read back and compared as a node, because member order is not fixed.
    EXPECT_EQ(read, expected);
}

}  // namespace
