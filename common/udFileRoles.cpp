/*
 * Finds out which of a run's paths lead to the same file and words the conflicts this causes.
 * IdentifyFile asks the system about a name, SameFile compares two such answers, and TRunFiles
 * applies both to the entries collected by Add. FindProblems does the checking for Problems and
 * HasProblemWith, and nothing is cached between calls, so the answers follow the file system as it
 * is at that moment. Roles matter only as input or output, except in the wording.
 */
#include "common/udFileRoles.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace kestrel::common {

namespace {

// realpath of name, empty when the system cannot resolve it.
std::string RealPath(const std::string& name) {
    // With a null buffer realpath allocates the result with malloc, so it must go back through
    // free; the pointer does that even when building the string throws.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(name.c_str(), nullptr),
                                                               &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::string Capitalised(std::string text) {
    // Changes ASCII letters only, independent of the locale: "the log file" becomes "The log file"
    // at the start of a sentence.
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z')
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
}

// Needs a non-empty name, because it reads the last character; IdentifyFile has turned empty names
// away before calling it.
bool SpeltAsFolder(const std::string& name) {
    if (name.back() == '/')
        return true;
    const std::size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    return last == "." || last == "..";
}

} // namespace

bool IsInputRole(TFileRole role) {
    switch (role) {
    case TFileRole::Recording:
    case TFileRole::F0File:
    case TFileRole::Hypnogram:
    case TFileRole::Input:
        return true;
    // A role not listed above counts as an output and gets the stricter checks, so a new input
    // role has to be added here.
    default:
        return false;
    }
}

std::string RoleText(TFileRole role) {
    switch (role) {
    case TFileRole::Recording:
        return "the recording";
    case TFileRole::F0File:
        return "the F0 file";
    case TFileRole::Hypnogram:
        return "the hypnogram";
    case TFileRole::Input:
        return "the input file";
    case TFileRole::Results:
        return "the results file";
    case TFileRole::Log:
        return "the log file";
    case TFileRole::Bitmap:
        return "the histogram bitmap";
    case TFileRole::Pdf:
        return "the histogram PDF";
    case TFileRole::Picture:
        return "the picture";
    case TFileRole::Export:
        return "the export";
    case TFileRole::Output:
        return "the output";
    case TFileRole::Lock:
        return "the lock file";
    case TFileRole::Temporary:
        return "the temporary file";
    }
    // Reached only for a value that is none of the enumerators.
    return "the file";
}

bool TFileIdentity::IsFolder() const {
    // Without Exists the mode is just its initial 0 and says nothing about the file.
    return Exists && S_ISDIR(Mode);
}

bool TFileIdentity::IsRegularFile() const {
    return Exists && S_ISREG(Mode);
}

TFileIdentity IdentifyFile(const std::string& name) {
    TFileIdentity identity;
    // A NUL would cut the name short in the system calls, and another file would be examined than
    // the one named.
    if (name.empty() || name.find('\0') != std::string::npos)
        return identity;
    // Set before the file is looked up, so that a missing name carries it too.
    identity.SpeltAsFolder = SpeltAsFolder(name);
    struct stat info {};
    if (::stat(name.c_str(), &info) == 0) {
        identity.Exists = true;
        identity.Device = info.st_dev;
        identity.Inode = info.st_ino;
        identity.Mode = info.st_mode;
        identity.Path = RealPath(name);
        // stat can succeed where realpath fails, as for a /proc/self/fd entry that leads to a
        // pipe. SameFile compares existing files by device and inode, so the path is not decisive
        // then.
        if (identity.Path.empty())
            identity.Path = name;
        return identity;
    }
    // A missing file: where the system would create it, its folder resolved as the system
    // resolves it (".." after a symbolic link leads to the link's target's parent).
    std::string trimmed = name;
    // "out//" is cut to "out" so that a last name remains to be split off; the size test keeps "/"
    // itself.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const std::size_t slash = trimmed.find_last_of('/');
    // The slash stays on the folder, so "/x.log" has the folder "/" and not an empty text. A bare
    // name lies in the current folder.
    const std::string folder = slash == std::string::npos ? "." : trimmed.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    const std::string resolvedFolder = RealPath(folder);
    // With lnk leading to /data/a, a missing "lnk/x.log" becomes "/data/a/x.log". The root is
    // handled apart because appending to it in the ordinary way would give "//x.log", which would
    // not equal "/x.log".
    identity.Path = resolvedFolder.empty()  ? name
                    : resolvedFolder == "/" ? "/" + last
                                            : resolvedFolder + "/" + last;
    return identity;
}

bool SameFile(const TFileIdentity& a, const TFileIdentity& b) {
    if (a.Exists && b.Exists)
        return a.Device == b.Device && a.Inode == b.Inode;
    // A file that exists and one that does not cannot be the same, whatever their paths say.
    if (a.Exists || b.Exists)
        return false;
    // Two identities from empty names have empty paths and must not be taken for one file.
    return !a.Path.empty() && a.Path == b.Path;
}

void TRunFiles::Add(TFileRole role, const std::string& name, const std::string& text) {
    if (name.empty())
        return;
    m_Entries.push_back({role, name, text.empty() ? RoleText(role) : text});
}

std::vector<std::string> TRunFiles::Problems() const {
    std::vector<std::string> texts;
    for (auto& problem : FindProblems())
        texts.push_back(std::move(problem.Text));
    return texts;
}

bool TRunFiles::HasProblemWith(TFileRole role) const {
    // Looks at both sides of a problem, so a conflict of log and recording is found under either
    // role.
    for (const auto& problem : FindProblems())
        if (problem.Role == role || problem.Other == role)
            return true;
    return false;
}

std::vector<TRunFiles::TProblem> TRunFiles::FindProblems() const {
    // Each name is looked up once, before the comparing starts, so all pairs are judged by the
    // same answers and identities[i] belongs to m_Entries[i].
    std::vector<TFileIdentity> identities;
    identities.reserve(m_Entries.size());
    for (const auto& entry : m_Entries)
        identities.push_back(IdentifyFile(entry.Name));

    std::vector<TProblem> problems;
    for (std::size_t i = 0; i < m_Entries.size(); ++i) {
        const TEntry& entry = m_Entries[i];
        const TFileIdentity& identity = identities[i];
        const bool output = !IsInputRole(entry.Role);
        if (output) {
            const std::string subject = Capitalised(entry.Text) + " " + entry.Name;
            // The order decides the message: an existing "out/" is reported as a folder, a missing
            // one as naming a folder. Each of these cases skips the comparison with earlier
            // entries, though later entries are still compared with this one.
            if (identity.IsFolder()) {
                problems.push_back({subject + " is a folder", entry.Role, entry.Role});
                continue;
            }
            if (identity.SpeltAsFolder) {
                problems.push_back(
                    {subject + " names a folder, not a file", entry.Role, entry.Role});
                continue;
            }
            if (identity.Exists && !identity.IsRegularFile()) {
                problems.push_back({subject + " is not a regular file", entry.Role, entry.Role});
                continue;
            }
        }
        // Comparing only with earlier entries takes each pair once: entry 2 meets 0 and 1, and
        // entry 1 meets 0.
        for (std::size_t j = 0; j < i; ++j) {
            const TEntry& earlier = m_Entries[j];
            const bool earlierOutput = !IsInputRole(earlier.Role);
            // Two inputs may share a file, so a pair counts only when at least one side is an
            // output.
            if ((!output && !earlierOutput) || !SameFile(identity, identities[j]))
                continue;
            if (output && earlierOutput) {
                problems.push_back({Capitalised(earlier.Text) + " and " + entry.Text +
                                        " are one file: " + entry.Name,
                                    earlier.Role, entry.Role});
            } else {
                // The output named first: it is what the user must change.
                const TEntry& out = output ? entry : earlier;
                const TEntry& in = output ? earlier : entry;
                std::string text = Capitalised(out.Text) + " " + out.Name + " is " + in.Text;
                // The input's name is added only when it is spelt differently; "./f0.txt" against
                // "f0.txt" shows both, while equal names would merely be repeated.
                if (in.Name != out.Name)
                    text += " " + in.Name;
                problems.push_back({text, out.Role, in.Role});
            }
        }
    }
    return problems;
}

bool TRunFiles::IsInput(const TFileIdentity& identity) const {
    // Identifies the inputs anew on each call, which costs system calls for every input entry
    // until one matches.
    for (const auto& entry : m_Entries)
        if (IsInputRole(entry.Role) && SameFile(identity, IdentifyFile(entry.Name)))
            return true;
    return false;
}

std::string CompanionFileName(const std::string& results, std::string_view extension) {
    // The last dot counts only inside the file name. In "out.d/night" the dot at 3 lies before the
    // name start at 6, so ".log" is appended; in "a/night.txt" the dot at 7 lies after 2, giving
    // "a/night.log".
    const std::size_t slash = results.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = results.find_last_of('.');
    // A dot that begins the file-name part (".night") starts no extension.
    if (dot != std::string::npos && dot > nameStart)
        return results.substr(0, dot) + std::string(extension);
    return results + std::string(extension);
}

} // namespace kestrel::common
