// A histogram of hyperfine fields: each bin a sextet at its field with an area of its own, the bins sharing the
// isomer shift, quadrupole shift, line ratio and width; its absorption is the sum of the bins' sextets, and its
// derivatives theirs.

#include "fieldhistogram.h"

#include <cmath>
#include <deque>

namespace velofold {

const SiteKind& sextetKind();

namespace {

    // The sextet's parameters: isomer shift, field, quadrupole shift, ratio, outer ratio, texture, width, area; the
    // bins hold the outer ratio and texture at a powder's.
    constexpr int kSextetValues = 8;
    constexpr int kShared = 4; // the histogram's isomer shift, quadrupole shift, ratio and width, before the bins

    class HistogramAbsorption final : public SiteAbsorption {
    public:
        HistogramAbsorption(const FieldGrid& grid, const double* values, const int* places)
        {
            for (int k = 0; k < grid.count(); ++k) {
                const double sextet[kSextetValues] = { values[0], grid.field(k), values[1], values[2], 3.0,
                    kPowderTexture, values[3], values[kShared + k] };
                const int at[kSextetValues]
                    = { places[0], -1, places[1], places[2], -1, -1, places[3], places[kShared + k] };
                m_bins.push_back(sextetKind().absorption(sextet, at));
            }
        }

        void accumulate(double velocity, double& sum, double factor, double* row) const override
        {
            for (const std::unique_ptr<SiteAbsorption>& bin : m_bins)
                bin->accumulate(velocity, sum, factor, row);
        }

    private:
        std::vector<std::unique_ptr<SiteAbsorption>> m_bins;
    };

    class FieldHistogramKind final : public SiteKind {
    public:
        explicit FieldHistogramKind(const FieldGrid& grid)
            : m_grid(grid)
        {
            const std::span<const ParameterInfo> sextet = sextetKind().parameters();
            m_parameters = { sextet[0], sextet[2], sextet[3], sextet[6] };
            for (int k = 0; k < grid.count(); ++k) {
                const std::string& name = m_names.emplace_back("bin" + std::to_string(k + 1) + "-area");
                ParameterInfo bin = sextet[7];
                bin.name = name;
                bin.key = name;
                bin.unit = "mm/s";
                bin.role = ParameterRole::Plain;
                bin.simulated = 0.0;
                m_parameters.push_back(bin);
            }
        }

        std::string_view name() const override { return "bhist"; }
        std::span<const ParameterInfo> parameters() const override { return m_parameters; }

        // The sextet at the histogram's mean field with the bins' summed area.
        std::vector<SiteLine<double>> lines(const double* values) const override
        {
            double area = 0.0;
            double moment = 0.0;
            for (int k = 0; k < m_grid.count(); ++k) {
                area += values[kShared + k];
                moment += values[kShared + k] * m_grid.field(k);
            }
            const double sextet[kSextetValues] = { values[0], area > 0.0 ? moment / area : m_grid.field(0), values[1],
                values[2], 3.0, kPowderTexture, values[3], area };
            return sextetKind().lines(sextet);
        }

        std::unique_ptr<SiteAbsorption> absorption(const double* values, const int* places) const override
        {
            return std::make_unique<HistogramAbsorption>(m_grid, values, places);
        }

        bool linesAreAbsorption() const override { return false; }
        const SiteKind* discrete() const override { return &sextetKind(); }

        // Its start is a Gaussian distribution's fit (fitFieldHistogram), so it offers no pattern of its own.
        void search(PatternSearch&) const override { }
        void fallback(const PatternSearch& search, double* values) const override
        {
            double sextet[kSextetValues] = {};
            for (int j = 0; j < kSextetValues; ++j)
                sextet[j] = sextetKind().parameters()[std::size_t(j)].simulated;
            sextetKind().fallback(search, sextet);
            values[0] = sextet[0];
            values[1] = sextet[2];
            values[2] = sextet[3];
            values[3] = sextet[6];
            for (int k = 0; k < m_grid.count(); ++k)
                values[kShared + k] = 1.0 / m_grid.count();
        }

    private:
        FieldGrid m_grid;
        std::deque<std::string> m_names; // a deque: the parameters' names point into it
        std::vector<ParameterInfo> m_parameters;
    };

} // namespace

std::unique_ptr<SiteKind> fieldHistogramKind(const FieldGrid& grid)
{
    return std::make_unique<FieldHistogramKind>(grid);
}

} // namespace velofold
