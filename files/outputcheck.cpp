/*
 * Refuses a set of outputs before they are written if one would land on an input, on another
 * output, on a stored run or on the file a standard stream goes to. Names are turned into file
 * identities and compared as such, so two spellings of one file still clash. The inputs are
 * indexed once; findOutputClash then takes the outputs in order, and each that passes joins the
 * list the later ones are compared with. The first clash ends the check with its message, and an
 * empty result means none was found.
 */
#include "outputcheck.h"

#include "bigfile.h"
#include "outputtarget.h"

#include <map>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace velofold {

namespace {

    std::string quoted(const std::string& name) { return "'" + name + "'"; }

    std::string shown(const NamedOutput& output) { return output.descriptor >= 0 ? "-" : quoted(output.name); }

    // A descriptor of 0 or more decides, whatever the name holds; the name counts only when the
    // descriptor is negative.
    FileIdentity identity(const NamedOutput& output)
    {
        return output.descriptor >= 0 ? identityOfDescriptor(output.descriptor) : identityOfName(output.name);
    }

    bool endsWithBig(const std::string& name)
    {
        // Without this, a name of 3 characters would make size() - 4 wrap round and substr throw.
        if (name.size() < 4)
            return false;
        // Only ASCII capitals are folded, whatever the locale: "RUN.BIG" gives ".big" and matches.
        std::string end = name.substr(name.size() - 4);
        for (char& c : end)
            c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return end == ".big";
    }

    // Why a text or picture output may not go where it is named (target): a .big name, or a regular file of a run's
    // size.
    std::optional<std::string> replacesRun(const NamedOutput& output, const OutputTarget& target)
    {
        // An output marked as a matrix may replace a run, and a descriptor has no name to judge.
        if (output.matrix || output.descriptor >= 0)
            return std::nullopt;
        const std::string start = output.option + ": " + quoted(output.name);
        const std::string end = "; is an output name missing?";
        // Needs no file on disk, so a .big name is refused even where nothing exists yet.
        if (endsWithBig(output.name))
            return start + " names a .big run, which the output would replace" + end;
        struct stat info { };
        if (target.kind == OutputTarget::Kind::Regular && ::stat(target.path.c_str(), &info) == 0
            && std::size_t(info.st_size) == kMatrixBytes)
            return start + " holds a .big run (528384 bytes), which the output would replace" + end;
        return std::nullopt;
    }

} // namespace

// Two maps, as a file has a device and inode only once it exists; until then its path must stand
// for it. The values are positions in m_names.
struct InputFiles::Index {
    // The first input of each file that exists, and of each path where none does yet.
    std::map<std::pair<dev_t, ino_t>, std::size_t> existing;
    std::map<std::string, std::size_t> missing;

    std::optional<std::size_t> find(const FileIdentity& identity) const
    {
        if (!identity.known)
            return std::nullopt;
        if (identity.exists) {
            const auto found = existing.find({ identity.device, identity.inode });
            return found == existing.end() ? std::nullopt : std::optional(found->second);
        }
        const auto found = missing.find(identity.path);
        return found == missing.end() ? std::nullopt : std::optional(found->second);
    }
};

InputFiles::InputFiles(std::vector<std::string> names)
    : m_names(std::move(names))
    , m_index(std::make_unique<Index>())
{
    // The identities are those of this moment. emplace keeps the first entry, so for inputs a, b,
    // a the file a stays at 0 and messages name that one.
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        const FileIdentity identity = identityOfName(m_names[i]);
        if (!identity.known)
            continue;
        if (identity.exists)
            m_index->existing.emplace(std::pair(identity.device, identity.inode), i);
        else
            m_index->missing.emplace(identity.path, i);
    }
}

// Defaulted here rather than in the class, as destroying the Index needs its full definition. A
// moved-from object has no index and must not be searched.
InputFiles::~InputFiles() = default;
InputFiles::InputFiles(InputFiles&&) noexcept = default;
InputFiles& InputFiles::operator=(InputFiles&&) noexcept = default;

// Outputs in written are only compared against, not checked themselves. targets is appended to,
// one entry per output examined, so after a clash it ends with the refused one; a descriptor adds
// an empty target to keep the positions aligned.
std::optional<std::string> findOutputClash(const InputFiles& inputs, const std::vector<NamedOutput>& outputs,
    const std::vector<NamedOutput>& written, std::vector<OutputTarget>* targets)
{
    // Standard output comes first, so it is the one named when both streams go to one file.
    const struct {
        int descriptor;
        const char* what;
    } streams[] = { { STDOUT_FILENO, "standard output" }, { STDERR_FILENO, "standard error" } };

    FolderMemo folders;
    // Entry j of both vectors describes the same output, so they must grow together.
    std::vector<const NamedOutput*> earlier;
    std::vector<FileIdentity> earlierIdentities;
    for (const NamedOutput& output : written) {
        earlier.push_back(&output);
        earlierIdentities.push_back(identity(output));
    }
    for (const NamedOutput& output : outputs) {
        // Resolved once: a series checks thousands of outputs, each name a walk through its folders.
        const OutputTarget target = output.descriptor >= 0 ? OutputTarget {} : resolveOutput(output.name, &folders);
        if (targets)
            targets->push_back(target);
        if (std::optional<std::string> run = replacesRun(output, target))
            return run;
        const FileIdentity here = output.descriptor >= 0 ? identityOfDescriptor(output.descriptor) : identityOf(target);
        // A name that leads to a stream (or a device, or a pipe) is written in place; only a regular file, or one
        // yet to be made, is replaced.
        const bool replaced = output.descriptor < 0
            && (target.kind == OutputTarget::Kind::Regular || target.kind == OutputTarget::Kind::Missing);
        if (const std::optional<std::size_t> input = inputs.m_index->find(here))
            return output.option + ": " + shown(output) + " is the input " + quoted(inputs.m_names[*input])
                + "; name another file";
        for (std::size_t j = 0; j < earlier.size(); ++j)
            if (here == earlierIdentities[j])
                return output.option + ": " + shown(output) + " is the same file as " + earlier[j]->option + " "
                    + shown(*earlier[j]) + "; name another file";
        // A file yet to be made is no stream's.
        if (replaced && here.exists)
            for (const auto& stream : streams)
                if (here == identityOfDescriptor(stream.descriptor))
                    return output.option + ": " + shown(output) + " is the file " + stream.what
                        + " goes to; name it as the stream (-, /dev/stdout, /dev/stderr) to write it there";
        // Added only after its own checks, or the output would clash with itself.
        earlier.push_back(&output);
        earlierIdentities.push_back(here);
    }
    return std::nullopt;
}

// Indexes the inputs anew at each call; for repeated checks against the same inputs, build one
// InputFiles and pass that.
std::optional<std::string> findOutputClash(
    const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs)
{
    return findOutputClash(InputFiles(inputs), outputs);
}

bool goesToStandardOutput(const NamedOutput& output)
{
    // With standard output redirected to out.txt, an output named out.txt counts too, as does
    // another descriptor open on that file.
    return output.descriptor == STDOUT_FILENO || identity(output) == identityOfDescriptor(STDOUT_FILENO);
}

} // namespace velofold
