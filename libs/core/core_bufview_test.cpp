/*
 * Tests GBufView's range checks alongside GUniqueBuf and GConstBuf. A table of failing calls runs
 * each case on a fresh Buffers under an AssertCapture. Each case checks the exception's exact type
 * and what() text, that a report arrived with the expected message, and that no buffer changed.
 * The remaining tests cover GBufView's boundary cases: the end pointer after a report, copyTo with
 * n = 0, sub-views sharing the parent's bytes, invalid construction and as<T>.
 */
#include "core_bufview.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "core_constbuf.h"
#include "core_uniquebuf.h"
#include "core_varargs.h"

namespace {

using NS_CORE::AssertCapture;

std::string lastMessage(const AssertCapture& capture) {
    const auto reports = capture.reports();
    return reports.empty() ? std::string("<none>") : reports.back().message;
}

// The objects every range failure below works on; after a throw they must be as they were.
struct Buffers {
    const char text[5] = "abcd";
    GBufView view{text, 4};
    GBufView emptyView;
    GUniqueBuf unique{"xyz", 3, 2, 1};  // 2 bytes of head room, 1 of tail room
    GUniqueBuf emptyUnique;
    GConstBuf constant{"pq", 2};
    GConstBuf emptyConst;
    char dst[8] = {};
};

struct RangeFailure {
    const char* call;
    std::function<void(Buffers&)> action;
    // Compared with the thrown object's dynamic type, so this is an exact match: a length_error
    // fails where out_of_range is expected, although both derive from logic_error.
    std::type_index exception;
    const char* what;
    // Expected message of the last report; null: not pinned (pointer texts).
    const char* message;
};

TEST(BufferRangeFailures, ReportThenThrowAndLeaveTheBufferUnchanged) {
    // With a 32-bit sum, UINT32_MAX + 2 would wrap to 1 and pass a size of 4. Widened to 64 bits
    // it is 4294967297, which exceeds 4 and throws.
    const std::uint32_t kWraps = UINT32_MAX;  // offset whose 32-bit sum with a length wraps
    const std::vector<RangeFailure> cases = {
        {"GBufView::dataAt(5) of 4", [](Buffers& b) { b.view.dataAt(5); },
         typeid(std::out_of_range), "GBufView:dataAt", "5,4"},
        {"GBufView::copyTo(n=5) of 4", [](Buffers& b) { b.view.copyTo(b.dst, 5); },
         typeid(std::out_of_range), "GBufView:copyTo", "0+5>4"},
        {"GBufView::copyTo(null)", [](Buffers& b) { b.view.copyTo(nullptr, 2); },
         typeid(std::out_of_range), "GBufView:copyTo", "2"},
        {"GBufView::truncated(5) of 4", [](Buffers& b) { b.view.truncated(5); },
         typeid(std::length_error), "GBufView:truncated", nullptr},
        {"GBufView::truncated(1) of empty", [](Buffers& b) { b.emptyView.truncated(1); },
         typeid(std::logic_error), "GBufView:truncated", ""},
        {"GBufView::segmented(5,-1) of 4", [](Buffers& b) { b.view.segmented(5, -1); },
         typeid(std::length_error), "GBufView:segmented", "5>4"},
        {"GBufView::segmented(2,3) of 4", [](Buffers& b) { b.view.segmented(2, 3); },
         typeid(std::length_error), "GBufView:segmented", "2+3>4"},
        {"GBufView::segmented(2^32-1,2) of 4", [=](Buffers& b) { b.view.segmented(kWraps, 2); },
         typeid(std::length_error), "GBufView:segmented", nullptr},
        {"GBufView::segmented(1,INT32_MAX) of 4",
         [](Buffers& b) { b.view.segmented(1, INT32_MAX); }, typeid(std::length_error),
         "GBufView:segmented", "1+2147483647>4"},
        {"GBufView::segmented(0,1) of empty", [](Buffers& b) { b.emptyView.segmented(0, 1); },
         typeid(std::logic_error), "GBufView:segmented", ""},
        {"GUniqueBuf::dataAt(4) of 3", [](Buffers& b) { b.unique.dataAt(4); },
         typeid(std::out_of_range), "GUniqueBuf:dataAt", "4,3"},
        {"GUniqueBuf::copyFrom(2 at 2) into 3", [](Buffers& b) { b.unique.copyFrom("12", 2, 2); },
         typeid(std::out_of_range), "GUniqueBuf:copyFrom", "2+2>3"},
        {"GUniqueBuf::copyFrom(2 at 2^32-1)",
         [=](Buffers& b) { b.unique.copyFrom("12", 2, kWraps); }, typeid(std::out_of_range),
         "GUniqueBuf:copyFrom", nullptr},
        {"GUniqueBuf::copyFrom(null)", [](Buffers& b) { b.unique.copyFrom(nullptr, 1, 0); },
         typeid(std::out_of_range), "GUniqueBuf:copyFrom", "1"},
        {"GUniqueBuf::adjust(4,0) of 3", [](Buffers& b) { b.unique.adjust(4, 0); },
         typeid(std::out_of_range), "GUniqueBuf:adjust", nullptr},
        {"GUniqueBuf::adjust(INT32_MIN,INT32_MAX)",
         [](Buffers& b) { b.unique.adjust(INT32_MIN, INT32_MAX); }, typeid(std::out_of_range),
         "GUniqueBuf:adjust", nullptr},
        {"GUniqueBuf::adjust(5,0) of empty", [](Buffers& b) { b.emptyUnique.adjust(5, 0); },
         typeid(std::out_of_range), "GUniqueBuf:adjust", "5,0"},
        {"GConstBuf::dataAt(3) of 2", [](Buffers& b) { b.constant.dataAt(3); },
         typeid(std::out_of_range), "GConstBuf:dataAt", "3,2"},
        {"GConstBuf::copyTo(n=3) of 2", [](Buffers& b) { b.constant.copyTo(b.dst, 3); },
         typeid(std::out_of_range), "GConstBuf:copyTo", "0+3>2"},
        {"GConstBuf::truncated(3) of 2", [](Buffers& b) { b.constant.truncated(3); },
         typeid(std::length_error), "GConstBuf:truncated", nullptr},
        {"GConstBuf::truncated(1) of empty", [](Buffers& b) { b.emptyConst.truncated(1); },
         typeid(std::logic_error), "GConstBuf:truncated", ""},
        {"GConstBuf::segmented(3,-1) of 2", [](Buffers& b) { b.constant.segmented(3, -1); },
         typeid(std::length_error), "GConstBuf:segmented", "3>2"},
        {"GConstBuf::segmented(2^32-1,3) of 2",
         [=](Buffers& b) { b.constant.segmented(kWraps, 3); }, typeid(std::length_error),
         "GConstBuf:segmented", nullptr},
        {"GConstBuf::segmented(0,1) of empty", [](Buffers& b) { b.emptyConst.segmented(0, 1); },
         typeid(std::logic_error), "GConstBuf:segmented", ""},
    };

    // A new Buffers per case keeps one case's failure from changing the next case's starting
    // state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        Buffers b;
        const std::string uniqueBefore = b.unique.toString();
        const auto* constData = b.constant.data();
        AssertCapture capture;
        try {
            c.action(b);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::type_index(typeid(e)), c.exception) << typeid(e).name();
            EXPECT_STREQ(e.what(), c.what);
        }
        // At least one report is required, but only the last one's message is pinned.
        EXPECT_GE(capture.count(), 1u);
        if (c.message) {
            EXPECT_EQ(lastMessage(capture), c.message);
        }
        // The range checks must come before any write: contents, pointers and sizes match what
        // they were before the call.
        EXPECT_EQ(b.unique.toString(), uniqueBefore);
        EXPECT_EQ(0, std::memcmp(b.unique.data(), "xyz", 3));
        EXPECT_EQ(b.constant.data(), constData);
        EXPECT_EQ(b.constant.size(), 2);
        EXPECT_EQ(b.emptyUnique.data(), nullptr);
        EXPECT_EQ(b.emptyConst.data(), nullptr);
    }
}

TEST(GBufView, DataAtTheEndIsTheEndPointerAfterAReport) {
    const char text[] = "abcd";
    GBufView view(text, 4);
    AssertCapture capture;
    EXPECT_EQ(view.dataAt(3), reinterpret_cast<const std::uint8_t*>(text + 3));
    EXPECT_EQ(capture.count(), 0u);
    // offset == size yields the end pointer after a report whose message is "4,4".
    EXPECT_EQ(view.dataAt(4), reinterpret_cast<const std::uint8_t*>(text + 4));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_EQ(lastMessage(capture), "4,4");

    // Without data there is no end pointer to give: null after a second report.
    capture.clear();
    // An empty view has size 0, so offset 0 equals the size: first the "0,0" report, then a second
    // report because the data is null.
    EXPECT_EQ(GBufView().dataAt(0), nullptr);
    EXPECT_EQ(capture.count(), 2u);
}

TEST(GBufView, CopyToTakesExactlyTheRequestedBytes) {
    const char text[] = "abcd";
    GBufView view(text, 4);
    char dst[5] = "----";
    // n == 0 returns before any check, so dst is left untouched.
    view.copyTo(dst, 0);
    EXPECT_STREQ(dst, "----");
    view.copyTo(dst, 4);
    EXPECT_STREQ(dst, "abcd");
}

TEST(GBufView, TruncatedAndSegmentedGiveSubViews) {
    const char text[] = "abcdef";
    GBufView view(text, 6);
    AssertCapture capture;

    EXPECT_EQ(view.truncated(2).str(), "ab");
    EXPECT_EQ(view.truncated(6).str(), "abcdef");
    EXPECT_EQ(view.segmented(2, 3).str(), "cde");
    EXPECT_EQ(view.segmented(4, -1).str(), "ef");
    // segmented(4, -1) takes 6 - 4 = 2 bytes from data + 4, inside the parent's bytes.
    EXPECT_EQ(view.segmented(4, -1).data(), view.data() + 4);
    EXPECT_EQ(capture.count(), 0u);

    // An offset at the end with "up to the end" is an empty view, not a failure.
    GBufView atEnd = view.segmented(6, -1);
    // len 0 yields the default view, so the data is null rather than text + 6.
    EXPECT_EQ(atEnd.data(), nullptr);
    EXPECT_EQ(atEnd.size(), 0);
    // A zero length returns before the empty-source check, so no report is made.
    EXPECT_EQ(GBufView().segmented(0, 0).size(), 0);
    EXPECT_EQ(capture.count(), 0u);

    // truncated(0) is a reported mistake, answered with the empty view rather than a throw.
    GBufView none = view.truncated(0);
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(capture.count(), 1u);
}

TEST(GBufView, InvalidConstructionGivesTheEmptyView) {
    AssertCapture capture;
    // Both constructors report and leave null data and size 0.
    GBufView negative("abc", -1);
    GBufView nullData(nullptr, 3);
    EXPECT_EQ(negative.size(), 0);
    EXPECT_EQ(negative.data(), nullptr);
    EXPECT_EQ(nullData.size(), 0);
    EXPECT_EQ(capture.count(), 2u);
}

// Two 4-byte fields, 8 bytes, so 7 bytes are too short.
struct Header8 {
    std::uint32_t magic;
    std::uint32_t size;
};

TEST(GBufView, AsChecksTheSizeOfTheType) {
    const unsigned char bytes[8] = {0xAB, 0xAB, 0x12, 0x12, 4, 0, 0, 0};
    AssertCapture capture;
    // The size field's bytes 4,0,0,0 read as 4 on a little-endian host.
    EXPECT_EQ(GBufView(bytes, 8).as<Header8>()->size, 4u);
    EXPECT_EQ(capture.count(), 0u);

    // 8 > 7, so NS_VERIFY reports its condition text as the kind, at level 1, with
    // typeNameOf<Header8>() as the message, and as() returns null.
    EXPECT_EQ(GBufView(bytes, 7).as<Header8>(), nullptr);
    ASSERT_EQ(capture.count(), 1u);
    const auto report = capture.reports()[0];
    EXPECT_EQ(report.kind, "sizeof(T) <= size()");
    EXPECT_EQ(report.level, 1);
    // A search rather than equality, since the printed type name may carry a namespace qualifier.
    EXPECT_NE(report.message.find("Header8"), std::string::npos) << report.message;
}

}  // namespace
