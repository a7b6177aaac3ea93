// When the next host login may start. With a pinned peer key only the peer sends settings, and
// its new settings start a login at once (the retry after a failed one is the bridge's own
// timer). Without one, anybody who links up can send settings: a host login then starts at
// most once per kPeriodMs, whatever links, addresses or settings come, so that the bridge is
// no password-guessing relay. A link coming up clears nothing; a login abandoned with its link
// counts as started. Only a login that the host accepted lifts the pacing: its password was
// no guess.
#pragma once

#include <cstdint>

namespace NS_VESSMAR {

class LoginPacer {
public:
    static constexpr std::int64_t kPeriodMs = 20000;

    // The earliest time a login may start (at most now: at once).
    std::int64_t nextStartMs(bool pinned, std::int64_t now) const;
    void started(std::int64_t now);
    // The login that started last ended; accepted: the host let it in.
    void ended(bool accepted);

private:
    std::int64_t d_last_start_ms = 0;
    bool d_paced = false;  // the last start paces the next
};

}  // namespace NS_VESSMAR
