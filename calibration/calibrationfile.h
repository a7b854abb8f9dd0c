#pragma once

#include "calibration.h"

#include "text/result.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velofold {

// The drive's name in a file, a summary and Python: "linear" or "sine".
std::string_view driveName(DriveShape drive);
std::optional<DriveShape> driveNamed(std::string_view name);

// The values a file's figure may take: its magnitude (with eitherSign, |value|) from low to high, or 0 when
// zeroAllowed.
struct CalibrationRange {
    double low = 0.0;
    double high = 0.0;
    bool zeroAllowed = false;
    bool eitherSign = false;
};

// One figure of a calibration, with its 1-sigma uncertainty where it has one. Its key names it in the file and in
// every summary, the sigma's being the key and "-sigma"; a column or Python attribute is the key with '_' for '-'.
struct CalibrationField {
    std::string_view key;
    double Calibration::*value;
    double Calibration::*sigma; // nullptr: none
    int digits; // a summary writes the value in this many decimals, or significant digits
    bool significant;
    std::string_view unit; // named after the value where a summary does ("mm/s"); empty for channels and chi2
    std::string_view meaning;
    bool sineOnly = false;
    bool derived = false; // a file without it gets it from the drive (files written before it was kept)
    CalibrationRange range; // of the value in a file
    CalibrationRange sigmaRange;
    // Where calibrate's summary prints it among the others; the file keeps the order of the table.
    int summaryPlace = 0;
    // An uncertainty as large as the figure leaves nothing known: a file with one is refused.
    bool sigmaBelowValue = false;
};

// Every figure, in the order of the file. Each place that writes them reads this table.
std::span<const CalibrationField> calibrationFields();
const CalibrationField& calibrationField(std::string_view key);

// The drive has the figure: every drive, or a sine drive for a sine-only one.
bool hasField(const Calibration& calibration, const CalibrationField& field);
// As a summary writes the value (in the field's digits) and the sigma (three significant digits).
std::string formatFieldValue(const CalibrationField& field, const Calibration& calibration);
std::string formatFieldSigma(const CalibrationField& field, const Calibration& calibration);
// The key as a column or attribute name: '_' for '-'.
std::string fieldColumnName(std::string_view key);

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
