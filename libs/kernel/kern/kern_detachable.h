// Base of objects that move between kernel threads: detach on the old thread, attach on the
// new one; the subclass hooks run before the flag changes.
#pragma once

namespace NS_KERN {

class Detachable {
public:
    Detachable() = default;
    Detachable(const Detachable&) = delete;
    Detachable& operator=(const Detachable&) = delete;
    virtual ~Detachable() = default;

    void detach();
    void attach();
    bool isDetached() const { return d_detached; }

protected:
    // Release everything bound to the current thread (timers, socket registrations).
    virtual void doDetach() = 0;
    // Take it up again on the calling thread.
    virtual void doAttach() = 0;

private:
    bool d_detached = false;
};

}  // namespace NS_KERN
