#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace velofold {

// Raised for a text that is not a signed 32-bit decimal integer; what() is "'<text>' is not a valid integer value".
class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(std::string_view text);
};

// Optional sign and decimal digits, nothing else; throws ConversionError for anything outside int32.
std::int32_t StrToInt(std::string_view text);

} // namespace velofold
