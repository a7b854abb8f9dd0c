#include "runpool.h"

#include "store/store.h"
#include "text/namelist.h"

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

namespace velofold {

std::vector<std::string> expandRunNames(const std::vector<std::string>& names, std::istream& in)
{
    std::vector<std::string> runs;
    for (const std::string& name : names) {
        if (name != "-") {
            runs.push_back(name);
            continue;
        }
        for (std::string& line : readNameList(in))
            runs.push_back(std::move(line));
    }
    return runs;
}

unsigned defaultJobs() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

    // Stores outlive a pool, so a process that runs several (check, then series) zeroes and maps 2 MB once per
    // thread, not once per thread and pool.
    std::mutex g_storesMutex;
    std::vector<std::unique_ptr<SpectrumStore>> g_stores;

    std::unique_ptr<SpectrumStore> takeStore()
    {
        {
            const std::lock_guard lock(g_storesMutex);
            if (!g_stores.empty()) {
                std::unique_ptr<SpectrumStore> store = std::move(g_stores.back());
                g_stores.pop_back();
                return store;
            }
        }
        return std::make_unique<SpectrumStore>();
    }

    void returnStore(std::unique_ptr<SpectrumStore> store)
    {
        const std::lock_guard lock(g_storesMutex);
        g_stores.push_back(std::move(store));
    }

} // namespace

namespace {

    // The helper threads, kept for the life of the process: starting and ending a thread costs about as much as
    // folding a run, and a command may run several pools (check, then series). Parked between pools.
    class Crew {
    public:
        static Crew& instance()
        {
            static Crew crew;
            return crew;
        }

        // Has `helpers` threads call body once each, beside the caller; finish() waits for them.
        void start(unsigned helpers, const std::function<void()>& body)
        {
            std::unique_lock lock(m_mutex);
            while (m_threads.size() < helpers)
                m_threads.emplace_back([this] { serve(); });
            m_body = &body;
            m_seats = helpers;
            ++m_round;
            lock.unlock();
            m_wake.notify_all();
        }

        // Seats not yet taken are withdrawn (the work is done by then); waits for the helpers that took one.
        void finish()
        {
            std::unique_lock lock(m_mutex);
            m_seats = 0;
            m_idle.wait(lock, [this] { return m_busy == 0; });
            m_body = nullptr;
        }

        ~Crew()
        {
            {
                const std::lock_guard lock(m_mutex);
                m_stopping = true;
            }
            m_wake.notify_all();
            for (std::thread& thread : m_threads)
                thread.join();
        }

    private:
        void serve()
        {
            std::uint64_t served = 0;
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_wake.wait(lock, [&] { return m_stopping || (m_round != served && m_seats > 0); });
                if (m_stopping)
                    return;
                served = m_round;
                --m_seats;
                ++m_busy;
                const std::function<void()>* body = m_body;
                lock.unlock();
                (*body)();
                lock.lock();
                if (--m_busy == 0)
                    m_idle.notify_all();
            }
        }

        std::mutex m_mutex;
        std::condition_variable m_wake;
        std::condition_variable m_idle;
        std::vector<std::thread> m_threads;
        const std::function<void()>* m_body = nullptr;
        unsigned m_seats = 0;
        unsigned m_busy = 0;
        std::uint64_t m_round = 0;
        bool m_stopping = false;
    };

} // namespace

struct RunPool::Shared {
    std::mutex mutex;
    std::condition_variable wake; // the calling thread: a task came or a run ended
    std::condition_variable taskDone; // the workers: a task ended
    std::deque<const std::function<void()>*> tasks;
    std::size_t tasksDone = 0;
    std::size_t tasksQueued = 0;
    std::size_t runsDone = 0;
    std::thread::id caller;
};

RunPool::RunPool(unsigned jobs, std::string label)
    : m_jobs(std::max(1u, jobs))
    , m_label(std::move(label))
{
}

void RunPool::onCallingThread(const std::function<void()>& task)
{
    Shared& shared = *m_shared;
    if (std::this_thread::get_id() == shared.caller) {
        task();
        return;
    }
    std::unique_lock lock(shared.mutex);
    shared.tasks.push_back(&task);
    const std::size_t ticket = ++shared.tasksQueued;
    shared.wake.notify_one();
    shared.taskDone.wait(lock, [&] { return shared.tasksDone >= ticket; });
}

namespace {

    void formatDuration(char* text, std::size_t size, double seconds)
    {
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
        if (seconds > 0.0 && done > 0) {
            const double perSecond = double(done) / seconds;
            std::snprintf(rate, sizeof rate, "%ld", long(perSecond + 0.5));
            formatDuration(left, sizeof left, double(count - done) / perSecond);
        }
        char took[32];
        formatDuration(took, sizeof took, seconds);
        if (last)
            std::fprintf(stderr, "\r%s: %zu/%zu runs in %s\x1b[K\n", label.c_str(), done, count, took);
        else
            std::fprintf(
                stderr, "\r%s: %zu/%zu runs, %s runs/s, %s left\x1b[K", label.c_str(), done, count, rate, left);
        std::fflush(stderr);
    }

} // namespace

void RunPool::run(std::size_t count, const std::function<void(std::size_t, SpectrumStore&)>& work,
    const std::function<void()>& first, bool progress)
{
    Shared shared;
    shared.caller = std::this_thread::get_id();
    m_shared = &shared;
    std::atomic<std::size_t> next { 0 };
    const auto runOne = [&](std::size_t index, SpectrumStore& store) {
        work(index, store);
        // The calling thread polls for progress; waking it for every run would cost a switch a run.
        const std::lock_guard lock(shared.mutex);
        if (++shared.runsDone == count)
            shared.wake.notify_one();
    };
    // The calling thread is one of the jobs: one job needs no other thread at all.
    const unsigned threads = unsigned(std::min<std::size_t>(m_jobs, std::max<std::size_t>(count, 1)));
    const std::function<void()> helper = [&] {
        if (next >= count)
            return;
        std::unique_ptr<SpectrumStore> store = takeStore();
        for (std::size_t index = next++; index < count; index = next++)
            runOne(index, *store);
        returnStore(std::move(store));
    };
    Crew& crew = Crew::instance();
    crew.start(threads - 1, helper);
    if (first)
        first();

    const bool terminal = progress && ::isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    const auto seconds
        = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    auto shown = start;
    std::unique_ptr<SpectrumStore> store = takeStore();
    std::unique_lock lock(shared.mutex);
    for (;;) {
        // Between its own runs the calling thread does the others' tasks, which wait for it at most a run.
        while (!shared.tasks.empty()) {
            const std::function<void()>* task = shared.tasks.front();
            shared.tasks.pop_front();
            lock.unlock();
            (*task)();
            lock.lock();
            ++shared.tasksDone;
            shared.taskDone.notify_all();
        }
        const std::size_t done = shared.runsDone;
        if (done == count)
            break;
        if (terminal && std::chrono::steady_clock::now() - shown >= std::chrono::milliseconds(200)) {
            shown = std::chrono::steady_clock::now();
            lock.unlock();
            showProgress(m_label, done, count, seconds(), false);
            lock.lock();
        }
        if (std::size_t index = next++; index < count) {
            lock.unlock();
            runOne(index, *store);
            lock.lock();
        } else {
            shared.wake.wait_for(lock, std::chrono::milliseconds(200),
                [&] { return !shared.tasks.empty() || shared.runsDone == count; });
        }
    }
    lock.unlock();
    returnStore(std::move(store));
    crew.finish();
    if (terminal)
        showProgress(m_label, count, count, seconds(), true);
    m_shared = nullptr;
}

} // namespace velofold
