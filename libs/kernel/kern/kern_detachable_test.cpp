/*
 * Checks Detachable's guards through a subclass whose hooks record whether the flag had already
 * changed when they ran. An attach while attached and a repeated detach are each reported once and
 * run no hook, while the recorded "detach" and "attach" show that each hook still saw the old
 * flag.
 */
#include "kern_detachable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"

namespace {

class Mover : public NS_KERN::Detachable {
public:
    std::vector<std::string> d_calls;

protected:
    void doDetach() override { d_calls.push_back(isDetached() ? "detach:flag-set" : "detach"); }
    void doAttach() override { d_calls.push_back(isDetached() ? "attach" : "attach:flag-clear"); }
};

TEST(DetachableTest, HooksRunOnceEachBeforeTheFlagChanges) {
    NS_CORE::AssertCapture checks;
    Mover mover;
    mover.attach();  // not detached: reported, no hook
    mover.detach();
    mover.detach();  // reported, no hook
    EXPECT_TRUE(mover.isDetached());
    mover.attach();
    EXPECT_FALSE(mover.isDetached());
    EXPECT_THAT(mover.d_calls, ::testing::ElementsAre("detach", "attach"));
    ASSERT_EQ(checks.count(), 2u);
    EXPECT_EQ(checks.reports()[0].file, "kern_detachable");
}

}  // namespace
