// Runs a callable stored in an object whose callback may destroy that object.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>

namespace NS_KERN {

// Runs fn when the scope is left, by return or by exception. fn must not throw.
template <class Fn>
class OnScopeExit {
public:
    explicit OnScopeExit(Fn fn) : d_fn(std::move(fn)) {}
    ~OnScopeExit() { d_fn(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
    Fn d_fn;
};

// The callable runs from a local: the call may destroy the owning object, and with it the
// member, while the callable still needs its captures. `slot` is the owner's destroyed-flag
// pointer, which its destructor sets; nested calls chain through it, and it is not null
// exactly while a call runs. On every exit, also when the call throws, a surviving owner gets
// its slot back and the callable is put back unless the call stored another one; a destroyed
// owner is only told to the enclosing call. Returns true when the owner was destroyed during
// the call: the caller must not touch it any more.
template <class Fn, class Invoke>
bool runStoredCallable(bool*& slot, Fn& member, Invoke&& invoke) {
    bool destroyed = false;
    bool* const outer = slot;
    slot = &destroyed;
    Fn local = std::move(member);
    // A moved-from callable holds an unspecified value; the check on exit needs it empty.
    member = Fn{};
    const OnScopeExit restore([&]() noexcept {
        if (destroyed) {
            if (outer != nullptr) *outer = true;
            return;
        }
        slot = outer;
        if (!member) member = std::move(local);
    });
    invoke(local);
    return destroyed;
}

// Durations from 2^31 on wrap to negative values (and very negative ones stay negative) so
// that setting the timer refuses them and it stays stopped.
inline std::int32_t timerMs(std::int64_t ms) {
    return ms < std::numeric_limits<std::int32_t>::min() ? -1 : static_cast<std::int32_t>(ms);
}

}  // namespace NS_KERN
