/*
 * Reads to the end of the stream; the CR goes before the emptiness test, so a bare CR LF line is
 * skipped.
 */
#include "namelist.h"

namespace velofold {

std::vector<std::string> readNameList(std::istream& in)
{
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

} // namespace velofold
