/*
 * Writes a calibration record as text and reads it back, refusing text whose figures do not agree
 * with one another. One table of figures drives both directions: it supplies each figure's key,
 * range and member pointer, and the list of numeric keys is built from it. The parser first takes
 * the lines one by one, then checks the record as a whole, using a map from each key to its line
 * so that a refusal can point at it. Those later checks run in a fixed order, because each relies
 * on what the earlier ones have established.
 */
#include "calibrationfile.h"

#include "alphairon.h"

#include "text/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace velofold {

// Any value other than Linear is written as "sine", so a third drive shape would need a branch
// here and one in driveNamed.
std::string_view driveName(DriveShape drive) { return drive == DriveShape::Linear ? "linear" : "sine"; }

// The inverse of driveName. The match is exact, including case, and any other text gives nullopt,
// which readKey turns into a refusal.
std::optional<DriveShape> driveNamed(std::string_view name)
{
    if (name == "linear")
        return DriveShape::Linear;
    if (name == "sine")
        return DriveShape::Sine;
    return std::nullopt;
}

namespace {

    using C = Calibration;

    // The larger of the two drives' limits, since the table holds a single chi2 range whatever the
    // drive. It must stay defined above kFields: objects at namespace scope in one source file are
    // initialised in order of definition, and the table reads this value.
    const double kChi2Limit = std::max(
        lineFitChi2Limit(lineFitDegrees(DriveShape::Linear)), lineFitChi2Limit(lineFitDegrees(DriveShape::Sine)));

    // The values a calibration of a 512-channel spectrum from alpha-iron can take. The lines fitted must lie inside
    // the spectrum, so vmax is at least lines 2 and 5's 3.0835 mm/s (5.3285 for all six, held once the lines are
    // known); a slope of 10 mm/s per channel spans 5120 mm/s, far
    // beyond any drive. A sigma is 0 (not known) or at least 1e-12 of the scale it belongs to: no count of events
    // resolves finer. A linearity beyond the whole pattern, lines wider than it or a chi2 per degree of freedom
    // calibrate refuses are no calibration either.
    const CalibrationField kFields[] = {
        { .key = "velocity-per-channel",
            .value = &C::velocityPerChannel,
            .sigma = &C::velocityPerChannelSigma,
            .digits = 9,
            .significant = true,
            .unit = "mm/s",
            .meaning = "mm/s per channel, signed; for a sine drive the slope at the zero channel",
            .range = { 0.001, 10.0, false, true },
            .sigmaRange = { 1e-12, 10.0, true },
            .summaryPlace = 0,
            .sigmaBelowValue = true },
        { .key = "zero-channel",
            .value = &C::zeroChannel,
            .sigma = &C::zeroChannelSigma,
            .digits = 4,
            .significant = false,
            .unit = "",
            .meaning = "the folded channel of the alpha-iron centroid",
            .range = { 0.0, kHalf - 1, true },
            .sigmaRange = { 1e-9, kHalf, true },
            .summaryPlace = 1 },
        { .key = "vmax",
            .value = &C::vmax,
            .sigma = &C::vmaxSigma,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "the largest |v| over channels 0..511, mm/s",
            .range = { kAlphaIronLines[4], 5120.0, false },
            .sigmaRange = { 1e-9, 5120.0, true },
            .summaryPlace = 2,
            .sigmaBelowValue = true },
        { .key = "amplitude",
            .value = &C::amplitude,
            .sigma = &C::amplitudeSigma,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "sine drive only, A in mm/s",
            .sineOnly = true,
            .range = { 1.0, 5120.0, false, true },
            .sigmaRange = { 1e-9, 5120.0, true },
            .summaryPlace = 5,
            .sigmaBelowValue = true },
        { .key = "phase-channel",
            .value = &C::phaseChannel,
            .sigma = &C::phaseChannelSigma,
            .digits = 4,
            .significant = false,
            .unit = "",
            .meaning = "sine drive only, the channel where the drive stands still",
            .sineOnly = true,
            .range = { -double(kColumns), double(kColumns), true },
            .sigmaRange = { 1e-9, double(kColumns), true },
            .summaryPlace = 6 },
        { .key = "source-shift",
            .value = &C::sourceShift,
            .sigma = &C::sourceShiftSigma,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "the velocity at folded channel 255.5, where the drive turns round: the source relative to "
                       "alpha-iron, mm/s",
            .derived = true,
            .range = { 0.0, 5120.0, true, true },
            .sigmaRange = { 1e-12, 5120.0, true },
            .summaryPlace = 4 },
        { .key = "drive-amplitude",
            .value = &C::driveAmplitude,
            .sigma = &C::driveAmplitudeSigma,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "the drive's largest velocity relative to the source, mm/s",
            .derived = true,
            .range = { 0.1, 5120.0, false },
            .sigmaRange = { 1e-9, 5120.0, true },
            .summaryPlace = 3 },
        { .key = "linearity",
            .value = &C::linearity,
            .sigma = nullptr,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "largest distance of the six centres from the drive, mm/s",
            .range = { 0.0, 20.0, true },
            .summaryPlace = 7 },
        { .key = "line-width",
            .value = &C::lineWidth,
            .sigma = nullptr,
            .digits = 4,
            .significant = false,
            .unit = "mm/s",
            .meaning = "full width at half maximum of the lines, mm/s",
            .range = { 0.01, 20.0, false },
            .summaryPlace = 8 },
        { .key = "chi2",
            .value = &C::chi2PerDegree,
            .sigma = nullptr,
            .digits = 3,
            .significant = false,
            .unit = "",
            .meaning = "chi2 of the six-line fit per degree of freedom",
            .range = { 0.0, kChi2Limit, true },
            .summaryPlace = 9 },
    };

} // namespace

// The span points at a static table, so it and references to its entries stay valid as long as the
// program runs.
std::span<const CalibrationField> calibrationFields() { return kFields; }

// Takes the key of a figure, not of its sigma: "vmax" is found, "vmax-sigma" throws
// invalid_argument. The reference returned points into the static table.
const CalibrationField& calibrationField(std::string_view key)
{
    for (const CalibrationField& field : calibrationFields())
        if (field.key == key)
            return field;
    throw std::invalid_argument("no calibration field '" + std::string(key) + "'");
}

// Only a sine-only figure depends on the drive; for a linear drive amplitude and phase-channel are
// the two left out.
bool hasField(const Calibration& calibration, const CalibrationField& field)
{
    return !field.sineOnly || calibration.drive == DriveShape::Sine;
}

// The field's digits count significant digits for velocity-per-channel (9) and decimals for the
// other figures, such as 4 for zero-channel.
std::string formatFieldValue(const CalibrationField& field, const Calibration& calibration)
{
    const double value = calibration.*field.value;
    return field.significant ? formatSignificant(value, field.digits) : formatDecimal(value, field.digits);
}

// The field must have a sigma. Linearity, line-width and chi2 hold nullptr there, and reading
// through a null member pointer is undefined, so callers test field.sigma first.
std::string formatFieldSigma(const CalibrationField& field, const Calibration& calibration)
{
    return formatSignificant(calibration.*field.sigma, 3);
}

// For example, "velocity-per-channel" becomes "velocity_per_channel".
std::string fieldColumnName(std::string_view key)
{
    std::string name(key);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

namespace {

    constexpr std::string_view kFormatName = "velofold-calibration";

    // Shortest text that reads back to the same double; no locale involved.
    std::string number(double value)
    {
        // The shortest form of a double needs at most 24 characters, as in
        // -2.2250738585072014e-308, so the buffer cannot run out and the error code needs no test.
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        return std::string(buffer, result.ptr);
    }

    // Run names may hold anything a file name may; these escapes keep each on its line and its spaces kept.
    std::string escape(std::string_view name)
    {
        // Only a first or last space is escaped, since the parser trims values at both ends; inner
        // spaces stand as they are. The name " a b" becomes "\sa b". Doubling the backslash keeps
        // a name that really contains "\n" as two characters apart from an escaped line end.
        std::string out;
        for (std::size_t n = 0; n < name.size(); ++n) {
            const char c = name[n];
            if (c == '\\')
                out += "\\\\";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\t')
                out += "\\t";
            else if (c == ' ' && (n == 0 || n + 1 == name.size()))
                out += "\\s";
            else
                out += c;
        }
        return out;
    }

    // The inverse of escape, and strict: a backslash must be followed by one of the five letters
    // or signs that escape writes. Nullopt means the text was not written by escape or was
    // damaged.
    std::optional<std::string> unescape(std::string_view text)
    {
        std::string out;
        for (std::size_t n = 0; n < text.size(); ++n) {
            if (text[n] != '\\') {
                out += text[n];
                continue;
            }
            // Steps on to the character after the backslash. A backslash that ends the text has
            // none, as when a name was cut in the middle of an escape.
            if (++n == text.size())
                return std::nullopt;
            switch (text[n]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 's':
                out += ' ';
                break;
            default:
                return std::nullopt;
            }
        }
        return out;
    }

    // Strips spaces and tabs only. A carriage return stays, so the parser removes the one of a
    // CRLF line end itself before it trims.
    std::string_view trim(std::string_view text)
    {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        return text;
    }

    // The whole text must be the number: "1.5x" is refused because parsing stops before the x. A
    // leading plus sign, an empty text and a value too large for a double are refused too. "inf"
    // and "nan" do parse here and are turned away by inRange.
    std::optional<double> parseDouble(std::string_view text)
    {
        double value = 0.0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    // As parseDouble, the whole text must be used up, so "12.0" is no integer: parsing stops at
    // the point. Values beyond long long give nullopt rather than wrapping.
    std::optional<long long> parseInteger(std::string_view text)
    {
        long long value = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    using Range = CalibrationRange;

    // The file's keys that hold one number, a figure's and its sigma's, in the table's order.
    struct NumberKey {
        // Owns its text, unlike the key of a CalibrationField, because the "-sigma" names are put
        // together at run time and exist nowhere else.
        std::string name;
        // Points at the value or the sigma in a Calibration, so that the writer and readKey can
        // handle both kinds alike.
        double Calibration::*field;
        Range range;
        bool sineOnly;
        bool optional; // derived from the drive when absent
    };

    // Built from the table on the first call and kept from then on. Each figure is followed at
    // once by its sigma where it has one, which makes 17 keys from the ten figures. A figure added
    // to the table is therefore written, read and range-checked with no further change here.
    const std::vector<NumberKey>& numberKeys()
    {
        static const std::vector<NumberKey> keys = [] {
            std::vector<NumberKey> list;
            for (const CalibrationField& f : calibrationFields()) {
                // The sigma below takes sineOnly and derived from its figure, so both keys are
                // required, refused or optional under the same conditions.
                list.push_back({ std::string(f.key), f.value, f.range, f.sineOnly, f.derived });
                if (f.sigma)
                    list.push_back({ std::string(f.key) + "-sigma", f.sigma, f.sigmaRange, f.sineOnly, f.derived });
            }
            return list;
        }();
        return keys;
    }

    // Says whether a parsed value may stand in the file. The caller passes the range of the figure
    // or that of its sigma.
    bool inRange(double value, const Range& range)
    {
        // Infinities and NaN must go first, since the number parser accepts them as text.
        if (!std::isfinite(value))
            return false;
        // Zero is settled by the flag alone, before the bounds. A sigma range of 1e-12 to 10 with
        // zeroAllowed thus takes 0, for an uncertainty not known, but refuses 1e-13.
        if (value == 0.0)
            return range.zeroAllowed;
        // With eitherSign the bounds apply to the magnitude: a velocity-per-channel of -0.02 is
        // compared as 0.02 and lies within 0.001 to 10. Without it the signed value is compared,
        // which phase-channel needs because its low bound is itself negative.
        const double compared = range.eitherSign ? std::fabs(value) : value;
        return compared >= range.low && compared <= range.high;
    }

    // Words the range for a refusal, following the cases of inRange. Velocity-per-channel gives
    // "from -10 to -0.001 or from 0.001 to 10".
    std::string rangeText(const Range& range)
    {
        std::string text = range.eitherSign ? "from -" + number(range.high) + " to -" + number(range.low) + " or from "
                + number(range.low) + " to " + number(range.high)
                                            : "from " + number(range.low) + " to " + number(range.high);
        // Zero is named apart only when it lies below the low bound, as in "0, or from 1e-12 to
        // 10"; a range that starts at 0 already covers it.
        if (range.zeroAllowed && range.low > 0.0)
            text = "0, or " + text;
        return text;
    }

    // Equality within one part in 1e9 of the larger magnitude, which allows for rounding when a
    // figure is worked out again. Near zero this leaves almost no room, so it suits figures whose
    // range keeps them away from 0, as with the slope and vmax.
    bool close(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)); }

} // namespace

namespace {

    // A thick foil's figures describe the foil, not the velocities: comments, which every reader skips, so that the
    // file reads as one of a thin foil does.
    std::string thickFoilComment(const ThickFoil& foil)
    {
        // Each figure is paired with its sigma and written as "value +- sigma" under its name.
        const std::pair<const char*, std::pair<double, double>> figures[] = {
            { "absorber.thickness", { foil.thickness, foil.thicknessSigma } },
            { "absorber.resonant-fraction", { foil.resonantFraction, foil.resonantFractionSigma } },
            { "absorber.width", { foil.width, foil.widthSigma } },
            { "absorber.line-ratio", { foil.lineRatio, foil.lineRatioSigma } },
        };
        // Every line added here must begin with '#'. Without it the parser would take the line for
        // a key and refuse the file as having an unknown one. It also means that reading the file
        // back does not restore these figures.
        std::string out = "# fitted as a thick foil through the transmission integral over a source line of "
            + number(foil.sourceWidth) + " mm/s; line-width is the foil's own:\n";
        for (const auto& [key, figure] : figures)
            out += std::string("# ") + key + " = " + number(figure.first) + " +- " + number(figure.second) + "\n";
        return out;
    }

} // namespace

// Builds the text in three parts: a head with the format line, the run lines, and a tail with
// everything else. The record is written as it stands, without the checks of the parser. To be
// read back it needs a date and at least one run, none of them with an empty name.
std::string formatCalibrationFile(const CalibrationRecord& record)
{
    const Calibration& c = record.calibration;
    const bool sine = c.drive == DriveShape::Sine;
    std::string out;
    out += "# Velofold velocity calibration from alpha-iron runs. Folded channel i (0..511) sees the velocity v(i),\n"
           "# in mm/s relative to the alpha-iron centroid:\n"
           "#   drive linear: v(i) = (i - zero-channel) * velocity-per-channel\n"
           "#   drive sine:   v(i) = amplitude * (sin(2 pi (i - phase-channel) / 1024)\n"
           "#                                    - sin(2 pi (zero-channel - phase-channel) / 1024))\n"
           "# vmax is the largest |v(i)|; linearity the largest distance of the six line centres from the drive\n"
           "# (mm/s); line-width their full width at half maximum (mm/s); chi2 that of the six-line fit per degree\n"
           "# of freedom; source-shift the velocity at folded channel 255.5, where the drive turns round (the source\n"
           "# relative to alpha-iron); drive-amplitude the drive's largest velocity relative to the source; every\n"
           "# -sigma one standard deviation from the fit covariance. window and shift are those\n"
           "# of the fold; run names escape \\ as \\\\, line ends as \\n and \\r, a tab as \\t, an outer space as "
           "\\s.\n";
    // Must come before any other key, since the parser takes the first line that is neither blank
    // nor a comment for the format line.
    out += "format = " + std::string(kFormatName) + " " + std::to_string(kCalibrationFileVersion) + "\n";
    out += "date = " + record.date + "\n";
    // The tail is put together before the runs although it follows them in the file: its size must
    // be known to tell how many runs still fit.
    std::string tail = "window = " + std::to_string(record.windowLow) + " " + std::to_string(record.windowHigh) + "\n";
    tail += "shift = " + std::to_string(record.shift) + "\n";
    tail += "drive = " + std::string(driveName(c.drive)) + "\n";
    // Sine-only keys are left out for a linear drive, because keysFault refuses a linear file that
    // has them.
    for (const NumberKey& key : numberKeys())
        if (sine || !key.sineOnly)
            tail += key.name + " = " + number(c.*key.field) + "\n";
    // Absent, as in every file written before it was kept, the calibration is from all six lines.
    if (c.lines != LineSet::All)
        tail += std::string("lines = ") + lineSetName(c.lines) + "\n";
    if (c.thickFoil)
        tail += thickFoilComment(*c.thickFoil);
    // The file must stay one a reader takes: runs past the limit are counted in a comment rather than listed. The
    // first is always listed (one name is at most a few kilobytes escaped).
    const auto unlisted = [](std::size_t count) {
        // The length of this note varies with the digits of the count, so the loop below measures
        // the actual text instead of assuming a fixed size.
        return "# " + std::to_string(count) + " more runs, not listed: a calibration file holds at most "
            + std::to_string(kLargestCalibrationFile / 1024) + " KiB\n";
    };
    std::string runs;
    std::size_t listed = 0;
    for (const std::string& run : record.runs) {
        const std::string line = "run = " + escape(run) + "\n";
        // How many runs would stay unlisted if this were the last one listed. With three runs and
        // one listed already, it is 1.
        const std::size_t rest = record.runs.size() - listed - 1;
        // A run is added only if the file still has room for it, the tail and the note on the runs
        // left over. When a later run ends the loop, the note written is the one already counted
        // for the last run listed, so it cannot push the file past the limit. With no runs left
        // over there is no note to count.
        if (listed > 0
            && out.size() + runs.size() + line.size() + (rest > 0 ? unlisted(rest).size() : 0) + tail.size()
                > kLargestCalibrationFile)
            break;
        runs += line;
        ++listed;
    }
    if (listed < record.runs.size())
        runs += unlisted(record.runs.size() - listed);
    return out + runs + tail;
}

namespace {

    using SeenKeys = std::map<std::string, int, std::less<>>; // key -> its line

    // A refusal found once all lines are read: the line to blame and the reason, passed on to
    // refuse in parseCalibrationFile.
    struct Fault {
        // The line of the key at fault, or one past the last line when a key is missing.
        int line = 0;
        std::string why;
    };

    // Why the first "key = value" is not this format and version; nothing when it is.
    std::optional<std::string> formatLineFault(std::string_view key, std::string_view value)
    {
        // The space is part of the prefix, so a longer format name that merely begins with this
        // one does not match.
        const std::string expected = std::string(kFormatName) + " ";
        if (key != "format" || value.substr(0, expected.size()) != expected)
            return "not a velofold calibration file (it must start with format = " + std::string(kFormatName) + " "
                + std::to_string(kCalibrationFileVersion) + ")";
        // The version is compared as text, so "01" is refused like any other version. It has its
        // own message, to tell a file of another version from one that is no calibration at all.
        if (value.substr(expected.size()) != std::to_string(kCalibrationFileVersion))
            return "calibration format version '" + std::string(value.substr(expected.size()))
                + "'; this program reads version " + std::to_string(kCalibrationFileVersion);
        return std::nullopt;
    }

    // Reads one key's value into the record; why it cannot, or nothing.
    std::optional<std::string> readKey(std::string_view key, std::string_view value, CalibrationRecord& record)
    {
        // Each value is checked here only on its own. Whether it fits the drive or the other
        // figures has to wait until all lines are read, since keys may come in any order after the
        // format line.
        Calibration& c = record.calibration;
        if (key == "date") {
            if (value.empty())
                return "date is empty";
            record.date = value;
        } else if (key == "run") {
            // An empty name is refused along with a bad escape.
            const std::optional<std::string> name = unescape(value);
            if (!name || name->empty())
                return "run: '" + std::string(value) + "' is not an escaped run name";
            record.runs.push_back(*name);
        } else if (key == "window") {
            // Splits at the first space: "3 120" gives rows 3 and 120. Further spaces or tabs
            // before the second number are trimmed, while a third number makes the second part
            // fail as an integer.
            const std::size_t space = value.find(' ');
            const std::optional<long long> low = parseInteger(value.substr(0, space));
            const std::optional<long long> high
                = space == std::string_view::npos ? std::nullopt : parseInteger(trim(value.substr(space)));
            // The tests for missing numbers come first, because the comparisons after them read
            // the values.
            if (!low || !high || *low < 0 || *low > *high || *high > kRows - 1)
                return "window: '" + std::string(value) + "' is not two rows L R, 0 <= L <= R <= 128";
            // Both numbers are known to lie between 0 and kRows - 1 by now, so the narrowing loses
            // nothing.
            record.windowLow = std::uint32_t(*low);
            record.windowHigh = std::uint32_t(*high);
        } else if (key == "shift") {
            const std::optional<long long> shift = parseInteger(value);
            if (!shift || *shift < -256 || *shift > 255)
                return "shift: '" + std::string(value) + "' is not a whole number from -256 to 255";
            record.shift = std::int32_t(*shift);
        } else if (key == "lines") {
            // Compared with the names lineSetName gives, the same ones the writer uses, so the two
            // cannot drift apart.
            if (value == lineSetName(LineSet::All))
                c.lines = LineSet::All;
            else if (value == lineSetName(LineSet::Inner))
                c.lines = LineSet::Inner;
            else
                return "lines: '" + std::string(value) + "' is not " + lineSetName(LineSet::All) + " or "
                    + lineSetName(LineSet::Inner);
        } else if (key == "drive") {
            if (const std::optional<DriveShape> drive = driveNamed(value))
                c.drive = *drive;
            else
                return "drive: '" + std::string(value) + "' is not linear or sine";
        } else {
            // Any other key must be one of the numeric ones. The names are distinct, so at most
            // one candidate matches and the loop needs no early exit.
            const NumberKey* known = nullptr;
            for (const NumberKey& candidate : numberKeys())
                if (key == candidate.name)
                    known = &candidate;
            if (!known)
                return "unknown key '" + std::string(key) + "'";
            const std::optional<double> parsed = parseDouble(value);
            if (!parsed)
                return std::string(key) + ": '" + std::string(value) + "' is not a number";
            const Range& range = known->range;
            if (!inRange(*parsed, range))
                return std::string(key) + ": " + std::string(value) + " is out of range (" + rangeText(range) + ")";
            // A sine-only figure is stored even if the drive is linear or not yet read; keysFault
            // refuses it afterwards.
            c.*known->field = *parsed;
        }
        return std::nullopt;
    }

    // A key the drive needs that is missing, or one it does not have; nothing when the keys are complete.
    std::optional<Fault> keysFault(const SeenKeys& seen, bool sine, int endLine)
    {
        // Must pass before the other whole-file checks, which look up keys in seen and use the
        // result without testing it. The keys named here are needed for both drives; "lines" is
        // not among them, as it may be absent.
        for (const char* required : { "date", "run", "window", "shift", "drive" })
            if (!seen.count(std::string_view(required)))
                return Fault { endLine,
                    std::string("'") + required + "' is missing: the file is truncated or incomplete" };
        // Three cases: a sine-only key in a linear file is refused at its own line, a missing key
        // is refused at the end of the file, and a missing derived one passes, to be filled in by
        // derivedFault.
        for (const NumberKey& key : numberKeys()) {
            const auto found = seen.find(std::string_view(key.name));
            if (key.sineOnly && !sine) {
                if (found != seen.end())
                    return Fault { found->second, std::string("'") + key.name + "' belongs to a sine drive only" };
            } else if (found == seen.end() && !key.optional) {
                return Fault { endLine,
                    std::string("'") + key.name + "' is missing: the file is truncated or incomplete" };
            }
        }
        return std::nullopt;
    }

    // An uncertainty as large as its figure leaves nothing known.
    std::optional<Fault> sigmaFault(const Calibration& c, const SeenKeys& seen)
    {
        // Applies to velocity-per-channel, vmax and amplitude. Zero-channel, phase-channel and
        // source-shift may properly lie at or near 0, where such a comparison would say nothing.
        for (const CalibrationField& field : calibrationFields()) {
            if (!field.sigmaBelowValue)
                continue;
            const std::string sigmaKey = std::string(field.key) + "-sigma";
            const auto sigma = seen.find(std::string_view(sigmaKey));
            // After keysFault the only sigma that can be absent here is the amplitude's, in a file
            // with a linear drive.
            if (sigma == seen.end())
                continue;
            // Compares with the magnitude, since a slope may be negative. A sigma equal to its
            // figure is refused too: 0.02 with a sigma of 0.02 does not pass.
            if (c.*field.sigma >= std::fabs(c.*field.value))
                return Fault { sigma->second,
                    sigmaKey + " " + number(c.*field.sigma) + " is not smaller than |" + std::string(field.key) + "| "
                        + number(std::fabs(c.*field.value)) };
        }
        return std::nullopt;
    }

    // The derived figures must follow from the drive, so that an edited or damaged value cannot pass; those a file
    // written before they were kept lacks are derived here.
    std::optional<Fault> derivedFault(Calibration& c, const SeenKeys& seen)
    {
        // In a sine file the slope is redundant: it is the derivative of v(i) at the zero channel,
        // worked out here from amplitude, zero-channel and phase-channel. With an amplitude of 10
        // and both channels equal, the cosine is 1 and the slope 10 * 2 pi / 1024, about 0.06136
        // mm/s per channel. For a linear drive the slope is itself the given figure, with nothing
        // to compare.
        if (c.drive == DriveShape::Sine) {
            const double slope = c.amplitude * 2.0 * std::numbers::pi / kColumns
                * std::cos(2.0 * std::numbers::pi * (c.zeroChannel - c.phaseChannel) / kColumns);
            if (!close(slope, c.velocityPerChannel))
                return Fault { seen.find(std::string_view("velocity-per-channel"))->second,
                    "velocity-per-channel " + number(c.velocityPerChannel) + " does not follow from the sine drive ("
                        + number(slope) + ")" };
        }
        // Both are worked out from the drive's own figures, so those must have been read and found
        // complete.
        const std::pair<const char*, double> derived[]
            = { { "source-shift", c.velocity(kDriveRestChannel) }, { "drive-amplitude", driveAmplitudeOf(c) } };
        for (const auto& [key, value] : derived) {
            const auto found = seen.find(std::string_view(key));
            // A reference, so that the assignment below fills the record itself. This is why the
            // function takes the calibration as non-const.
            double& field = std::string_view(key) == "source-shift" ? c.sourceShift : c.driveAmplitude;
            // The tolerance in the comparison below is 1e-9 of the value but at least 1e-9 mm/s,
            // unlike that of close: a source shift may be near 0, where a purely relative one
            // would refuse mere rounding. Written as a negated <=, the test also refuses a NaN.
            if (found == seen.end())
                field = value;
            else if (!(std::fabs(field - value) <= 1e-9 * std::max(1.0, std::fabs(value))))
                return Fault { found->second,
                    std::string(key) + " " + number(field) + " does not follow from the drive (" + number(value)
                        + ")" };
        }
        // Searches every folded channel rather than only the two ends, which works for both
        // drives. For a linear drive with zero-channel 250 and a slope of 0.02, the far end
        // decides: (511 - 250) * 0.02 = 5.22 mm/s.
        double vmax = 0.0;
        for (int i = 0; i < kHalf; ++i)
            vmax = std::max(vmax, std::fabs(c.velocity(i)));
        if (!close(vmax, c.vmax))
            return Fault { seen.find(std::string_view("vmax"))->second,
                "vmax " + number(c.vmax) + " does not follow from the drive (" + number(vmax) + ")" };
        return std::nullopt;
    }

    // The drive must reach the lines the calibration was fitted to, and a calibration from the inner four must leave
    // the outer two outside, as calibrate's fit does.
    std::optional<Fault> lineSetFault(const Calibration& c, const SeenKeys& seen)
    {
        // Runs after derivedFault, so vmax is already known to agree with the drive and can stand
        // for its reach.
        if (c.lines == LineSet::All) {
            if (c.vmax < kAlphaIronLines[5])
                return Fault { seen.find(std::string_view("vmax"))->second,
                    "vmax " + number(c.vmax) + " is short of the outer lines' " + number(kAlphaIronLines[5])
                        + " mm/s of a calibration from all six lines (one from the inner four says lines = "
                        + lineSetName(LineSet::Inner) + ")" };
            return std::nullopt;
        }
        // Reached only for a calibration from the inner lines. Index 0 and index 5 are the outer
        // lines, and the message counts them from 1.
        const std::array<bool, 6> inside = linesInRange(c);
        for (std::size_t j = 0; j < inside.size(); ++j) {
            const bool outer = j == 0 || j == inside.size() - 1;
            // Equality is the fault in both cases: an outer line that is inside, or an inner line
            // that is not.
            if (inside[j] == outer)
                return Fault { seen.find(std::string_view("lines"))->second,
                    std::string("lines ") + lineSetName(c.lines) + ": the drive places line " + std::to_string(j + 1)
                        + " (" + number(kAlphaIronLines[j]) + " mm/s) " + (outer ? "inside" : "outside")
                        + " the spectrum, where a calibration from the inner lines has it "
                        + (outer ? "outside" : "inside") };
        }
        return std::nullopt;
    }

} // namespace

// Stops at the first fault and reports only that one. On success line stays 0; on refusal nothing
// of the partly filled record is handed out.
CalibrationFileParse parseCalibrationFile(std::string_view text)
{
    CalibrationFileParse parse;
    CalibrationRecord record;
    // Sets the line number both in the result and in the message, so that callers can use either,
    // and returns a copy of the result for the caller to return in turn.
    auto refuse = [&](int line, const std::string& why) {
        parse.line = line;
        parse.record = fail("line " + std::to_string(line) + ": " + why, Failure::Kind::Malformed);
        return parse;
    };

    // Serves two ends: finding repeated or missing keys, and giving the later checks a line to
    // blame.
    SeenKeys seen;
    bool formatSeen = false;
    int lineNumber = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        ++lineNumber;
        // A last line without its end is refused even if it looks complete: a file cut inside
        // "12.34" could leave "12.3", which is still a valid number.
        const std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            return refuse(lineNumber, "the line has no line end: the file is truncated");
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        // Accepts CRLF files by dropping one carriage return.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only a '#' that comes first on its line starts a comment; later in a line it belongs to
        // the value, so a run name may contain one.
        if (trim(line).empty() || trim(line).front() == '#')
            continue;

        // The first '=' divides the line, so a value may contain more of them: "run = a=b" names
        // the run "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return refuse(lineNumber, "expected key = value");
        const std::string_view key = trim(line.substr(0, equals));
        const std::string_view value = trim(line.substr(equals + 1));
        if (!formatSeen) {
            if (const std::optional<std::string> why = formatLineFault(key, value))
                return refuse(lineNumber, *why);
            formatSeen = true;
            // Recorded like any other key, so that a second format line is refused as given twice.
            seen.emplace("format", lineNumber);
            continue;
        }
        // Run is the one key that may repeat, one line for each run, in the order they are kept.
        if (key != "run" && seen.count(key))
            return refuse(lineNumber,
                "'" + std::string(key) + "' given twice (first on line " + std::to_string(seen.find(key)->second)
                    + ")");
        // Entered before the value is read. For a repeated run emplace changes nothing, so the map
        // keeps the line of the first.
        seen.emplace(std::string(key), lineNumber);
        if (const std::optional<std::string> why = readKey(key, value, record))
            return refuse(lineNumber, *why);
    }

    const int endLine = lineNumber + 1;
    if (!formatSeen)
        return refuse(endLine, "not a velofold calibration file (no format line)");
    Calibration& c = record.calibration;
    // The order of these checks matters. Complete keys come first, since the others look keys up
    // without testing; derivedFault then confirms vmax before lineSetFault relies on it.
    if (std::optional<Fault> fault = keysFault(seen, c.drive == DriveShape::Sine, endLine))
        return refuse(fault->line, fault->why);
    if (std::optional<Fault> fault = sigmaFault(c, seen))
        return refuse(fault->line, fault->why);
    if (std::optional<Fault> fault = derivedFault(c, seen))
        return refuse(fault->line, fault->why);
    if (std::optional<Fault> fault = lineSetFault(c, seen))
        return refuse(fault->line, fault->why);
    // For a sine drive keysFault has made sure that phase-channel was given, so the lookup finds
    // its line.
    if (const std::optional<double> turn = sineTurnInside(c))
        return refuse(seen.find(std::string_view("phase-channel"))->second,
            "phase-channel " + number(c.phaseChannel) + ": the sine drive turns round at folded channel "
                + formatDecimal(*turn, 2)
                + ", inside the folded half; the channels past it would repeat the velocities of others");

    // Only here does the result stop being a failure.
    parse.record = std::move(record);
    return parse;
}

Result<CalibrationRecord> readCalibrationFile(const std::string& path)
{
    // With an error code the filesystem calls report trouble through it instead of throwing, so
    // each failure comes back as a Result.
    std::error_code error;
    // Turns away directories, pipes and devices as well as paths that do not exist; reading a
    // pipe, for one, might not end.
    const bool regular = std::filesystem::is_regular_file(path, error);
    const std::uintmax_t size = regular ? std::filesystem::file_size(path, error) : 0;
    if (!regular || error)
        return fail("cannot open calibration file " + path, Failure::Kind::System);
    // Tested before reading, so that an oversized file is not loaded into memory just to be
    // refused.
    if (size > kLargestCalibrationFile)
        return fail(path + ": too large for a calibration file", Failure::Kind::Malformed);
    // Binary, so that the parser sees the bytes as stored and deals with line ends itself on every
    // platform.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || in.bad())
        return fail("cannot read calibration file " + path, Failure::Kind::System);
    // The temporary string lives until the call returns. That is long enough, because the record
    // and the messages hold their own copies of the text.
    CalibrationFileParse parse = parseCalibrationFile(text.str());
    if (!parse.record)
        return fail(path + ": " + parse.record.error(), Failure::Kind::Malformed);
    // The move is spelled out because a member of a local object is not moved implicitly on
    // return; without it the record and its list of runs would be copied.
    return std::move(parse.record);
}

} // namespace velofold
