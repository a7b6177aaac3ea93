#include "platform_crash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace NS_PLATFORM {
namespace {

TEST(FunctionNameOnlyTest, Table) {
    const struct {
        const char* demangled;
        const char* name;
    } rows[] = {
        {"NS_CORE::backtraceText[abi:cxx11]()", "NS_CORE::backtraceText"},
        {"NS_A::B::f(int, char const*) const", "NS_A::B::f"},
        {"void NS_A::g<int, std::pair<int, long> >(int)", "NS_A::g<int, std::pair<int, long> >"},
        {"NS_A::(anonymous namespace)::h()", "NS_A::(anonymous namespace)::h"},
        {"NS_A::C::operator()(int) &&", "NS_A::C::operator()"},
        {"NS_A::C::operator<<(int)", "NS_A::C::operator<<"},
        {"NS_A::C::operator bool() const", "NS_A::C::operator bool"},
        {"NS_A::f()::{lambda(int)#1}::operator()(int) const",
         "NS_A::f()::{lambda(int)#1}::operator()"},
        {"NS_A::k(int) [clone .cold]", "NS_A::k"},
        {"main", "main"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(functionNameOnly(row.demangled), row.name) << row.demangled;
}

TEST(DemangleTest, MangledAndPlainNames) {
    EXPECT_EQ(demangle("_ZN4NS_A1fEi"), "NS_A::f(int)");
    EXPECT_EQ(demangle("main"), "main");
    EXPECT_EQ(demangle(nullptr), "");
}

TEST(ModulesTest, ProgramComesFirstWithItsPath) {
    const auto modules = listModules();
    ASSERT_FALSE(modules.empty());
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(modules[0].path, std::string(self, static_cast<std::size_t>(n)));
    EXPECT_EQ(modules[0].name, "platform_threaded_tests");
    EXPECT_GT(modules[0].size, 0u);
    const auto here = reinterpret_cast<std::uintptr_t>(&listModules);
    EXPECT_TRUE(here >= modules[0].base && here < modules[0].base + modules[0].size);
    EXPECT_NE(readModuleMap().find("platform_threaded_tests"), std::string::npos);
}

}  // namespace
}  // namespace NS_PLATFORM

// External, so that the stack shows it.
__attribute__((noinline)) void otherThreadWaits(std::atomic<int>* state) {
    state->store(1);
    while (state->load() == 1) ::usleep(1000);
    asm volatile("" ::: "memory");
}

namespace NS_PLATFORM {
namespace {

TEST(OtherThreadsTest, AWaitingThreadAnswersWithItsStack) {
    std::atomic<int> state{0};
    std::thread waiter([&] { ::otherThreadWaits(&state); });
    while (state.load() == 0) ::usleep(1000);
    const auto stacks = captureOtherThreads(0, 2000);
    state.store(2);
    waiter.join();
    bool found = false;
    for (const ThreadStack& stack : stacks) {
        if (stack.tid == currentThreadId()) ADD_FAILURE() << "the caller is not asked";
        for (void* frame : stack.frames) {
            SymbolInfo symbol;
            if (lookupAddress(static_cast<char*>(frame) - 1, symbol) &&
                symbol.function.find("otherThreadWaits") != std::string::npos)
                found = stack.captured;
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace NS_PLATFORM
