// A histogram of a distributed parameter: each bin a discrete site (a sextet at its field, a doublet at its
// splitting) with an area of its own, the bins sharing the discrete site's other parameters; its absorption is the
// sum of the bins' sites, and its derivatives theirs.

#include "histogram.h"

#include <cmath>
#include <deque>

namespace velofold {

namespace {

    class HistogramAbsorption final : public SiteAbsorption {
    public:
        HistogramAbsorption(std::vector<std::unique_ptr<SiteAbsorption>> bins)
            : m_bins(std::move(bins))
        {
        }

        void accumulate(double velocity, double& sum, double factor, double* row) const override
        {
            for (const std::unique_ptr<SiteAbsorption>& bin : m_bins)
                bin->accumulate(velocity, sum, factor, row);
        }

    private:
        std::vector<std::unique_ptr<SiteAbsorption>> m_bins;
    };

    class HistogramKind final : public SiteKind {
    public:
        HistogramKind(const DistributedParameter& of, const SiteKind& source, const HistogramGrid& grid)
            : m_of(of)
            , m_discrete(*findSiteKind(of.discrete))
            , m_grid(grid)
        {
            const std::span<const ParameterInfo> discrete = m_discrete.parameters();
            for (std::size_t j = 0; j < discrete.size(); ++j) {
                m_base.push_back(discrete[j].simulated);
                if (discrete[j].name == of.parameter)
                    m_distributed = int(j);
                else if (discrete[j].role == ParameterRole::Area)
                    m_area = int(j);
                else
                    for (const ParameterInfo& own : source.parameters())
                        if (own.name == discrete[j].name) {
                            m_shared.push_back(int(j));
                            m_parameters.push_back(discrete[j]);
                        }
            }
            for (int k = 0; k < grid.count(); ++k) {
                const std::string& name = m_names.emplace_back("bin" + std::to_string(k + 1) + "-area");
                ParameterInfo bin = discrete[std::size_t(m_area)];
                bin.name = name;
                bin.key = name;
                bin.unit = "mm/s";
                bin.role = ParameterRole::Plain;
                bin.simulated = 0.0;
                m_parameters.push_back(bin);
            }
        }

        std::string_view name() const override { return m_of.kind; }
        std::span<const ParameterInfo> parameters() const override { return m_parameters; }

        // The discrete site at the histogram's mean with the bins' summed area.
        std::vector<SiteLine<double>> lines(const double* values) const override
        {
            double area = 0.0;
            double moment = 0.0;
            for (int k = 0; k < m_grid.count(); ++k) {
                area += values[shared() + k];
                moment += values[shared() + k] * m_grid.value(k);
            }
            std::vector<double> site = siteOf(values, area > 0.0 ? moment / area : m_grid.value(0));
            site[std::size_t(m_area)] = area;
            return m_discrete.lines(site.data());
        }

        std::unique_ptr<SiteAbsorption> absorption(const double* values, const int* places) const override
        {
            std::vector<std::unique_ptr<SiteAbsorption>> bins;
            std::vector<int> at(m_base.size(), -1);
            for (int j = 0; j < shared(); ++j)
                at[std::size_t(m_shared[std::size_t(j)])] = places[j];
            for (int k = 0; k < m_grid.count(); ++k) {
                std::vector<double> site = siteOf(values, m_grid.value(k));
                site[std::size_t(m_area)] = values[shared() + k];
                at[std::size_t(m_area)] = places[shared() + k];
                bins.push_back(m_discrete.absorption(site.data(), at.data()));
            }
            return std::make_unique<HistogramAbsorption>(std::move(bins));
        }

        bool linesAreAbsorption() const override { return false; }
        const SiteKind* discrete() const override { return &m_discrete; }

        // Its start is a source's fit (fitHistogram), so it offers no pattern of its own.
        void search(PatternSearch&) const override { }
        void fallback(const PatternSearch& search, double* values) const override
        {
            std::vector<double> site = m_base;
            m_discrete.fallback(search, site.data());
            for (int j = 0; j < shared(); ++j)
                values[j] = site[std::size_t(m_shared[std::size_t(j)])];
            for (int k = 0; k < m_grid.count(); ++k)
                values[shared() + k] = 1.0 / m_grid.count();
        }

    private:
        int shared() const { return int(m_shared.size()); }

        // The discrete site's values at a value of the distributed parameter: the shared ones given, the others
        // held.
        std::vector<double> siteOf(const double* values, double distributed) const
        {
            std::vector<double> site = m_base;
            for (int j = 0; j < shared(); ++j)
                site[std::size_t(m_shared[std::size_t(j)])] = values[j];
            site[std::size_t(m_distributed)] = distributed;
            return site;
        }

        const DistributedParameter& m_of;
        const SiteKind& m_discrete;
        HistogramGrid m_grid;
        int m_distributed = -1;
        int m_area = -1;
        std::vector<int> m_shared; // the discrete kind's parameters the histogram's first ones are
        std::vector<double> m_base; // the discrete kind's held values
        std::deque<std::string> m_names; // a deque: the parameters' names point into it
        std::vector<ParameterInfo> m_parameters;
    };

} // namespace

std::unique_ptr<SiteKind> histogramKind(
    const DistributedParameter& of, const SiteKind& source, const HistogramGrid& grid)
{
    return std::make_unique<HistogramKind>(of, source, grid);
}

} // namespace velofold
