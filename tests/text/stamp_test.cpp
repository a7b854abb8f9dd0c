// The date stamped on reports and calibration files: reproducible under SOURCE_DATE_EPOCH.
#include "text/stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velofold {
namespace {

    TEST(formatStampTime, SourceDateEpochIsTheTimeWritten)
    {
        const struct {
            const char* epoch;
            const char* format;
            const char* text;
        } cases[] = {
            { "0", "%Y-%m-%dT%H:%M:%SZ", "1970-01-01T00:00:00Z" },
            { "1700000000", "%Y-%m-%dT%H:%M:%SZ", "2023-11-14T22:13:20Z" },
            { "1700000000", "%Y-%m-%d %H:%M UTC", "2023-11-14 22:13 UTC" },
            { "951782400", "%Y-%m-%d", "2000-02-29" }, // a leap day
        };
        for (const auto& c : cases) {
            setenv("SOURCE_DATE_EPOCH", c.epoch, 1);
            EXPECT_EQ(formatStampTime(c.format), c.text) << c.epoch;
        }
        unsetenv("SOURCE_DATE_EPOCH");
        // Without it, now: the year at least is this century's.
        EXPECT_EQ(formatStampTime("%Y").substr(0, 2), "20");
    }

} // namespace
} // namespace velofold
