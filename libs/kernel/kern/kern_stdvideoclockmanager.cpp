/*
 * Gives StdVideoClockManager its defaulted destructor, defined out of line.
 */
#include "kern_stdvideoclockmanager.h"

namespace NS_KERN {

StdVideoClockManager::~StdVideoClockManager() = default;

}  // namespace NS_KERN
