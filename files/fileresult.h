#pragma once

#include <string>

namespace velofold {

// The outcome of a file operation. message names the file and is meant to be shown to the user as it is.
struct [[nodiscard]] FileResult {
    bool ok = true;
    std::string message;
    // The bytes were read but are no run (a short file, a sum past 2^32 - 1), as opposed to a file the system
    // would not open or read: a front end that tells the two apart (Python's ValueError and OSError) asks this.
    bool malformed = false;

    static FileResult success() { return {}; }
    static FileResult failure(std::string text) { return { false, std::move(text) }; }
    static FileResult malformedRun(std::string text) { return { false, std::move(text), true }; }
    explicit operator bool() const { return ok; }
};

} // namespace velofold
