/*
 * Recomputes from raw counts what a fold, its .spc, .dat and .big output and its chi2 should be,
 * so a test can compare them with the program's results. summedCounts builds the matrix from
 * files, and the other matrix functions take it read-only and keep no state between calls. A
 * spectrum passes from foldedByDefinition to spectrumText. Both second-half rotation and pairing
 * go through one index helper, so a positive shift means the same direction in the spectrum, the
 * table, the matrix and the chi2.
 */
#include "byhand.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velofold::test {

namespace {

    // The last row, 128, is treated like row 0: added unrotated in a fold and copied unchanged
    // into the rotated matrix.
    constexpr int kEdgeRow = kRows - 1;

    // Second-half column 512 + j of a measured row after the rotation.
    int rotated(int j, std::int32_t shift) { return kHalf + int(((std::int64_t(j) + shift) % kHalf + kHalf) % kHalf); }

    // Mirrors j about the middle: at shift 3, j = 511 pairs column 511 with column 515, and at
    // shift -1 with column 1023.
    std::uint64_t pairOf(const Matrix& counts, int row, int j, std::int32_t shift)
    {
        // Widening the first operand makes the addition 64-bit, so two large 32-bit counts cannot
        // wrap.
        return std::uint64_t(counts[row][j]) + counts[row][rotated(kHalf - 1 - j, shift)];
    }

} // namespace

std::unique_ptr<MatrixBox> summedCounts(const std::vector<std::string>& files)
{
    auto sum = std::make_unique<MatrixBox>();
    for (const std::string& file : files) {
        // The first matrix's bytes, as a load reads them: what follows in a longer file is not a run's.
        std::string bytes(sizeof(Matrix), '\0');
        std::ifstream in(file, std::ios::binary);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        // A file that cannot be opened also ends here, since gcount is then 0.
        if (std::size_t(in.gcount()) != sizeof(Matrix))
            return nullptr;
        // Rows 0..127 are added; a file's row 128 is read and ignored.
        for (std::size_t cell = 0; cell < std::size_t(kEdgeRow) * kColumns; ++cell) {
            // Unsigned bytes keep values above 127 from sign-extending, and the shifts give the
            // same count on any host byte order: 01 02 00 00 is 513.
            const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + cell * 4);
            sum->m[cell / kColumns][cell % kColumns] += std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8
                | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
        }
    }
    // An empty file list yields a zero matrix, not null.
    return sum;
}

// Both row bounds are inclusive and used unchecked as indices, so they must lie in 0..128; low
// above high gives all zeros.
std::vector<std::uint64_t> foldedByDefinition(const Matrix& counts, std::int32_t shift, int low, int high)
{
    std::vector<std::uint64_t> channels(kHalf, 0);
    for (int row = low; row <= high; ++row)
        for (int k = 0; k < kHalf; ++k)
            channels[std::size_t(k)] += row == 0 || row == kEdgeRow
                ? std::uint64_t(counts[row][kHalf - 1 - k]) + counts[row][kHalf + k]
                : pairOf(counts, row, kHalf - 1 - k, shift);
    return channels;
}

std::string spectrumText(const std::vector<std::uint64_t>& channels)
{
    const std::string rule(49, '-');
    std::string text;
    for (const char* line : { rule.c_str(), " Isotope: Fe", " Fe: 156.60 366.92", " FirstChannel:   0",
             " LastChannel:   511", rule.c_str(), "Data:" })
        text += std::string(line) + "\r\n";
    for (const std::uint64_t count : channels) {
        char line[32];
        // The width 8 is a minimum: a longer count widens its line, and even 20 digits with CRLF
        // fit the buffer.
        std::snprintf(line, sizeof line, "%8llu\r\n", static_cast<unsigned long long>(count));
        text += line;
    }
    return text + rule + "\r\n";
}

std::string rotatedMatrixBytes(const Matrix& counts, std::int32_t shift)
{
    // A separate matrix is filled so that each cell reads unrotated counts. At shift 3, column 512
    // takes column 515 and column 1021 takes column 512.
    auto work = std::make_unique<MatrixBox>();
    for (int row = 0; row < kRows; ++row)
        for (int column = 0; column < kColumns; ++column)
            work->m[row][column] = row == 0 || row == kEdgeRow || column < kHalf
                ? counts[row][column]
                : counts[row][rotated(column - kHalf, shift)];
    std::string bytes;
    for (int row = 0; row < kRows; ++row)
        for (const std::uint32_t cell : work->m[row])
            for (int b = 0; b < 4; ++b)
                bytes.push_back(char(cell >> (8 * b)));
    return bytes;
}

std::string amplitudeTableMismatch(const std::string& text, const Matrix& counts, std::int32_t shift)
{
    std::istringstream lines(text);
    std::string line;
    for (int row = 0; row < kRows; ++row) {
        const std::string where = "row " + std::to_string(row) + ": ";
        if (!std::getline(lines, line))
            return where + "missing";
        std::istringstream fields(line);
        int index = -1;
        double baseline = -1, area = -1, effect = -1;
        fields >> index >> baseline >> area >> effect;
        // getline strips only the line feed, so the carriage return must still be there.
        if (fields.fail() || line.empty() || line.back() != '\r' || index != row)
            return where + "'" + line + "'";
        // The baseline and the area are running 32-bit floats, rounded after every term in this order; the effect
        // is their quotient, rounded once.
        float expectedBaseline = 0.0f, expectedArea = 0.0f, expectedEffect = 0.0f;
        // Other rows keep the zeros set above, so their printed figures must be zero too.
        if (row >= 1 && row <= kMeasuredRows) {
            // 0.015625 is 1/64, exact in binary, so rounding comes only from the running float.
            // Pairs all of 200 add 3.125 each and end at 200, giving area 0.
            for (int j = 0; j < kBaselinePairs; ++j)
                expectedBaseline = float(double(expectedBaseline) + double(pairOf(counts, row, j, shift)) * 0.015625);
            for (int j = 0; j < kHalf; ++j)
                expectedArea
                    = float(double(expectedArea) + (double(pairOf(counts, row, j, shift)) - double(expectedBaseline)));
            if (expectedBaseline > 0.0f)
                expectedEffect = expectedArea / expectedBaseline;
        }
        // Printing three decimals moves a value by at most 0.0005; the tiny extra absorbs
        // conversion error at that edge.
        constexpr double kHalfOfLastDigit = 0.0005 + 1e-9;
        const double printed[] = { baseline, area, effect };
        const float expected[] = { expectedBaseline, expectedArea, expectedEffect };
        for (int k = 0; k < 3; ++k)
            if (std::abs(printed[k] - double(expected[k])) > kHalfOfLastDigit) {
                char worked[64];
                std::snprintf(worked, sizeof worked, "%.6f", double(expected[k]));
                return where + "'" + line + "', where field " + std::to_string(k + 2) + " works out as " + worked;
            }
    }
    if (!std::getline(lines, line) || line != std::string(49, '-') + "\r")
        return "no closing rule: '" + line + "'";
    if (std::getline(lines, line))
        return "more after the closing rule: '" + line + "'";
    return {};
}

double chi2PerDegreeByDefinition(const Matrix& counts, std::int32_t shift)
{
    double chi2 = 0;
    int degrees = 0;
    for (int k = 0; k < kHalf; ++k) {
        double a = 0, b = 0;
        for (int row = 1; row <= kMeasuredRows; ++row) {
            a += counts[row][kHalf - 1 - k];
            b += counts[row][rotated(k, shift)];
        }
        // Channels empty on both sides would divide zero by zero, so they add neither a term nor a
        // degree.
        if (a + b > 0) {
            // The difference of two Poisson counts has variance about a + b, so matching halves
            // average near 1 per channel. For example, 110 against 90 gives 400 / 200 = 2.
            chi2 += (a - b) * (a - b) / (a + b);
            ++degrees;
        }
    }
    return chi2 / degrees;
}

} // namespace velofold::test
