#pragma once

#include <istream>
#include <string>
#include <vector>

namespace velofold {

// Names one a line, as a list of runs on standard input gives them: LF or CR LF line ends (a list written on
// Windows), empty lines skipped. Nothing else is trimmed: a name may hold spaces.
std::vector<std::string> readNameList(std::istream& in);

} // namespace velofold
