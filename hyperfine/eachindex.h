#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace velofold {

// Calls work(i) for every i below count, spread over the machine's cores: what many spectra's fits share is each
// spectrum's own search, each a few local fits, so they run side by side. work must touch only its i's own slots.
template <typename Work> void forEachIndex(std::size_t count, const Work& work)
{
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    const auto every = [&](std::size_t first) {
        for (std::size_t i = first; i < count; i += threads)
            work(i);
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t)
        workers.emplace_back(every, t);
    if (threads > 0)
        every(0);
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace velofold
