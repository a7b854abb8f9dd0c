#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace velofold {

struct SpectrumStore;

// The run names as given, each "-" replaced by the names read from the stream, one per line (empty lines
// skipped), for lists too long for a command line.
std::vector<std::string> expandRunNames(const std::vector<std::string>& names, std::istream& in);

// The threads to use by default: the processor's cores.
unsigned defaultJobs();

// Works through many runs with a number of threads, the calling one among them, each with a store of its own. The
// thread that calls run() also shows a progress line on standard error when that is a terminal, and does the tasks
// that must not run on several threads at once (Qt's drawing).
class RunPool {
public:
    // label starts the progress line.
    RunPool(unsigned jobs, std::string label);

    // Calls work(index, store) once for every index in 0..count-1 and returns when all are done. The store is
    // the thread's own; what it holds on entry is left from an earlier run.
    // first, when given, is done by the calling thread before any of its runs, while the other threads start theirs.
    // Without progress, no progress line is shown: for steps after the runs (their plots, their files put in place).
    void run(std::size_t count, const std::function<void(std::size_t, SpectrumStore&)>& work,
        const std::function<void()>& first = {}, bool progress = true);

    // From within work: runs task on the thread that called run(), one task at a time, and returns when it is done.
    void onCallingThread(const std::function<void()>& task);

private:
    unsigned m_jobs;
    std::string m_label;
    struct Shared;
    Shared* m_shared = nullptr;
};

} // namespace velofold
