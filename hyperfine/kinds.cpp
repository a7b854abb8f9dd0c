// The one place that knows which kinds of site exist: a new kind is its file and one line in this list.

#include "sitekind.h"

namespace velofold {

const SiteKind& singletKind();
const SiteKind& doubletKind();
const SiteKind& sextetKind();
const SiteKind& fieldDistributionKind();
const SiteKind& splittingDistributionKind();
const SiteKind& combinedKind();

const std::vector<const SiteKind*>& siteKinds()
{
    static const std::vector<const SiteKind*> kinds = { &singletKind(), &doubletKind(), &sextetKind(),
        &fieldDistributionKind(), &splittingDistributionKind(), &combinedKind() };
    return kinds;
}

} // namespace velofold
