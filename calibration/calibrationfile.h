#pragma once

#include "calibration.h"

#include "text/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// A calibration as written to a file: the figures and where they came from.
struct CalibrationRecord {
    Calibration calibration;
    std::vector<std::string> runs; // as named to the command
    std::string date; // UTC, ISO 8601
    std::uint32_t windowLow = 1;
    std::uint32_t windowHigh = 128;
    std::int32_t shift = 0;
};

inline constexpr int kCalibrationFileVersion = 1;
// A reader takes no larger file: a calibration is a few hundred bytes, and its list of runs is cut to fit.
inline constexpr std::size_t kLargestCalibrationFile = 64 * 1024;

// The calibration file: '#' comment lines describing the format, then one "key = value" line per quantity, LF
// line ends, starting with "format = velofold-calibration 1", at most kLargestCalibrationFile bytes (runs that
// would not fit are only counted, in a comment). Numbers are written in their shortest form that
// reads back to the same double, without any locale.
std::string formatCalibrationFile(const CalibrationRecord& record);

struct [[nodiscard]] CalibrationFileParse {
    Result<CalibrationRecord> record = fail("not read", Failure::Kind::Malformed); // refused: "line N: why", Malformed
    int line = 0; // the line at fault, 1-based; one past the last line when something is missing at the end
};

// Reads the text of a calibration file. Refused: another format or version, a line that is not "key = value",
// an unknown or repeated key, a value that is not a number or out of range, a figure that does not follow from
// the drive, a sine drive that turns round inside the folded half (see sineTurnInside), a missing key and a last
// line without its line end (a truncated file).
CalibrationFileParse parseCalibrationFile(std::string_view text);

// The calibration file at path, read whole (at most 64 KiB: a calibration is a few hundred bytes) and parsed. The
// reason names the file, and the line at fault; Malformed when the file was read but is no calibration, System when
// the system would not give it.
Result<CalibrationRecord> readCalibrationFile(const std::string& path);

} // namespace velofold
