/*
 * Sums the absorption of a set of sites and gives the transmitted fraction as 1 - sum, for one
 * velocity or for n together. Derivatives are added to the caller's rows in the same pass, with
 * the scale negated because the slope of 1 - sum is minus that of sum.
 */
#include "absorber.h"

#include <algorithm>

namespace velofold {

CrossSection::CrossSection(std::vector<std::unique_ptr<SiteAbsorption>> sites)
    : m_sites(std::move(sites))
{
}

double CrossSection::at(double velocity) const { return add(velocity, 0.0, nullptr); }

double CrossSection::add(double velocity, double factor, double* row) const
{
    double sum = 0.0;
    for (const std::unique_ptr<SiteAbsorption>& site : m_sites)
        site->accumulate(velocity, sum, factor, row);
    return sum;
}

void CrossSection::addAll(
    const double* velocity, int n, const double* factors, double* rows, int stride, double* sums) const
{
    // The sites add to sums, so old contents must be cleared first.
    std::fill(sums, sums + n, 0.0);
    for (const std::unique_ptr<SiteAbsorption>& site : m_sites)
        site->accumulateAll(velocity, n, sums, factors, rows, stride);
}

double ThinAbsorber::transmission(const CrossSection& sum, double velocity, double scale, double* row) const
{
    return 1.0 - sum.add(velocity, -scale, row);
}

void ThinAbsorber::transmissions(const CrossSection& sum, const double* velocity, int n, const double* scales,
    double* rows, int stride, double* transmitted) const
{
    // Without rows no derivatives are wanted, so factors stays empty and scales is never read.
    std::vector<double> factors(rows ? std::size_t(n) : 0);
    for (std::size_t k = 0; k < factors.size(); ++k)
        factors[k] = -scales[k];
    // transmitted first holds the plain sums, then is converted in place.
    sum.addAll(velocity, n, factors.data(), rows, stride, transmitted);
    for (int k = 0; k < n; ++k)
        transmitted[k] = 1.0 - transmitted[k];
}

const Absorber& thinAbsorber()
{
    static const ThinAbsorber absorber;
    return absorber;
}

} // namespace velofold
