/*
 * Forwards StdDescriptorManager's descriptor calls to three DescriptorSets (read, write and
 * exception), either to the matching set or to all three. Each set gets its own number and a
 * pointer to its event counter in d_stats (readEvents, writeEvents, none for exception). All three
 * share d_wait_number, the counter markWaited bumps after each wait.
 */
#include "kern_stddescriptormanager.h"

#include "core_log.h"

namespace NS_KERN {

// All three sets hold d_wait_number's address, so a single markWaited call advances it for every
// set.
StdDescriptorManager::StdDescriptorManager()
    : d_read(1, &d_stats.readEvents, &d_wait_number),
      d_write(2, &d_stats.writeEvents, &d_wait_number),
      d_exception(3, nullptr, &d_wait_number) {}

void StdDescriptorManager::removeAll(DescriptorInterface* handler) {
    d_write.removeAll(handler);
    d_read.removeAll(handler);
    d_exception.removeAll(handler);
}

void StdDescriptorManager::disableDispatch() {
    d_read.setDispatchEnabled(false);
    d_write.setDispatchEnabled(false);
    d_exception.setDispatchEnabled(false);
}

void StdDescriptorManager::enableDispatch() {
    d_read.setDispatchEnabled(true);
    d_write.setDispatchEnabled(true);
    d_exception.setDispatchEnabled(true);
}

void StdDescriptorManager::display(std::uint32_t logType) {
    // Returns before any output when the type is off, so none of the six lines is written.
    if (!NS_CORE::isLogEnabled(logType)) return;
    NS_LOG_RAW(logType, "Read set:");
    d_read.display(logType);
    NS_LOG_RAW(logType, "Write set:");
    d_write.display(logType);
    NS_LOG_RAW(logType, "Exception set:");
    d_exception.display(logType);
}

}  // namespace NS_KERN
