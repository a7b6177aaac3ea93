#include "platform_crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

namespace NS_PLATFORM {
namespace {

// The guard of a child process (the test program's own fatal signals stay as they are): its
// work says so on the standard error, which the death test reads.
void installWritingGuard() {
    FatalGuard guard;
    guard.work = [](const FatalEvent& event) {
        safeWrite(STDERR_FILENO, "dump written for ");
        safeWrite(STDERR_FILENO, signalName(event.signal));
        safeWrite(STDERR_FILENO, "\n");
    };
    guard.exitCode = 129;
    if (!installFatalGuard(guard)) ::_exit(3);
}

// Whether the thread waits in a read of fd: the system call it is blocked in, with its first
// argument, as /proc shows them ("0 0x5 ..." on x86-64).
bool waitsInRead(pid_t thread, int fd) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first)) return false;
    return number == SYS_read && std::strtol(first.c_str(), nullptr, 16) == fd;
}

// The child's side of the tests below: each ends the process.
[[noreturn]] void strayBytesThenWait() {
    installWritingGuard();
    int readEnd = -1, writeEnd = -1;
    pid_t writer = 0;
    detail::fatalGuardWakeForTest(readEnd, writeEnd, writer);
    for (const char* stray : {"x", "stray bytes\n"}) {
        [[maybe_unused]] const ssize_t n = ::write(writeEnd, stray, std::strlen(stray));
        // Taken, and back in its read; the limit only ends a thread that never returns.
        bool waits = false;
        for (int i = 0; i < 20000 && !waits; ++i) {
            int held = -1;
            waits =
                ::ioctl(readEnd, FIONREAD, &held) == 0 && held == 0 && waitsInRead(writer, readEnd);
            if (!waits) ::usleep(1000);
        }
        if (!waits) {
            safeWrite(STDERR_FILENO, "the dump writer does not wait in its read\n");
            ::_exit(1);
        }
    }
    ::_exit(0);
}

[[noreturn]] void fillTheWakePipeThenFault() {
    // A fatal path that waits for good ends here instead of in the test's time limit.
    ::alarm(60);
    installWritingGuard();
    int readEnd = -1, writeEnd = -1;
    pid_t writer = 0;
    detail::fatalGuardWakeForTest(readEnd, writeEnd, writer);
    // Filled through a description of its own, so that the guard's end stays as it is.
    const std::string self = "/proc/self/fd/" + std::to_string(writeEnd);
    const int filler = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) ::_exit(4);
    const std::string block(4096, 'x');
    for (int i = 0; i < 4096; ++i)
        if (::write(filler, block.data(), block.size()) < 0) break;
    ::raise(SIGSEGV);
    ::_exit(5);
}

// A byte in the wake pipe that comes with no fault (something else wrote into it): the thread
// that writes dumps takes it and waits again in a blocking read, rather than waking over and
// over to look for a fault that did not come.
TEST(FatalGuardTest, AByteThatIsNoCrashLeavesTheDumpWriterWaitingInARead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(strayBytesThenWait(), ::testing::ExitedWithCode(0), "");
}

// The wake pipe full of bytes that are no crash (as when it took the standard error's number and
// a program's lines went into it): a fault still ends in the dump and the guard's exit code,
// never in a fatal path that waits for room in the pipe.
TEST(FatalGuardTest, AFullWakePipeNeitherHoldsTheFaultNorLosesTheDump) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer owns fatal signals in its programs";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fillTheWakePipeThenFault(), ::testing::ExitedWithCode(129),
                "dump written for SIGSEGV\n");
}

}  // namespace
}  // namespace NS_PLATFORM
