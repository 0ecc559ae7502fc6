#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plataforma/sistema/clock.hpp"
#include "support/scoped_environment.hpp"

// The machine's offset from UTC, under time zones written as POSIX TZ rules (no zone database
// needed): its sign, a zone with half hours, and a change of offset in summer.
namespace chancela::test {
namespace {

using namespace std::chrono;

TEST(LocalUtcOffset, FollowsTheZoneAtTheTimeAsked) {
    struct Case {
        std::string zone;
        sys_days day;
        seconds offset;
    };
    const std::vector<Case> cases = {
        {"UTC0", 2024y / 3 / 1, 0s},
        {"BRT3", 2024y / 3 / 1, -3h},
        {"IST-5:30", 2024y / 3 / 1, 5h + 30min},
        {"NST3:30", 2024y / 12 / 31, -(3h + 30min)},
        // Central Europe: +1 in winter, +2 from the last Sunday of March to that of October.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024y / 1 / 15, 1h},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 2024y / 7 / 15, 2h},
    };
    for (const Case& c : cases) {
        const ScopedEnvironment zone("TZ", c.zone);
        tzset();
        EXPECT_EQ(sistema::local_utc_offset(c.day + 12h), c.offset) << c.zone;
    }
    tzset();
}

} // namespace
} // namespace chancela::test
