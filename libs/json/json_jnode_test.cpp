/*
 * Tests the JSON node model: read and write access to members, kind changes, arrays, equality,
 * Val's conversions, copies and text forms, the per-thread JErrors ring, the JObjectR reader's
 * error chain, UTF-8 checking and the JObjectW writer. Most tests find which errors an operation
 * recorded by running it inside errorsOf, which reads the ring between the counter values before
 * and after the call. Tests on the main thread share one ring, so only the ring test depends on
 * absolute ids, and it runs on a fresh thread.
 */
#include "json_jnode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "core_assert.h"

namespace {

using NS_JSON::JArray;
using NS_JSON::JErrors;
using NS_JSON::JNode;
using NS_JSON::JObjectR;
using NS_JSON::JObjectW;
using NS_JSON::Val;

// Errors recorded by call on this thread, oldest first.
template <class F>
std::vector<std::string> errorsOf(F&& call) {
    // More than 16 errors in one call would push the oldest out of the ring, and those would read
    // back as "unknown error".
    const std::int32_t before = JErrors::counter();
    call();
    std::vector<std::string> texts;
    for (std::int32_t id = before + 1; id <= JErrors::counter(); ++id)
        texts.push_back(JErrors::text(id));
    return texts;
}

TEST(JNodeTest, ReadAccessGivesNullNodeAndRecordsOnlyForNonObjects) {
    JNode object;
    object["present"] = JNode(Val(1));
    JNode array;
    array.append(JNode(Val(1)));
    const JNode value(Val("x"));
    const JNode null;

    const struct {
        const char* name;
        const JNode* node;
        std::vector<std::string> errors;
    } cases[] = {
        {"object, absent key", &object, {}},
        {"array", &array, {"JNode::operator[] - not Object"}},
        {"value", &value, {"JNode::operator[] - not Object"}},
        {"null", &null, {"JNode::operator[] - not present"}},
    };
    for (const auto& c : cases) {
        // The const reference selects the reading operator[]; the non-const one would turn the
        // node into an object.
        const JNode& reader = *c.node;
        const JNode* got = nullptr;
        // Each case records exactly its listed errors and still returns the shared null node.
        EXPECT_EQ(errorsOf([&] { got = &reader["missing"]; }), c.errors) << c.name;
        EXPECT_EQ(got, &JNode::nullNode()) << c.name;
    }
    const JNode& reader = object;
    EXPECT_EQ(reader["present"].value()->int64(), 1);
    // Reading must not have changed the nodes.
    EXPECT_TRUE(array.isArray());
    EXPECT_EQ(object.object()->size(), 1u);
}

TEST(JNodeTest, WriteAccessTurnsNonObjectsIntoObjects) {
    JNode node;
    node.append(JNode(Val(1)));
    // node starts as a one-element array; writing access discards that array for an object whose
    // only member, "x", is null.
    node["x"];
    ASSERT_TRUE(node.isObject());
    ASSERT_EQ(node.object()->size(), 1u);
    EXPECT_TRUE(node.object()->at("x").isNull());

    // set replaces x and adds y, leaving two members.
    node.set("x", JNode(Val(2)));
    node.set("y", JNode(Val(true)));
    EXPECT_EQ(node.object()->size(), 2u);
    EXPECT_EQ(node["x"].value()->int64(), 2);
}

TEST(JNodeTest, SetTypeGivesFreshContentOfEachKind) {
    const struct {
        std::int32_t kind;
        bool (JNode::*is)() const;
    } cases[] = {{JNode::KIND_NULL, &JNode::isNull},
                 {JNode::KIND_VALUE, &JNode::isValue},
                 {JNode::KIND_OBJECT, &JNode::isObject},
                 {JNode::KIND_ARRAY, &JNode::isArray}};
    for (const auto& c : cases) {
        JNode node;
        node["old"] = JNode(Val(1));
        // The "old" member is discarded whichever kind is chosen.
        node.setType(c.kind);
        EXPECT_EQ(node.kind(), c.kind);
        EXPECT_TRUE((node.*c.is)());
        if (node.isObject()) {
            EXPECT_TRUE(node.object()->empty());
        }
        if (node.isValue()) {
            // A fresh value holds bool false.
            EXPECT_EQ(*node.value(), Val(false));
        }
    }
}

TEST(JNodeTest, ArraysKeepExistingContentAndReplaceOthers) {
    JNode node;
    // The 4 only reserves room; the array starts empty.
    JNode& list = node.arrayMember("list", 4);
    list.append(JNode(Val(1)));
    // An existing array stays as it is.
    EXPECT_EQ(node.arrayMember("list", 10).array()->size(), 1u);
    node["scalar"] = JNode(Val(3));
    // A scalar member is replaced by an empty array.
    EXPECT_TRUE(node.arrayMember("scalar", 2).array()->empty());
    EXPECT_THROW(
        {
            try {
                // One above the limit throws. The rethrow lets EXPECT_THROW see the exception type
                // after its message has been checked.
                node.arrayMember("huge", 107374183);
            } catch (const std::length_error& e) {
                EXPECT_STREQ(e.what(), "vector<T> too long");
                throw;
            }
        },
        std::length_error);

    JNode scalar(Val(5));
    // makeArray drops the scalar.
    scalar.makeArray();
    EXPECT_TRUE(scalar.isArray() && scalar.array()->empty());
}

TEST(JNodeTest, AppendingANodeToItselfCopiesTheOldContent) {
    JNode node;
    node.append(JNode(Val(1)));
    node.append(JNode(Val(2)));
    // The copy taken before appending holds the two old elements, so the third element is an array
    // of size 2, not 3.
    node.append(node);
    ASSERT_EQ(node.array()->size(), 3u);
    const JNode& inner = (*node.array())[2];
    ASSERT_TRUE(inner.isArray());
    EXPECT_EQ(inner.array()->size(), 2u);
}

TEST(JNodeTest, EqualityIgnoresMemberOrderAndNumberForm) {
    JNode a, b;
    a["x"] = JNode(Val(1));
    a["y"] = JNode(Val("t"));
    b["y"] = JNode(Val("t"));
    // Key order differs and x is 1.0 instead of 1, yet the nodes are still equal.
    b["x"] = JNode(Val(1.0));
    EXPECT_EQ(a, b);
    b["x"] = JNode(Val(1.5));
    EXPECT_NE(a, b);
    // A text and a number differ by kind, and null differs from bool false.
    EXPECT_NE(JNode(Val("1")), JNode(Val(1)));
    EXPECT_NE(JNode(), JNode(Val(false)));
}

TEST(ValTest, DoublesOutsideTheIntegerRangeKeepNoGarbageInteger) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles are never integers. int64() truncates toward zero inside [-2^63, 2^63) and gives 0
    // elsewhere. 2^63 itself is outside the range, while -2^63 is inside and gives INT64_MIN.
    const struct {
        double d;
        std::int64_t cut;
    } cases[] = {{2.9, 2},
                 {-2.9, -2},
                 {1e300, 0},
                 {-1e300, 0},
                 {nan, 0},
                 {inf, 0},
                 {-inf, 0},
                 {9223372036854775808.0, 0},
                 {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : cases) {
        Val v(c.d);
        EXPECT_FALSE(v.isInteger());
        EXPECT_EQ(v.int64(), c.cut) << c.d;
    }
    // An integer value also reports its double.
    Val i(std::int64_t{-7});
    EXPECT_TRUE(i.isInteger());
    EXPECT_EQ(i.dbl(), -7.0);
}

TEST(ValTest, CopiesMovesAndAssignmentsAcrossKindsKeepEveryAccessor) {
    const std::string longText(100, 'x');
    // The samples cover all three kinds, a uint64 past INT64_MAX and two string lengths, so every
    // pair of kinds meets in the assignment loop.
    const Val samples[] = {
        Val(),        Val(true),    Val(-7), Val(2.5), Val(std::uint64_t{18446744073709551615ULL}),
        Val("short"), Val(longText)};
    // Compares every accessor, so a copy that left the wrong union member live would show up.
    auto same = [](const Val& a, const Val& b) {
        EXPECT_EQ(a.kind(), b.kind());
        EXPECT_EQ(a.isInteger(), b.isInteger());
        EXPECT_EQ(a.text(), b.text());
        EXPECT_EQ(a.int64(), b.int64());
        EXPECT_EQ(a.dbl(), b.dbl());
        EXPECT_EQ(a.boolean(), b.boolean());
    };
    // Accessors of the other kinds give empty content.
    EXPECT_EQ(Val(-7).text(), "");
    EXPECT_EQ(Val(2.5).int64(), 2);
    EXPECT_EQ(Val(-7).dbl(), -7.0);
    // The big unsigned value reads back as its own double, not as a negative int64.
    EXPECT_EQ(Val(std::uint64_t{18446744073709551615ULL}).dbl(), 18446744073709551615.0);
    EXPECT_EQ(Val(longText).int64(), 0);
    EXPECT_EQ(Val(longText).dbl(), 0.0);
    EXPECT_FALSE(Val(1).boolean());
    EXPECT_EQ(Val(true).text(), "");
    // Copy and move construction, then copy and move assignment from each sample over each sample.
    // This covers both the string-to-string path and the destroy-and-rebuild path.
    for (const Val& from : samples) {
        Val copy(from);
        same(copy, from);
        Val moved(std::move(copy));
        same(moved, from);
        for (const Val& to : samples) {
            Val assigned(to);
            assigned = from;
            same(assigned, from);
            Val moveAssigned(to);
            Val source(from);
            moveAssigned = std::move(source);
            same(moveAssigned, from);
        }
    }
}

TEST(ValTest, AsIntConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* kRange = "Val::asInt - out of range for int";
    const char* kString = "Val::asInt - failed converting from String";
    // Edge examples: -2147483648.9 truncates to INT32_MIN and 2147483647.9 to INT32_MAX, while
    // 2147483648.0 fails. "2147483648" parses as an integer, is out of range and fails with the
    // string error, not the range error.
    const struct {
        Val v;
        std::int32_t result;
        const char* error;  // null: none
    } cases[] = {
        {Val(true), 1, nullptr},
        {Val(false), 0, nullptr},
        {Val(42), 42, nullptr},
        {Val(std::int64_t{3000000000}), 0, kRange},
        {Val(std::int64_t{-2147483648}), -2147483647 - 1, nullptr},
        {Val(std::int64_t{-2147483649}), 0, kRange},
        {Val(2.9), 2, nullptr},
        {Val(-2147483648.9), -2147483647 - 1, nullptr},
        {Val(2147483647.9), 2147483647, nullptr},
        {Val(2147483648.0), 0, kRange},
        {Val(3e9), 0, kRange},
        {Val(nan), 0, kRange},
        {Val(std::numeric_limits<double>::infinity()), 0, kRange},
        {Val(" 42 "), 42, nullptr},
        {Val("-17"), -17, nullptr},
        {Val("2.9"), 2, nullptr},
        {Val("-2.9"), -2, nullptr},
        {Val("2147483648"), 0, kString},
        {Val("-2147483648"), -2147483647 - 1, nullptr},
        {Val("1e10"), 0, kString},
        {Val("-1e10"), 0, kString},
        {Val("nan"), 0, kString},
        {Val("inf"), 0, kString},
        {Val("12abc"), 0, kString},
        {Val(""), 0, kString},
    };
    for (const auto& c : cases) {
        // out starts at -99 to show that asInt always overwrites it, with 0 on failure.
        std::int32_t out = -99;
        bool ok = false;
        auto errors = errorsOf([&] { ok = c.v.asInt(out); });
        SCOPED_TRACE(c.v.asString());
        EXPECT_EQ(out, c.result);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(ValTest, TextForms) {
    const struct {
        Val v;
        const char* text;
    } cases[] = {
        {Val("as is"), "as is"},
        {Val(-5), "-5"},
        {Val(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {Val(0.5), "0.5"},
        {Val(1234567.0), "1.23457e+06"},
        {Val(1e-7), "1e-07"},
        {Val(true), "true"},
        {Val(false), "false"},
    };
    // asString always succeeds and replaces out's old text.
    for (const auto& c : cases) {
        std::string out = "old";
        EXPECT_TRUE(c.v.asString(out));
        EXPECT_EQ(out, c.text);
    }
}

TEST(JErrorsTest, RingKeepsSixteenEntriesAndIdZeroIsTheNewest) {
    // A thread of its own starts with a fresh record.
    std::thread([] {
        EXPECT_EQ(JErrors::counter(), 0);
        std::int32_t first = JErrors::add("e1");
        EXPECT_EQ(first, 1);
        // Sixteen entries fill the ring exactly, so e1 is still present.
        for (int i = 2; i <= 16; ++i) JErrors::add("e" + std::to_string(i));
        EXPECT_EQ(JErrors::text(first), "e1");
        // The 17th entry lands in e1's slot, so id 1 reads "unknown error" while id 2 survives.
        std::int32_t seventeenth = JErrors::add("e17");
        EXPECT_EQ(seventeenth, 17);
        EXPECT_EQ(JErrors::text(first), "unknown error");
        EXPECT_EQ(JErrors::text(2), "e2");
        EXPECT_EQ(JErrors::text(0), "e17");
        // An id never issued is not found.
        EXPECT_EQ(JErrors::text(99), "unknown error");
    }).join();
}

TEST(JObjectRTest, ChainOfReadsKeepsTheFirstErrorAndLeavesOutputsOnFailure) {
    JNode node;
    node["a"] = JNode(Val("12"));
    node["b"] = JNode(Val(true));
    node["c"].makeArray();
    node["n"] = JNode(Val(std::int64_t{3000000000}));

    std::int32_t firstError = 0;
    std::int32_t a = 0, b = 0, c = -1, d = -1, n = -1;
    std::string bText, cText = "keep";
    JObjectR reader(node, firstError);
    // "a" converts from the text "12" and "b" from true to 1. "c" is an array and fails, leaving c
    // at -1.
    auto errors = errorsOf([&] { reader.get("a", a).get("b", b).get("c", c); });
    EXPECT_EQ(errors, std::vector<std::string>{"JObjectR::get - failed converting c"});
    const std::int32_t cError = JErrors::counter();
    EXPECT_EQ(firstError, cError);

    // This chain records four errors: the array read as text, the absent key, and for n both
    // asInt's range error and the reader's own.
    errors = errorsOf([&] { reader.get("b", bText).get("c", cText).get("d", d).get("n", n); });
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "JObjectR::get - failed converting c", "JObjectR::get - d not present",
                  "Val::asInt - out of range for int", "JObjectR::get - failed converting n"}));
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(bText, "true");
    EXPECT_EQ(cText, "keep");
    // firstError still names c's failure from the first chain.
    EXPECT_EQ(firstError, cError);
    EXPECT_EQ(JErrors::text(firstError), "JObjectR::get - failed converting c");
}

TEST(JObjectRTest, NonObjectsAreReportedAndReadAsEmpty) {
    const struct {
        JNode node;
        const char* error;
    } cases[] = {{JNode(), "JObjectR - empty node"},
                 {JNode(Val(1)), "JObjectR - not an object"},
                 {JNode(JArray{}), "JObjectR - not an object"}};
    for (const auto& c : cases) {
        std::int32_t firstError = 0;
        std::string out = "keep";
        // The constructor's error comes first, then the null node's "not present" from operator[],
        // and finally the reader's own error for k.
        auto errors = errorsOf([&] { JObjectR(c.node, firstError).get("k", out); });
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.error);
        EXPECT_EQ(JErrors::text(firstError), c.error);
        EXPECT_EQ(errors.back(), "JObjectR::get - k not present");
        EXPECT_EQ(out, "keep");
    }
}

TEST(JObjectRTest, SetErrorKeepsAnEarlierFirstError) {
    JNode node;
    node.setType(JNode::KIND_OBJECT);
    std::int32_t firstError = 0;
    JObjectR reader(node, firstError);
    reader.setError("mine");
    const std::int32_t mine = firstError;
    EXPECT_EQ(JErrors::text(mine), "mine");
    // A later setError leaves firstError at the first id.
    reader.setError("later");
    EXPECT_EQ(firstError, mine);
}

TEST(CheckUtf8Test, InvalidTextIsReportedOnceAndCutAtTheBadSequence) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain ascii text longer than eight", "plain ascii text longer than eight"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC0\x80", "\xC0\x80"},          // overlong: not rejected
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogate: not rejected
        {"a\xC3\x28", "a"},
        {"abcdefgh\x80", "abcdefgh"},
        {"ab\xE2\x82", "ab"},
        {"x\xF0\x9F\x98", "x"},
        {"\xF8\x88\x80\x80\x80", ""},
        {"\xFF", ""},
        {"ok\xC3", "ok"},
    };
    // Each invalid text is cut before its first bad sequence and gives one CHECKF report. A fresh
    // AssertCapture per case counts only that case.
    for (const auto& c : cases) {
        NS_CORE::AssertCapture reports;
        std::string text = c.in;
        const bool valid = NS_JSON::checkUtf8(text);
        EXPECT_EQ(text, c.out);
        EXPECT_EQ(valid, c.in == c.out);
        // Valid texts produce no report at all.
        EXPECT_EQ(reports.count(), valid ? 0u : 1u);
        if (!valid && reports.count() == 1) {
            auto r = reports.reports().front();
            EXPECT_EQ(r.kind, "CHECKF");
            EXPECT_EQ(r.file, "json_jnode_internal");
            EXPECT_EQ(r.level, 0);
            EXPECT_FALSE(r.message.empty());
        }
    }
}

TEST(JObjectWTest, SetsMembersAndChecksTexts) {
    JNode node;
    NS_CORE::AssertCapture reports;
    // Only the string member is checked: its invalid tail gives one report and is cut, leaving
    // "a".
    JObjectW(node)
        .set<int>("i", -3)
        .set<std::string>("s", "a\xC3\x28")
        .set<unsigned>("u", 4000000000u);
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_EQ(node["s"].value()->text(), "a");
    EXPECT_EQ(node["i"].value()->int64(), -3);
    EXPECT_TRUE(node["i"].value()->isInteger());
    // 4000000000 stays an integer, beyond int32 range but within int64.
    EXPECT_EQ(node["u"].value()->int64(), 4000000000);

    JNode& list = JObjectW(node).setArray("list", 3);
    EXPECT_TRUE(list.isArray());
    // setArray returns the stored member itself, not a copy.
    EXPECT_EQ(&list, &node["list"]);
}

}  // namespace
