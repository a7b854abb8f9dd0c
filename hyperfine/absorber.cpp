#include "absorber.h"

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

double ThinAbsorber::transmission(const CrossSection& sum, double velocity, double scale, double* row) const
{
    return 1.0 - sum.add(velocity, -scale, row);
}

const Absorber& thinAbsorber()
{
    static const ThinAbsorber absorber;
    return absorber;
}

} // namespace velofold
