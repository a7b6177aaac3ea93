// NS_CORE::Owner: guards calls from an object up into its owner against the two hazards of
// notifications: the owner calling back into the object while the call runs (reported
// "loop in callback", the inner call dropped), and the owner deleting the object inside the
// call (detected when the call returns, without touching the deleted object).
//
// Example (core_owner_test.cpp, Owner.HeaderExample):
//     struct Handler {
//         virtual ~Handler() = default;
//         virtual void handleData(int value) = 0;
//     };
//     class Reader {
//     public:
//         explicit Reader(Handler* handler) : d_handler(handler) {}
//         void dataArrived(int value) {
//             // false: the call was dropped, or the handler deleted this reader during it.
//             if (!d_handler.call(&Handler::handleData, value)) return;
//             ++d_delivered;  // this object still exists
//         }
//         int d_delivered = 0;
//     private:
//         NS_CORE::Owner<Handler> d_handler;
//     };
// A handler that deletes the reader inside handleData gets a "deleted in callback" report, and
// dataArrived returns without touching the freed reader. callFinal makes the last call (the
// down notification): nothing reaches the owner after it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {
namespace detail {

// Lives on the caller's stack for the length of one guarded call. A guard that is destroyed
// or cleared during the call marks it, so the caller learns of it from its own stack instead
// of from the freed guard.
struct GuardCall {
    bool ended = false;
    std::uint32_t state = 0;  // the guard's state word when it ended
};

void reportGuardFailure(const char* file, int line, const std::string& message);
void reportGuardCondition(const char* file, int line, const char* condition);

}  // namespace detail

template <class T>
class Owner {
public:
    static constexpr std::uint32_t kIdle = 0x78FF78;
    static constexpr std::uint32_t kInCall = 0x79FF79;

    explicit Owner(T* owner = nullptr) : d_owner(owner), d_has_been_set(owner != nullptr) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() {
        if (d_state == kInCall)
            detail::reportGuardFailure(kFile, 14, "deleted in callback");
        else if (d_state != kIdle)
            detail::reportGuardFailure(kFile, 19, std::to_string(d_state));
        endCall();
    }

    void set(T* owner) {
        if (d_finalised) {
            detail::reportGuardFailure(kFile, 32, "trying to set owner after finalised");
            return;
        }
        d_owner = owner;
        if (owner == nullptr)
            detail::reportGuardFailure(kFile, 39, "setting owner to null");
        else
            d_has_been_set = true;
    }
    // Detaches the owner without a report: later calls are dropped quietly.
    void clear() { d_owner = nullptr; }

    T* get() const { return d_owner; }
    bool hasBeenSet() const { return d_has_been_set; }
    bool isFinalised() const { return d_finalised; }
    bool isInCall() const { return d_state == kInCall; }
    std::uint32_t state() const { return d_state; }

    // Calls (owner->*method)(args...). True when the call was made and the guard is still
    // intact afterwards. False when the call was dropped, or when the guard was destroyed
    // during it: the caller must then return without touching its own object.
    template <class Method, class... Args>
    bool call(Method method, Args&&... args) {
        if (d_state == kIdle && d_owner != nullptr) {
            d_state = kInCall;
            return invoke(d_owner, 95, method, std::forward<Args>(args)...);
        }
        if (d_state == kIdle) {
            if (!d_has_been_set)
                detail::reportGuardCondition(kFile, 83, "hasBeenSet()");
            else if (d_finalised)
                detail::reportGuardCondition(kFile, 84, "!isFinalised()");
        } else if (d_state == kInCall) {
            detail::reportGuardFailure(kFile, 71, "loop in callback");
        } else {
            detail::reportGuardFailure(kFile, 76,
                                       "deleted in callback - " + std::to_string(d_state));
        }
        return false;
    }

    // The last call: the owner is cleared and the guard finalised before it, so nothing
    // reaches the owner afterwards. The result is read as for call.
    template <class Method, class... Args>
    bool callFinal(Method method, Args&&... args) {
        if (d_state == kInCall) {
            detail::reportGuardFailure(kFile, 154, "loop in callback");
            return false;
        }
        if (d_state != kIdle) {
            detail::reportGuardFailure(kFile, 159,
                                       "deleted in callback - " + std::to_string(d_state));
            return false;
        }
        if (d_owner == nullptr) {
            if (!d_has_been_set)
                detail::reportGuardCondition(kFile, 166, "hasBeenSet()");
            else if (d_finalised)
                detail::reportGuardCondition(kFile, 167, "!isFinalised()");
            d_finalised = true;
            return false;
        }
        if (!d_has_been_set) detail::reportGuardCondition(kFile, 55, "hasBeenSet()");
        if (d_finalised) detail::reportGuardCondition(kFile, 56, "!isFinalised()");
        T* owner = d_owner;
        d_owner = nullptr;
        d_finalised = true;
        d_state = kInCall;
        return invoke(owner, 182, method, std::forward<Args>(args)...);
    }

private:
    static constexpr const char* kFile = "core_owner_inline";

    template <class Method, class... Args>
    bool invoke(T* owner, int returnLine, Method method, Args&&... args) {
        detail::GuardCall record;
        d_call = &record;
        try {
            (owner->*method)(std::forward<Args>(args)...);
        } catch (...) {
            if (!record.ended) {
                d_call = nullptr;
                if (d_state == kInCall) d_state = kIdle;
            }
            throw;
        }
        if (record.ended) {
            // The guard is gone (or was cleared): only the stack record may be read.
            detail::reportGuardFailure(kFile, returnLine, std::to_string(record.state));
            return false;
        }
        d_call = nullptr;
        if (d_state != kInCall) {
            detail::reportGuardFailure(kFile, returnLine, std::to_string(d_state));
            return false;
        }
        d_state = kIdle;
        return true;
    }

    void endCall() {
        d_state = 0;
        if (d_call != nullptr) {
            d_call->ended = true;
            d_call->state = d_state;
            d_call = nullptr;
        }
    }

    T* d_owner;
    bool d_has_been_set;
    bool d_finalised = false;
    std::uint32_t d_state = kIdle;
    detail::GuardCall* d_call = nullptr;
};

}  // namespace NS_CORE
