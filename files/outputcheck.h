#pragma once

#include "outputtarget.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velofold {

// An output a command was asked to write: the option that named it and the name, or an open descriptor given
// without a name ("-" for standard output).
struct NamedOutput {
    std::string option;
    std::string name;
    int descriptor = -1;
    // False for a text or picture output, which may not replace a run: `fold --spc run*.big` with the output's name
    // forgotten would otherwise turn the first run into the spectrum.
    bool matrix = false;
};

// The inputs of a command, each identified once, so that many outputs can be checked against them quickly: a series
// checks every run's outputs against all its runs.
class InputFiles {
public:
    explicit InputFiles(std::vector<std::string> names);
    ~InputFiles();
    InputFiles(InputFiles&&) noexcept;
    InputFiles& operator=(InputFiles&&) noexcept;

    struct Index;

private:
    std::vector<std::string> m_names;
    std::unique_ptr<Index> m_index;

    friend std::optional<std::string> findOutputClash(const InputFiles&, const std::vector<NamedOutput>&,
        const std::vector<NamedOutput>&, std::vector<OutputTarget>*);
};

// The usage error for the first output that would land on an input or on an earlier output (whatever the spelling:
// links, "./", relative or absolute, /dev/stdout for "-"), that names the file standard output or standard error
// goes to as a plain file (replacing it would leave the stream writing into a file no longer there), or that is not
// a matrix yet names a .big file or replaces a file of a run's size; nothing when every output may be written.
// Comparing what the names lead to, not how they are spelt.
std::optional<std::string> findOutputClash(
    const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs);

// The same against inputs identified beforehand. The outputs must not land on `written` either: outputs of the same
// command checked before, which are not checked again. With targets, what each output's name leads to, found on the
// way, so that a writer need not walk the name again (a descriptor's: Kind::Failed).
std::optional<std::string> findOutputClash(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
    const std::vector<NamedOutput>& written = {}, std::vector<OutputTarget>* targets = nullptr);

// True when the output leads to the file, pipe or terminal standard output goes to.
bool goesToStandardOutput(const NamedOutput& output);

} // namespace velofold
