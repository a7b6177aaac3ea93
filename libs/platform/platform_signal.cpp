#include "platform_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace NS_PLATFORM {

namespace {

constexpr int kSignals = 65;

struct Slot {
    SignalHandler handler = nullptr;   // ours, running on the delivery thread; null when none
    bool taken = false;                // the process action was saved below
    struct sigaction saved {};         // the action in place before the first handler here
    SignalHandler reported = SIG_DFL;  // what signal() answered for that saved action
};

// The delivery thread holds the mutex while a handler runs, so a replacement waits for it;
// recursive so that a handler may itself call signal().
std::recursive_mutex s_mutex;
Slot s_slots[kSignals];
int s_pipe[2] = {-1, -1};
bool s_threadStarted = false;

void onAsyncSignal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // The pipe is non-blocking: when it is full the signal is already waiting to be handled.
    [[maybe_unused]] const ssize_t n = ::write(s_pipe[1], &byte, 1);
    errno = saved;
}

void deliver() {
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(s_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        std::lock_guard<std::recursive_mutex> lock(s_mutex);
        if (byte < kSignals && s_slots[byte].handler != nullptr) s_slots[byte].handler(byte);
    }
}

bool startDelivery() {
    if (s_threadStarted) return true;
    if (::pipe2(s_pipe, O_CLOEXEC) != 0) return false;
    ::fcntl(s_pipe[1], F_SETFL, ::fcntl(s_pipe[1], F_GETFL) | O_NONBLOCK);
    // The thread waits on the pipe for the rest of the process's life.
    std::thread(deliver).detach();
    s_threadStarted = true;
    return true;
}

bool isOurs(SignalHandler handler) {
    return handler != SIG_DFL && handler != SIG_IGN && handler != SIG_ERR;
}

}  // namespace

SignalHandler signal(int number, SignalHandler handler) {
    if (number <= 0 || number >= kSignals || number == SIGKILL || number == SIGSTOP ||
        handler == SIG_ERR) {
        errno = EINVAL;
        return SIG_ERR;
    }
    std::lock_guard<std::recursive_mutex> lock(s_mutex);
    Slot& slot = s_slots[number];
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) != 0) return SIG_ERR;
    SignalHandler previous = slot.handler;
    if (previous == nullptr) {
        previous = (current.sa_flags & SA_SIGINFO) || current.sa_handler == onAsyncSignal
                       ? SIG_DFL
                       : current.sa_handler;
    }

    const bool restoresSaved = slot.taken && handler == slot.reported;
    if (restoresSaved || !isOurs(handler)) {
        struct sigaction next {};
        if (restoresSaved) {
            next = slot.saved;
        } else {
            next.sa_handler = handler;
            sigemptyset(&next.sa_mask);
        }
        if (::sigaction(number, &next, nullptr) != 0) return SIG_ERR;
        slot.handler = nullptr;
        slot.taken = false;
        return previous;
    }
    if (!startDelivery()) return SIG_ERR;
    if (!slot.taken) {
        struct sigaction next {};
        next.sa_handler = onAsyncSignal;
        sigemptyset(&next.sa_mask);
        next.sa_flags = SA_RESTART;
        if (::sigaction(number, &next, &slot.saved) != 0) return SIG_ERR;
        slot.taken = true;
        slot.reported = previous;
    }
    slot.handler = handler;
    return previous;
}

}  // namespace NS_PLATFORM
