#include "vessmar_loginpacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using NS_VESSMAR::LoginPacer;

// Settings every 62 ms for a minute, each starting a login as soon as the pacer lets it; the
// logins end as the row says. Unpinned: at most one start in any 20 s unless the host accepted
// the last one. Pinned: every settings payload starts one at once.
TEST(LoginPacerTest, StartsPerTwentySeconds) {
    enum class Ends { Failed, Abandoned, Accepted };
    struct Row {
        bool pinned;
        Ends ends;
        std::size_t maxIn20s;
    } rows[] = {{false, Ends::Failed, 1},
                {false, Ends::Abandoned, 1},
                {false, Ends::Accepted, 400},
                {true, Ends::Failed, 400}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.ends) + (row.pinned ? 10 : 0));
        LoginPacer pacer;
        std::vector<std::int64_t> starts;
        for (std::int64_t t = 0; t < 60000; t += 62) {
            if (pacer.nextStartMs(row.pinned, t) > t) continue;
            pacer.started(t);
            starts.push_back(t);
            // An abandoned login never reports.
            if (row.ends != Ends::Abandoned) pacer.ended(row.ends == Ends::Accepted);
        }
        std::size_t most = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            std::size_t j = i;
            while (j < starts.size() && starts[j] - starts[i] < LoginPacer::kPeriodMs) ++j;
            most = std::max(most, j - i);
        }
        EXPECT_LE(most, row.maxIn20s);
        EXPECT_GE(starts.size(), row.maxIn20s == 1 ? 3u : 900u);
    }
}

}  // namespace
