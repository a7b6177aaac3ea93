// NS_CORE::Callback: the guard of core_owner.h for a stored callable instead of an owner
// object. The callable is held by shared ownership and kept alive by the running call, so a
// callback cleared or destroyed from inside its own call does not free the code that runs.
//
// Example (core_callback_test.cpp, Callback.HeaderExample):
//     NS_CORE::Callback<void(int)> onLevel([&](int level) { levels.push_back(level); });
//     onLevel.call(3);  // true: called, guard intact
//     // A callable that ends its own callback: the running code stays alive until it returns.
//     onLevel.set([&](int level) {
//         levels.push_back(level);
//         onLevel.clear();
//     });
//     onLevel.call(4);  // false: cleared during the call (reported)
//     onLevel.call(5);  // false: ended, dropped (reported)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core_owner.h"

namespace NS_CORE {

template <class Signature>
class Callback;

template <class... Args>
class Callback<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;
    static constexpr std::uint32_t kIdle = 0x38FF38;
    static constexpr std::uint32_t kInCall = 0x39FF39;

    Callback() = default;
    explicit Callback(Function function) { set(std::move(function)); }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { clear(); }

    // Stores the callable; refused (reported) once the callback has been cleared.
    void set(Function function) {
        if (d_state != kIdle && d_state != kInCall) {
            detail::reportGuardFailure(kFile, __LINE__,
                                       "set after clear - " + std::to_string(d_state));
            return;
        }
        if (!function) {
            d_function.reset();
            return;
        }
        d_function = std::make_shared<Function>(std::move(function));
        d_has_been_set = true;
    }

    // Ends the callback: later calls are reported and dropped.
    void clear() {
        if (d_state == kInCall)
            detail::reportGuardFailure(kFile, 21, "deleted in callback");
        else if (d_state != kIdle && d_state != 0)  // 0: cleared already, nothing to report
            detail::reportGuardFailure(kFile, 26, std::to_string(d_state));
        d_state = 0;
        if (d_call != nullptr) {
            d_call->ended = true;
            d_call->state = d_state;
            d_call = nullptr;
        }
        d_function.reset();
    }

    bool isSet() const { return static_cast<bool>(d_function); }
    bool hasBeenSet() const { return d_has_been_set; }
    bool isFinalised() const { return d_finalised; }
    bool isInCall() const { return d_state == kInCall; }
    std::uint32_t state() const { return d_state; }

    // Calls the stored callable. True when the call was made and the guard is intact
    // afterwards; false when it was dropped, or when the guard was cleared or destroyed
    // during it (then the caller must not touch the guard's object).
    template <class... CallArgs>
    bool call(CallArgs&&... args) {
        if (d_state == kIdle && d_function) {
            std::shared_ptr<Function> running = d_function;
            detail::GuardCall record;
            d_call = &record;
            d_state = kInCall;
            try {
                (*running)(std::forward<CallArgs>(args)...);
            } catch (...) {
                if (!record.ended) {
                    d_call = nullptr;
                    if (d_state == kInCall) d_state = kIdle;
                }
                throw;
            }
            if (record.ended) {
                detail::reportGuardFailure(kFile, 106, std::to_string(record.state));
                return false;
            }
            d_call = nullptr;
            if (d_state != kInCall) {
                detail::reportGuardFailure(kFile, 106, std::to_string(d_state));
                return false;
            }
            d_state = kIdle;
            return true;
        }
        if (d_state == kIdle) {
            if (!d_has_been_set)
                detail::reportGuardCondition(kFile, 94, "hasBeenSet()");
            else if (d_finalised)
                detail::reportGuardCondition(kFile, 95, "!isFinalised()");
        } else if (d_state == kInCall) {
            detail::reportGuardFailure(kFile, 82, "loop in callback");
        } else {
            detail::reportGuardFailure(kFile, 87,
                                       "deleted in callback - " + std::to_string(d_state));
        }
        return false;
    }

private:
    static constexpr const char* kFile = "core_callback_inline";

    std::shared_ptr<Function> d_function;
    bool d_has_been_set = false;
    bool d_finalised = false;
    std::uint32_t d_state = kIdle;
    detail::GuardCall* d_call = nullptr;
};

}  // namespace NS_CORE
