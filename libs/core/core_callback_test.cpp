/*
 * Tests Callback's guard through AssertCapture, which collects the reports made while it lives.
 * The cases are a plain call, a call never set, a re-entrant call, destruction and clearing from
 * inside the running call, clear before destruction, and an exception from the callable. Each test
 * compares the reports in order through messages().
 */
#include "core_callback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using NS_CORE::AssertCapture;
using NS_CORE::Callback;

// Reports of kind CHECKF are compared by their message and any other report by its kind, so a
// condition check appears as its condition text, as "hasBeenSet()" does.
std::vector<std::string> messages(const AssertCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.reports()) out.push_back(r.kind == "CHECKF" ? r.message : r.kind);
    return out;
}

TEST(Callback, CallsTheStoredCallable) {
    std::vector<int> seen;
    Callback<void(int)> cb([&](int v) { seen.push_back(v); });
    AssertCapture capture;
    EXPECT_TRUE(cb.call(1));
    EXPECT_TRUE(cb.call(2));
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    // After each completed call the state is back at the idle value kIdle.
    EXPECT_EQ(cb.state(), 0x38FF38u);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(Callback, NeverSetIsDropped) {
    Callback<void()> cb;
    AssertCapture capture;
    EXPECT_FALSE(cb.call());
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"hasBeenSet()"}));
    EXPECT_EQ(capture.reports()[0].file, "core_callback_inline");
}

TEST(Callback, ReentryIsDropped) {
    Callback<void(int)> cb;
    int calls = 0;
    bool inner = true;
    cb.set([&](int depth) {
        ++calls;
        // The nested call finds the state still in call, is dropped with "loop in callback" and
        // returns false; the outer call stays intact and returns true.
        if (depth == 0) inner = cb.call(1);
    });
    AssertCapture capture;
    EXPECT_TRUE(cb.call(0));
    EXPECT_FALSE(inner);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"loop in callback"}));
}

// The closure of the running callable captures a string by value: destroying the holder
// inside the call must not free it under the running code (the address sanitizer checks).
TEST(Callback, DestroyedInsideItsOwnCall) {
    auto* cb = new Callback<void()>;
    std::string seen;
    cb->set([cb, &seen, text = std::string(64, 'x')] {
        delete cb;
        seen = text;
    });
    AssertCapture capture;
    EXPECT_FALSE(cb->call());
    EXPECT_EQ(seen, std::string(64, 'x'));
    // The destructor's clear() runs inside the call and reports "deleted in callback"; call() then
    // finds the record ended and reports its state, which clear() had set to 0.
    EXPECT_EQ(messages(capture), (std::vector<std::string>{"deleted in callback", "0"}));
}

TEST(Callback, ClearedInsideItsOwnCallThenCalledAgain) {
    Callback<void()> cb;
    cb.set([&cb] { cb.clear(); });
    AssertCapture capture;
    EXPECT_FALSE(cb.call());
    EXPECT_FALSE(cb.isSet());
    EXPECT_FALSE(cb.call());
    // The second call finds state 0, neither idle nor in call, and reports "deleted in callback -
    // 0".
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{"deleted in callback", "0", "deleted in callback - 0"}));
}

TEST(Callback, ClearThenDestroyReportsNothing) {
    AssertCapture capture;
    {
        Callback<void()> cb([] {});
        cb.clear();
    }
    EXPECT_EQ(capture.count(), 0u);
}

TEST(Callback, AnExceptionFromTheCallableLeavesTheGuardUsable) {
    Callback<void(bool)> cb([](bool fail) {
        if (fail) throw std::runtime_error("boom");
    });
    EXPECT_THROW(cb.call(true), std::runtime_error);
    AssertCapture capture;
    // The throw put the state back to idle, so this call runs normally.
    EXPECT_TRUE(cb.call(false));
    EXPECT_EQ(capture.count(), 0u);
}

// The example of the header's opening comment.
TEST(Callback, HeaderExample) {
    AssertCapture capture;
    std::vector<int> levels;
    NS_CORE::Callback<void(int)> onLevel([&](int level) { levels.push_back(level); });
    EXPECT_TRUE(onLevel.call(3));  // called, guard intact
    // A callable that ends its own callback: the running code stays alive until it returns.
    onLevel.set([&](int level) {
        levels.push_back(level);
        onLevel.clear();
    });
    EXPECT_FALSE(onLevel.call(4));  // cleared during the call (reported)
    EXPECT_FALSE(onLevel.call(5));  // ended: dropped (reported)
    // The value 5 never reaches the callable, because the callback was ended during the call with
    // 4.
    EXPECT_EQ(levels, (std::vector<int>{3, 4}));
    EXPECT_EQ(messages(capture),
              (std::vector<std::string>{"deleted in callback", "0", "deleted in callback - 0"}));
}

}  // namespace
