/*
 * Runs numbered work on several threads while the calling thread shows progress and carries out
 * tasks the workers hand back. run starts the workers, which draw indices from one atomic counter,
 * each with a store borrowed from a process-wide stock; the calling thread then loops until all
 * runs are counted and joins them. A worker calls onCallingThread from within its work and blocks
 * until its task has ended. Shared lives on run's stack, so that call is valid only while run is
 * active.
 */
#include "runpool.h"

#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace velofold::cli {

// The lines of in take the place of the -, so the order holds: a, - and b with x and y on the
// input give a, x, y, b. A second - finds the stream at its end and adds nothing.
std::vector<std::string> expandRunNames(const std::vector<std::string>& names, std::istream& in)
{
    std::vector<std::string> runs;
    for (const std::string& name : names) {
        if (name != "-") {
            runs.push_back(name);
            continue;
        }
        std::string line;
        while (std::getline(in, line))
            if (!line.empty())
                runs.push_back(line);
    }
    return runs;
}

// hardware_concurrency returns 0 when the number is not known.
unsigned defaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

    // Stores outlive a pool, so a process that runs several (check, then series) zeroes and maps 2 MB once per
    // thread, not once per thread and pool.
    std::mutex g_storesMutex;
    // Idle stores only; one in use belongs to its worker.
    std::vector<std::unique_ptr<SpectrumStore>> g_stores;

    std::unique_ptr<SpectrumStore> takeStore()
    {
        {
            // The lock ends with this block, so a worker that has to make a store does not hold up
            // the others.
            const std::lock_guard lock(g_storesMutex);
            if (!g_stores.empty()) {
                std::unique_ptr<SpectrumStore> store = std::move(g_stores.back());
                g_stores.pop_back();
                return store;
            }
        }
        return std::make_unique<SpectrumStore>();
    }

    // The store goes back with the contents of its last run, so work must not expect a zeroed one.
    void returnStore(std::unique_ptr<SpectrumStore> store)
    {
        const std::lock_guard lock(g_storesMutex);
        g_stores.push_back(std::move(store));
    }

} // namespace

struct RunPool::Shared {
    std::mutex mutex;
    std::condition_variable wake; // the calling thread: a task came or a run ended
    std::condition_variable taskDone; // the workers: a task ended
    // Pointers, not copies: each task stays alive in the caller of onCallingThread, which is
    // blocked until it has run.
    std::deque<const std::function<void()>*> tasks;
    std::size_t tasksDone = 0;
    std::size_t tasksQueued = 0;
    std::size_t runsDone = 0;
};

RunPool::RunPool(unsigned jobs, std::string label)
    : m_jobs(std::max(1u, jobs))
    , m_label(std::move(label))
{
}

// For workers only: the calling thread would wait here for a loop that it alone can advance.
void RunPool::onCallingThread(const std::function<void()>& task)
{
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    shared.tasks.push_back(&task);
    // Queuing and numbering happen under one lock, and tasks are run from the front one at a time,
    // so tasksDone reaching the ticket means this very task has ended. The third task queued gets
    // ticket 3 and waits through the first two.
    const std::size_t ticket = ++shared.tasksQueued;
    shared.wake.notify_one();
    shared.taskDone.wait(lock, [&] { return shared.tasksDone >= ticket; });
}

namespace {

    void formatDuration(char* text, std::size_t size, double seconds)
    {
        // Rounded to whole seconds: 59.6 becomes 60 and shows as 1:00, 3725.4 shows as 1:02:05.
        const long whole = long(seconds + 0.5);
        if (whole >= 3600)
            std::snprintf(text, size, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
        else
            std::snprintf(text, size, "%ld:%02ld", whole / 60, whole % 60);
    }

    // Only integers and durations: the line holds no number a locale could change.
    void showProgress(const std::string& label, std::size_t done, std::size_t count, double seconds, bool last)
    {
        char rate[32] = "-";
        char left[32] = "-";
        // Without a finished run there is no rate, and the dashes stay. 30 of 120 runs in 10 s
        // give 3 runs/s and 90 / 3 = 30 s left, shown as 0:30.
        if (seconds > 0.0 && done > 0) {
            const double perSecond = double(done) / seconds;
            std::snprintf(rate, sizeof rate, "%ld", long(perSecond + 0.5));
            formatDuration(left, sizeof left, double(count - done) / perSecond);
        }
        char took[32];
        formatDuration(took, sizeof took, seconds);
        // The escape sequence erases the rest of the line, so a shorter text leaves nothing of a
        // longer one behind.
        if (last)
            std::fprintf(stderr, "\r%s: %zu/%zu runs in %s\x1b[K\n", label.c_str(), done, count, took);
        else
            std::fprintf(
                stderr, "\r%s: %zu/%zu runs, %s runs/s, %s left\x1b[K", label.c_str(), done, count, rate, left);
        std::fflush(stderr);
    }

} // namespace

void RunPool::run(std::size_t count, const std::function<void(std::size_t, SpectrumStore&)>& work)
{
    Shared shared;
    // Set before the first worker starts, as its work may call onCallingThread at once.
    m_shared = &shared;
    std::atomic<std::size_t> next { 0 };
    // 8 jobs and 3 runs start 3 threads; no runs still start one, which finds nothing to do.
    const unsigned threads = unsigned(std::min<std::size_t>(m_jobs, std::max<std::size_t>(count, 1)));
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            std::unique_ptr<SpectrumStore> store = takeStore();
            // The atomic increment gives each index to one worker; runs may end in any order.
            for (std::size_t index = next++; index < count; index = next++) {
                work(index, *store);
                // The calling thread polls for progress; waking it for every run would cost a switch a run.
                const std::lock_guard lock(shared.mutex);
                if (++shared.runsDone == count)
                    shared.wake.notify_one();
            }
            returnStore(std::move(store));
        });

    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    const auto seconds
        = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    auto shown = start;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        // The timeout brings the loop round for progress even when nobody notifies, and the
        // predicate catches a notification sent before the wait began.
        shared.wake.wait_for(
            lock, std::chrono::milliseconds(200), [&] { return !shared.tasks.empty() || shared.runsDone == count; });
        while (!shared.tasks.empty()) {
            const std::function<void()>* task = shared.tasks.front();
            shared.tasks.pop_front();
            // The lock is released during the task, so that workers can go on queuing and
            // counting. tasksDone rises only afterwards, because its rise lets the waiting worker
            // go and the task with it.
            lock.unlock();
            (*task)();
            lock.lock();
            ++shared.tasksDone;
            // Several workers may wait on different tickets; waking just one could pick one whose
            // task has not run.
            shared.taskDone.notify_all();
        }
        const std::size_t done = shared.runsDone;
        // No task can be left over here: a worker with a queued task has not ended its run, so it
        // is not yet counted.
        if (done == count)
            break;
        if (terminal && std::chrono::steady_clock::now() - shown >= std::chrono::milliseconds(200)) {
            shown = std::chrono::steady_clock::now();
            lock.unlock();
            showProgress(m_label, done, count, seconds(), false);
            lock.lock();
        }
    }
    lock.unlock();
    // The workers use shared, next and work by reference, so they have to be gone before this
    // function returns.
    for (std::thread& worker : workers)
        worker.join();
    if (terminal)
        showProgress(m_label, count, count, seconds(), true);
    m_shared = nullptr;
}

} // namespace velofold::cli
