#pragma once

// The absorber: the step that turns the sites' summed absorption into the fraction of the baseline's counts that
// pass. A thin absorber's is 1 - sum; a thick one's is a transmission integral over the source's line, which
// evaluates the sum at the velocities it needs around each channel's.

#include "sitekind.h"

#include <memory>
#include <vector>

namespace velofold {

// The sites' absorptions summed, readied at one set of parameters.
class CrossSection {
public:
    explicit CrossSection(std::vector<std::unique_ptr<SiteAbsorption>> sites);
    double at(double velocity) const;
    // The sum at velocity; with row, adds factor times its derivatives by the fit's parameters to row.
    double add(double velocity, double factor, double* row) const;
    // The sums at n velocities, each as add makes it (see SiteAbsorption::accumulateAll).
    void addAll(const double* velocity, int n, const double* factors, double* rows, int stride, double* sums) const;

private:
    std::vector<std::unique_ptr<SiteAbsorption>> m_sites;
};

class Absorber {
public:
    virtual ~Absorber() = default;
    // The fraction transmitted at velocity; with row, adds scale times its derivatives to row.
    virtual double transmission(const CrossSection& sum, double velocity, double scale, double* row) const = 0;
    // transmission at n velocities, to transmitted[k] and, with rows, the row at rows + k stride.
    virtual void transmissions(const CrossSection& sum, const double* velocity, int n, const double* scales,
        double* rows, int stride, double* transmitted) const
    {
        for (int k = 0; k < n; ++k)
            transmitted[k] = transmission(
                sum, velocity[k], scales[k], rows ? rows + std::size_t(k) * std::size_t(stride) : nullptr);
    }
};

class ThinAbsorber final : public Absorber {
public:
    double transmission(const CrossSection& sum, double velocity, double scale, double* row) const override;
    // The sites' lines over all velocities at once, which lets a kind of lines take them a line at a time.
    void transmissions(const CrossSection& sum, const double* velocity, int n, const double* scales, double* rows,
        int stride, double* transmitted) const override;
};

const Absorber& thinAbsorber();

} // namespace velofold
