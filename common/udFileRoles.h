#pragma once
// The files of one run as the system sees them, and the role each plays in the run.
//
// Every program states the files it reads and writes here before it does any work. A path is
// resolved as the system resolves it (an existing file by device and inode, so "./x.edf", a
// symbolic link, a hard link or /proc/self/fd/N to it are all the same file; a missing output
// through its existing folder, so "lnk/../x.edf" is where the system puts it, not where the
// text suggests), and the run is refused when:
//   - one file would play two roles of which one is an output (the results file would replace
//     the F0 file, two outputs would be one file, a leftover to remove is an input);
//   - an output exists and is not a regular file (a folder, a FIFO, a device or a socket, which
//     the final rename would replace);
//   - an output is spelt as a folder ("out/", "x/.").
// Two inputs may be one file (a recording that carries its own hypnogram). The resolved paths
// are used only to compare: messages give each file as the user spelt it.
//
// Also the one rule for the names of a results file's companions (its log, bitmap, PDF).

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestrel::common {

enum class TFileRole {
    Recording, // the recording a run analyses or a command reads
    F0File,    // a file the F0 value is read from
    Hypnogram,
    Input, // any other file a run reads (a results file read by a command)
    Results,
    Log,
    Bitmap, // the histogram bitmap
    Pdf,    // the histogram PDF
    Picture,
    Export,
    Output, // any other file a command writes
    Lock,
    Temporary,
};

// Whether the run only reads a file of this role.
bool IsInputRole(TFileRole role);

// How messages name the role, lower case: "the recording", "the F0 file", "the results file",
// "the log file", "the histogram bitmap", "the lock file", ...
std::string RoleText(TFileRole role);

// What the system says a path is.
struct TFileIdentity {
    bool Exists = false; // stat (following symbolic links) found it
    // The path as the system resolves it: realpath for an existing file; for a missing one its
    // folder's realpath with the last name appended; the name as given when even the folder
    // cannot be resolved.
    std::string Path;
    dev_t Device = 0;
    ino_t Inode = 0;
    mode_t Mode = 0;
    // The name is spelt as a folder: it ends in "/" or its last part is "." or "..".
    bool SpeltAsFolder = false;

    bool IsFolder() const;
    bool IsRegularFile() const;
};

// The identity of name; never throws. An empty name gives an identity that exists nowhere.
TFileIdentity IdentifyFile(const std::string& name);

// Whether a and b are one file: the same device and inode when both exist, the same resolved
// path when neither does.
bool SameFile(const TFileIdentity& a, const TFileIdentity& b);

// The files of one run with their roles.
class TRunFiles {
public:
    // Adds name in role. text replaces RoleText(role) in messages ("the input file"). An empty
    // name is not added.
    void Add(TFileRole role, const std::string& name, const std::string& text = {});

    // Why the run must not be made, one sentence each, empty when nothing stands in its way:
    //   "The results file out/ is a folder", "The results file /dev/null is not a regular file",
    //   "The results file f0.txt is the F0 file", "The results file and the log file are one
    //   file: x.log".
    // The identities are taken anew on every call.
    std::vector<std::string> Problems() const;

    // Whether one of Problems() concerns a file of role.
    bool HasProblemWith(TFileRole role) const;

    // Whether identity is one of the run's inputs.
    bool IsInput(const TFileIdentity& identity) const;

private:
    struct TEntry {
        TFileRole Role;
        std::string Name;
        std::string Text;
    };
    struct TProblem {
        std::string Text;
        TFileRole Role;
        TFileRole Other; // the same as Role when the problem concerns one file alone
    };
    std::vector<TProblem> FindProblems() const;

    std::vector<TEntry> m_Entries;
};

// The companion of a results file: its name with the extension of the last part replaced by
// extension (".log", ".bmp", ".pdf"), or extension appended when it has none. A leading dot
// starts no extension, so ".night" has the log ".night.log". The one rule for the writer of
// the companions and for every reader that looks for them.
std::string CompanionFileName(const std::string& results, std::string_view extension);

} // namespace kestrel::common
