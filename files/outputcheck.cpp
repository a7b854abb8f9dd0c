#include "outputcheck.h"

#include "bigfile.h"
#include "outputtarget.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velofold {

namespace {

    std::string quoted(const std::string& name) { return "'" + name + "'"; }

    std::string shown(const NamedOutput& output) { return output.descriptor >= 0 ? "-" : quoted(output.name); }

    FileIdentity identity(const NamedOutput& output)
    {
        return output.descriptor >= 0 ? IdentityOfDescriptor(output.descriptor) : IdentityOfName(output.name);
    }

    // A name that leads to a stream (or a device, or a pipe) is written in place; only a regular file, or one yet
    // to be made, is replaced.
    bool replacedByName(const NamedOutput& output)
    {
        if (output.descriptor >= 0)
            return false;
        const OutputTarget::Kind kind = ResolveOutput(output.name).kind;
        return kind == OutputTarget::Kind::Regular || kind == OutputTarget::Kind::Missing;
    }

    bool endsWithBig(const std::string& name)
    {
        if (name.size() < 4)
            return false;
        std::string end = name.substr(name.size() - 4);
        for (char& c : end)
            c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return end == ".big";
    }

    // Why a text or picture output may not go where it is named: a .big name, or a regular file of a run's size.
    std::optional<std::string> replacesRun(const NamedOutput& output)
    {
        if (output.matrix || output.descriptor >= 0)
            return std::nullopt;
        const std::string start = output.option + ": " + quoted(output.name);
        const std::string end = "; is an output name missing?";
        if (endsWithBig(output.name))
            return start + " names a .big run, which the output would replace" + end;
        const OutputTarget target = ResolveOutput(output.name);
        struct stat info { };
        if (target.kind == OutputTarget::Kind::Regular && ::stat(target.path.c_str(), &info) == 0
            && std::size_t(info.st_size) == kMatrixBytes)
            return start + " holds a .big run (528384 bytes), which the output would replace" + end;
        return std::nullopt;
    }

} // namespace

std::optional<std::string> FindOutputClash(
    const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs)
{
    std::vector<FileIdentity> inputIdentities;
    for (const std::string& input : inputs)
        inputIdentities.push_back(IdentityOfName(input));
    const struct {
        int descriptor;
        const char* what;
    } streams[] = { { STDOUT_FILENO, "standard output" }, { STDERR_FILENO, "standard error" } };

    std::vector<FileIdentity> earlier;
    for (const NamedOutput& output : outputs) {
        if (std::optional<std::string> run = replacesRun(output))
            return run;
        const FileIdentity here = identity(output);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (here == inputIdentities[i])
                return output.option + ": " + shown(output) + " is the input " + quoted(inputs[i])
                    + "; name another file";
        for (std::size_t j = 0; j < earlier.size(); ++j)
            if (here == earlier[j])
                return output.option + ": " + shown(output) + " is the same file as " + outputs[j].option + " "
                    + shown(outputs[j]) + "; name another file";
        if (replacedByName(output))
            for (const auto& stream : streams)
                if (here == IdentityOfDescriptor(stream.descriptor))
                    return output.option + ": " + shown(output) + " is the file " + stream.what
                        + " goes to; name it as the stream (-, /dev/stdout, /dev/stderr) to write it there";
        earlier.push_back(here);
    }
    return std::nullopt;
}

bool GoesToStandardOutput(const NamedOutput& output)
{
    return output.descriptor == STDOUT_FILENO || identity(output) == IdentityOfDescriptor(STDOUT_FILENO);
}

} // namespace velofold
