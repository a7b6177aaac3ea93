/*
 * Lets detach and attach run the subclass hook only on a real change of state, reporting a check
 * and doing nothing when called twice in a row.
 */
#include "kern_detachable.h"

#include "core_assert.h"

namespace NS_KERN {

void Detachable::detach() {
    if (d_detached) {
        CHECKF("");
        return;
    }
    doDetach();
    d_detached = true;
}

void Detachable::attach() {
    if (!d_detached) {
        CHECKF("");
        return;
    }
    doAttach();
    d_detached = false;
}

}  // namespace NS_KERN
