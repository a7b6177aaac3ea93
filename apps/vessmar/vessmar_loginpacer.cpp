/*
 * Decides when the next host login may start, pacing starts kPeriodMs apart until the host accepts
 * one.
 */
#include "vessmar_loginpacer.h"

#include <algorithm>

namespace NS_VESSMAR {

std::int64_t LoginPacer::nextStartMs(bool pinned, std::int64_t now) const {
    if (pinned || !d_paced) return now;
    return std::max(now, d_last_start_ms + kPeriodMs);
}

void LoginPacer::started(std::int64_t now) {
    d_last_start_ms = now;
    d_paced = true;
}

void LoginPacer::ended(bool accepted) {
    if (accepted) d_paced = false;
}

}  // namespace NS_VESSMAR
