/*
 * Formats one instant as UTC text, with the environment's value replacing the clock's.
 */
#include "stamp.h"

#include <cstdlib>
#include <ctime>

namespace velofold {

std::string formatStampTime(const char* strftimeFormat)
{
    std::time_t now = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"))
        now = std::time_t(std::strtoll(epoch, nullptr, 10));
    std::tm utc {};
    // Stays empty if gmtime_r fails, as when the year overflows int.
    char text[64] = "";
    if (gmtime_r(&now, &utc))
        std::strftime(text, sizeof text, strftimeFormat, &utc);
    return text;
}

} // namespace velofold
