#pragma once

#include <string>
#include <string_view>

namespace velofold {

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF, quotes doubled. A text that starts with
// =, +, - or @ (or a tab or CR) and is not a number is taken by spreadsheets for a formula, which may run commands
// when the file is opened: it is written after a single quote, as spreadsheets themselves escape it.
std::string csvField(std::string_view text);

} // namespace velofold
