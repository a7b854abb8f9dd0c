#pragma once

#include "sim/simulate.h"
#include "testutil.h"

#include <memory>

namespace velofold {

// A store as an Open of the simulated run leaves it.
inline std::unique_ptr<SpectrumStore> simulatedStore(const SimulationSettings& settings)
{
    return test::loadedStore([&](Matrix& counts) { simulateRun(settings, counts); });
}

} // namespace velofold
