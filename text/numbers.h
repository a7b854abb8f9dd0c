#pragma once

#include <cstdint>
#include <string>

namespace velofold {

// Numbers as Velofold writes and prints them: the same text as printf in the C locale, "." for the point whatever
// locale the process runs under (Qt sets it from the environment), right-aligned in at least `width` characters.
std::string formatFixed(double value, int precision, int width = 0); // "%*.*f"
std::string formatInteger(std::int64_t value, int width = 0); // "%*lld"
std::string formatUnsigned(std::uint64_t value, int width = 0); // "%*llu"
// The same texts appended to out, for tables of many numbers.
void appendFixed(std::string& out, double value, int precision, int width = 0);
void appendInteger(std::string& out, std::int64_t value, int width = 0);
void appendUnsigned(std::string& out, std::uint64_t value, int width = 0);

// The same texts written at `at`, which has room for kNumberRoom characters, returning the end; for a table's line
// formed whole before it is appended. Nothing is written, and nullptr returned, where the text would not fit: a
// width above kNumberRoom - 24, or a fixed text the append form spells (beyond 1e19, 10 or more decimals, inf, nan).
inline constexpr int kNumberRoom = 56;
char* writeFixed(char* at, double value, int precision, int width = 0);
char* writeInteger(char* at, std::int64_t value, int width = 0);
char* writeUnsigned(char* at, std::uint64_t value, int width = 0);

// Fixed decimals for the calibration's figures and tables: as formatFixed, but a value that rounds to zero is written
// without a minus sign.
std::string formatDecimal(double value, int decimals);
// The given number of significant digits, in exponent form only when the value is very small or large.
std::string formatSignificant(double value, int digits);

} // namespace velofold
