#include "core_owner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using NS_CORE::AssertCapture;
using NS_CORE::Owner;

class Connection;

// The owner side: what a connection's owner does inside a notification is set per test.
class Listener {
public:
    std::function<void(int)> onData;
    std::vector<int> received;
    void handleData(int value) {
        received.push_back(value);
        if (onData) onData(value);
    }
    void handleDown() { ++downs; }
    int downs = 0;
};

// The calling side: an object that reports upward through the guard.
class Connection {
public:
    explicit Connection(Listener* listener) : d_owner(listener) {}
    // Returns whether this object still exists (as the guard tells it).
    bool deliver(int value) { return d_owner.call(&Listener::handleData, value); }
    bool close() { return d_owner.callFinal(&Listener::handleDown); }
    Owner<Listener> d_owner;
};

struct Report {
    std::string kind;
    std::string file;
    std::string message;
};

std::vector<Report> reportsOf(const AssertCapture& capture) {
    std::vector<Report> out;
    for (const auto& r : capture.reports()) out.push_back({r.kind, r.file, r.message});
    return out;
}

TEST(Owner, CallsReachTheOwnerAndReturnToIdle) {
    Listener listener;
    Connection c(&listener);
    AssertCapture capture;
    EXPECT_TRUE(c.deliver(1));
    EXPECT_TRUE(c.deliver(2));
    EXPECT_EQ(listener.received, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.d_owner.state(), 0x78FF78u);
    EXPECT_EQ(capture.count(), 0u);
}

TEST(Owner, DeletionInsideTheCallIsDetectedWithoutTouchingTheObject) {
    Listener listener;
    auto* c = new Connection(&listener);
    bool stillThere = true;
    listener.onData = [&](int) { delete c; };
    AssertCapture capture;
    stillThere = c->deliver(7);  // the address sanitizer fails the test if freed memory is read
    EXPECT_FALSE(stillThere);
    const auto reports = reportsOf(capture);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "deleted in callback");  // from the destructor
    EXPECT_EQ(reports[1].kind, "CHECKF");
    EXPECT_EQ(reports[1].file, "core_owner_inline");
    EXPECT_EQ(reports[1].message, "0");  // the guard was destroyed
}

TEST(Owner, ACallBackIntoTheObjectCannotReachTheOwnerAgain) {
    Listener listener;
    Connection c(&listener);
    bool innerResult = true;
    listener.onData = [&](int value) {
        if (value == 1) innerResult = c.deliver(2);
    };
    AssertCapture capture;
    EXPECT_TRUE(c.deliver(1));
    EXPECT_FALSE(innerResult);
    EXPECT_EQ(listener.received, (std::vector<int>{1}));
    const auto reports = reportsOf(capture);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "loop in callback");
    // The guard is usable again afterwards.
    listener.onData = nullptr;
    EXPECT_TRUE(c.deliver(3));
}

TEST(Owner, CallsWithoutAnOwnerAreDropped) {
    AssertCapture capture;
    Connection never(nullptr);
    EXPECT_FALSE(never.deliver(1));
    auto reports = reportsOf(capture);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "hasBeenSet()");

    // A detached owner: dropped quietly.
    Listener listener;
    Connection detached(&listener);
    detached.d_owner.clear();
    capture.clear();
    EXPECT_FALSE(detached.deliver(1));
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_TRUE(listener.received.empty());
}

TEST(Owner, SetRefusesNullAndWorksUntilFinalised) {
    Listener first, second;
    Connection c(nullptr);
    AssertCapture capture;
    c.d_owner.set(nullptr);
    ASSERT_EQ(capture.count(), 1u);
    EXPECT_EQ(capture.reports()[0].message, "setting owner to null");
    EXPECT_FALSE(c.d_owner.hasBeenSet());

    c.d_owner.set(&first);
    EXPECT_TRUE(c.deliver(1));
    EXPECT_TRUE(c.close());
    EXPECT_EQ(first.downs, 1);
    EXPECT_TRUE(c.d_owner.isFinalised());

    capture.clear();
    c.d_owner.set(&second);
    EXPECT_FALSE(c.deliver(2));
    EXPECT_FALSE(c.close());
    const auto reports = reportsOf(capture);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].message, "trying to set owner after finalised");
    EXPECT_EQ(reports[1].kind, "!isFinalised()");
    EXPECT_EQ(reports[2].kind, "!isFinalised()");
    EXPECT_TRUE(second.received.empty());
    EXPECT_EQ(first.downs, 1);
}

TEST(Owner, DeletionInsideTheFinalCall) {
    Listener listener;
    auto* c = new Connection(&listener);
    AssertCapture capture;
    // The final call deletes the object that made it.
    listener.onData = [&](int) { delete c; };
    EXPECT_FALSE(c->d_owner.callFinal(&Listener::handleData, 5));
    const auto reports = reportsOf(capture);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].message, "deleted in callback");
    EXPECT_EQ(reports[1].message, "0");
}

// ---- the example of the header's opening comment -----------------------------------------

namespace example {

struct Handler {
    virtual ~Handler() = default;
    virtual void handleData(int value) = 0;
};

class Reader {
public:
    explicit Reader(Handler* handler) : d_handler(handler) {}
    void dataArrived(int value) {
        // false: the call was dropped, or the handler deleted this reader during it.
        if (!d_handler.call(&Handler::handleData, value)) return;
        ++d_delivered;  // this object still exists
    }
    int d_delivered = 0;

private:
    NS_CORE::Owner<Handler> d_handler;
};

}  // namespace example

TEST(Owner, HeaderExample) {
    struct Deleting : example::Handler {
        example::Reader* reader = nullptr;
        std::vector<int> seen;
        void handleData(int value) override {
            seen.push_back(value);
            if (value == 2) delete reader;  // wrong, but survived: reported, not touched
        }
    } handler;
    handler.reader = new example::Reader(&handler);
    AssertCapture capture;
    handler.reader->dataArrived(1);
    EXPECT_EQ(handler.reader->d_delivered, 1);
    handler.reader->dataArrived(2);
    EXPECT_EQ(handler.seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(capture.count(), 2u);  // "deleted in callback" and the guard's end
}

}  // namespace
