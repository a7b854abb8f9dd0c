#include "bestwindow.h"

#include <cmath>

namespace velofold {

BestWindow findBestWindow(const SpectrumStore& store)
{
    BestWindow best;
    // Running sums from each L rather than differences of one prefix sum: a difference of two large prefixes
    // would lose the low bits of a small window next to a large one.
    for (int low = 1; low <= kMeasuredRows; ++low) {
        double area = 0.0;
        double baseline = 0.0;
        for (int high = low; high <= kMeasuredRows; ++high) {
            area += double(store.RowArea[high]);
            baseline += double(store.RowBaseline[high]);
            if (!(baseline > 0.0))
                continue;
            const double significance = std::fabs(area) / std::sqrt(double(kHalf) * baseline);
            if (!best.found || significance > best.significance) {
                best.found = true;
                best.low = std::uint32_t(low);
                best.high = std::uint32_t(high);
                best.significance = significance;
            }
        }
    }
    return best;
}

} // namespace velofold
