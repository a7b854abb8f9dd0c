#include "pipeline/runpool.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velofold::cli {
namespace {

    // Several pools in one process, as check and then series make, with the threads kept between them: every run
    // is done once, on a store of the thread's own, and the calling thread's tasks run on the calling thread,
    // whether a helper or the calling thread itself asks.
    TEST(RunPool, EveryRunOnceAndTasksOnTheCallingThread)
    {
        const struct {
            unsigned jobs;
            std::size_t count;
        } pools[] = { { 2, 40 }, { 1, 5 }, { 3, 30 }, { 2, 1 }, { 2, 0 }, { 2, 40 } };
        const std::thread::id caller = std::this_thread::get_id();
        for (const auto& p : pools) {
            SCOPED_TRACE(testing::Message() << p.jobs << " jobs, " << p.count << " runs");
            RunPool pool(p.jobs, "test");
            const std::size_t expected = std::min<std::size_t>(p.jobs, p.count);
            std::mutex mutex;
            std::condition_variable arrived;
            std::vector<int> done(p.count, 0);
            std::set<std::thread::id> threads;
            std::set<SpectrumStore*> stores;
            bool tasksOnCaller = true;
            pool.run(p.count, [&](std::size_t k, SpectrumStore& store) {
                // Each thread's first run waits until every thread has one: no thread can take the runs of another
                // that wakes late, whatever the timing (a pool that never starts its helpers hangs here).
                {
                    std::unique_lock lock(mutex);
                    threads.insert(std::this_thread::get_id());
                    arrived.notify_all();
                    arrived.wait(lock, [&] { return threads.size() >= expected; });
                }
                std::thread::id ranOn;
                pool.onCallingThread([&] { ranOn = std::this_thread::get_id(); });
                const std::lock_guard lock(mutex);
                ++done[k];
                stores.insert(&store);
                tasksOnCaller = tasksOnCaller && ranOn == caller;
            });
            EXPECT_EQ(done, std::vector<int>(p.count, 1));
            EXPECT_TRUE(tasksOnCaller);
            EXPECT_EQ(threads.size(), expected);
            EXPECT_EQ(stores.size(), expected);
            if (p.count > 0) {
                EXPECT_TRUE(threads.count(caller));
            }
        }
    }

} // namespace
} // namespace velofold::cli
