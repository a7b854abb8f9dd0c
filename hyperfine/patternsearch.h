#pragma once

// How start values are found: each kind of site offers the line patterns it could make over the measured range,
// and the search keeps the one whose weakest line, relative to its share, is deepest in the absorption not yet
// claimed by an earlier site. Concrete and inline, so that a kind's loop over many thousands of candidates compiles
// into one.

#include <algorithm>
#include <vector>

namespace velofold {

// The absorption 1 - counts / baseline on an even velocity grid, smoothed.
struct AbsorptionGrid {
    double low = 0.0;
    double step = 1.0;
    std::vector<double> values;

    double high() const { return low + step * double(values.size() - 1); }

    double at(double v) const
    {
        const double x = (v - low) / step;
        if (!(x >= 0.0) || x > double(values.size() - 1))
            return -1e300; // a line outside the range explains nothing
        const std::size_t i = std::min(std::size_t(x), values.size() - 2);
        const double t = x - double(i);
        return values[i] * (1.0 - t) + values[i + 1] * t;
    }
};

class PatternSearch {
public:
    // relative: each line's intensity over the largest; start: the values a candidate does not set.
    PatternSearch(const AbsorptionGrid& grid, double width, double middle, std::vector<double> relative,
        std::vector<double> start)
        : m_grid(grid)
        , m_width(width)
        , m_middle(middle)
        , m_relative(std::move(relative))
        , m_values(std::move(start))
    {
    }

    double low() const { return m_grid.low; }
    double high() const { return m_grid.high(); }
    double step() const { return m_grid.step; }
    double width() const { return m_width; } // of the deepest dip
    double middle() const { return m_middle; } // of the measured range

    // A candidate: position(l), where its line l lies, and set(values), which writes the values of the kind's
    // parameters it searched over, called only for a candidate better than those before. A line that already rules
    // the pattern out ends the look.
    template <class Position, class Set> void consider(const Position& position, const Set& set)
    {
        double worst = 1e300;
        const double best = m_depth;
        const double* relative = m_relative.data();
        const int count = int(m_relative.size());
        for (int l = 0; l < count; ++l) {
            worst = std::min(worst, m_grid.at(position(l)) / relative[l]);
            if (worst <= best)
                return;
        }
        set(m_values.data());
        m_depth = worst;
    }

    // The best candidate's values and the depth of its line with the largest share (-1e300: none offered).
    const std::vector<double>& values() const { return m_values; }
    std::vector<double>& values() { return m_values; }
    double depth() const { return m_depth; }
    void setDepth(double depth) { m_depth = depth; }

private:
    const AbsorptionGrid& m_grid;
    double m_width;
    double m_middle;
    std::vector<double> m_relative;
    std::vector<double> m_values;
    double m_depth = -1e300;
};

} // namespace velofold
