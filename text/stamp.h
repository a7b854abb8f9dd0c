#pragma once

#include <string>

namespace velofold {

// The time a command writes into what it makes, in UTC through strftime's numeric fields only (so the locale has no
// say): now, or SOURCE_DATE_EPOCH's time when that is set, so that a file can be made again byte for byte. Empty
// when the time cannot be broken down.
std::string formatStampTime(const char* strftimeFormat);

} // namespace velofold
