#pragma once

#include <string>
#include <string_view>

namespace velofold {

// A text that holds names (a message, a summary line) made safe for a terminal: control bytes become \n, \r, \t or
// \xHH, C1 controls and the bidirectional overrides that reorder what is shown become \uXXXX, a backslash is
// doubled, and bytes that are not UTF-8 become \xHH, so that a name can neither move the cursor, change colours nor
// start a line that looks like the program's own. Printable UTF-8 (Cyrillic, blanks) is kept as it is.
std::string escapeControls(std::string_view text);

// The text as a quoted JSON string: '"' and '\\' escaped, control bytes as \u00XX, UTF-8 kept as it is, and each byte
// that is not UTF-8 as the lone surrogate \udcXX (0xdc00 + the byte) that Python's os.fsdecode reads it as, so that
// the file is JSON and os.fsencode of the string read gives the bytes back.
std::string jsonString(std::string_view text);

} // namespace velofold
