#include "kern_storedcall.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using NS_KERN::runStoredCallable;

// An owner as the timers and the active socket are: a stored callable and the destroyed-flag
// slot that its destructor sets.
struct Owner {
    ~Owner() {
        if (slot != nullptr) *slot = true;
    }
    bool* slot = nullptr;
    std::function<void()> fn;
};

// Whatever the call does, the owner that survives has its slot back and a callable in place;
// a destroyed owner is told to the caller and never touched.
TEST(StoredCallTest, OwnerIsRestoredOnEveryExit) {
    struct Case {
        const char* name;
        bool throws;
        bool storesOther;
        bool destroys;
    };
    const Case cases[] = {
        {"returns", false, false, false},
        {"throws", true, false, false},
        {"stores another callable", false, true, false},
        {"stores another callable and throws", true, true, false},
        {"destroys the owner", false, false, true},
        {"destroys the owner and throws", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<Owner>();
        Owner* raw = owner.get();
        int originalCalls = 0;
        int otherCalls = 0;
        bool capturesAlive = false;
        auto sentinel = std::make_shared<int>(7);
        owner->fn = [&, sentinel] { ++originalCalls; };
        auto body = [&](std::function<void()>& fn) {
            fn();
            if (c.storesOther) raw->fn = [&] { ++otherCalls; };
            if (c.destroys) owner.reset();
            capturesAlive = sentinel.use_count() > 1;  // the running copy still holds it
            if (c.throws) throw std::runtime_error("callback failed");
        };
        bool destroyed = false;
        bool threw = false;
        try {
            destroyed = runStoredCallable(raw->slot, raw->fn, body);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_TRUE(capturesAlive);
        EXPECT_EQ(originalCalls, 1);
        if (c.destroys) {
            EXPECT_EQ(owner, nullptr);
            if (!c.throws) {
                EXPECT_TRUE(destroyed);
            }
            continue;
        }
        EXPECT_FALSE(destroyed);
        EXPECT_EQ(owner->slot, nullptr);
        ASSERT_TRUE(owner->fn);
        owner->fn();
        EXPECT_EQ(originalCalls + otherCalls, 2);
        EXPECT_EQ(otherCalls, c.storesOther ? 1 : 0);
    }
}

// A nested call (the callable runs the owner's call again) chains through the slot: the
// destruction inside the inner call reaches the outer one, also when the inner one throws.
TEST(StoredCallTest, NestedCallsChainTheDestroyedFlag) {
    for (bool throws : {false, true}) {
        SCOPED_TRACE(throws);
        auto* owner = new Owner();
        bool innerDestroyed = false;
        bool outerDestroyed = false;
        owner->fn = [&] {
            auto inner = [&](std::function<void()>&) {
                delete owner;
                if (throws) throw std::runtime_error("inner");
            };
            std::function<void()> other = [] {};
            try {
                innerDestroyed = runStoredCallable(owner->slot, other, inner);
            } catch (const std::runtime_error&) {}
        };
        outerDestroyed =
            runStoredCallable(owner->slot, owner->fn, [](std::function<void()>& fn) { fn(); });
        EXPECT_EQ(innerDestroyed, !throws);
        EXPECT_TRUE(outerDestroyed);
    }
}

}  // namespace
