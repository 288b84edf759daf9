#pragma once
// Writing files so that no run destroys a file it was not asked to write: a new file is written
// under a temporary name in its target's folder and renamed over the target only when it is
// complete, one writer at a time holds a target, and log entries are appended in one write.
// Also the checks that keep a run from writing over its own input.
//
// Messages name the file and the reason, as a user reads them: "Cannot write out.edf: No space
// left on device".

#include "common/udRoot.h"

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kestrel::common {

// A file could not be reserved, written, committed, locked or appended to.
class ESafeFile : public ERoot {
public:
    using ERoot::ERoot;
};

// Whether a and b name the same existing file: same device and inode, so "./x.edf", a symbolic
// link and a hard link to x.edf all count. False when either does not exist.
bool IsSameFile(const std::string& a, const std::string& b);

// What keeps name from being read as an input file, empty when nothing does: "No such file or
// directory" (or another reason of the system), "is a folder", "is not a regular file" (a FIFO,
// socket or device, which would block or cannot be read at random) or "is empty".
std::string InputFileProblem(const std::string& name);

class TFileLock;
class TRunFiles;

// A file being written under a temporary name (".tmp-<random>-<name>" in the target's folder,
// so that the final rename stays within one file system, and the name keeps the target's
// extension for writers that choose a format by it; for a long target name the temporary
// keeps only the end of it, so that it is never longer than the folder allows). The temporary
// is created exclusively, so it is never a file of the user's, and the operations on it go
// through a handle of its folder: a folder moved away during the run takes the temporary with
// it and the temporary is removed there. The destructor removes the temporary unless Commit
// succeeded, so a failed, cancelled or interrupted writer leaves the target as it was.
class TPendingFile {
public:
    // Reserves the temporary name (creates it empty). With lock (the run's lock, held by the
    // caller) the temporary is recorded in the lock file, so that a later run can remove it if
    // this one is killed. Throws ESafeFile "Cannot write <target>: <reason>" when the folder
    // does not allow it.
    explicit TPendingFile(std::string target, TFileLock* lock = nullptr);
    ~TPendingFile();
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    const std::string& Target() const { return m_Target; }
    // The temporary's path, for writers that open it by name.
    const std::string& TempName() const { return m_TempName; }
    bool Committed() const { return m_Committed; }
    // Whether the target's folder is still where it was when the temporary was made.
    bool FolderInPlace() const;

    // Flushes the temporary file to the disk and renames it over the target (which it replaces
    // atomically, also when it is a symbolic link: the link is replaced, never what it points
    // to). Throws ESafeFile "Cannot write <target>: <reason>", also when the folder is no
    // longer where it was ("its folder was moved or removed during the run").
    void Commit();
    // For a writer that removes the file under the temporary's name and creates it anew (an
    // EDF file created with overwrite): the pending file stands for the new file from now on.
    void Reidentify();
    // Removes the temporary file (only the one this object created); nothing after a commit.
    void Discard() noexcept;

private:
    std::string m_Target;
    std::string m_TempName;
    std::string m_TempBase; // the temporary's name within its folder
    std::string m_TargetBase;
    std::string m_Folder; // the folder as given, "." when the target names none
    int m_FolderHandle = -1;
    TFileLock* m_Lock = nullptr;
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    bool m_Committed = false;
};

// Writes data as the whole new content of target through a pending file. Throws ESafeFile.
void WriteFileSafely(const std::string& target, std::string_view data);

// An advisory lock held by one writer of a target at a time: an exclusive flock on the lock
// file ".<name>.kestrel.lock" beside the target. The lock file is created exclusively and
// holds a first line that marks it as this program's, then a line for every temporary file the
// holder makes in the folder (device, inode, name). A process that dies releases its flock;
// the next writer recognises the file it left behind by that first line, removes the
// temporaries listed in it that are still the very files it made (never an input of its own
// run), and takes the lock over. A file under the lock's name that this program did not write
// is never changed: the writer refuses to start.
class TFileLock {
public:
    // The lock of target, or none when another writer holds it or the lock file cannot be
    // made; reason then says which ("another run is writing <target>", "Cannot write <target>:
    // <reason>", "Cannot lock <target>: <lock file> is not a lock file of Kestrel"). runFiles,
    // when given, are the run's files: a leftover that is one of its inputs stays.
    static std::unique_ptr<TFileLock> TryAcquire(const std::string& target, std::string& reason,
                                                 const TRunFiles* runFiles = nullptr);
    // The path of target's lock file.
    static std::string LockFileName(const std::string& target);

    // Only TryAcquire can make the key.
    class TKey {
        friend class TFileLock;
        TKey() = default;
    };
    TFileLock(TKey, std::string lockBase, int folderHandle, int handle)
        : m_LockBase(std::move(lockBase)), m_FolderHandle(folderHandle), m_Handle(handle) {}
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

    // Records a temporary file made in the lock's folder (its name there and its identity).
    void RecordTemporary(const std::string& base, dev_t device, ino_t inode) noexcept;

private:
    std::string m_LockBase;
    int m_FolderHandle;
    int m_Handle;
};

// Appends text to the file (created when missing) in a single write with O_APPEND, so that
// entries of writers working at the same time neither mix nor overwrite one another. Throws
// ESafeFile "Cannot write <name>: <reason>".
void AppendToFile(const std::string& name, std::string_view text);

// Writes text to standard output. False when the system refused it; the reason of the first
// refusal is kept for CloseStandardOutput, since a later flush of the stream no longer knows
// it. A writer may stop early then: the program reports the failure when it ends.
bool WriteStandardOutput(std::string_view text);

// Flushes and closes standard output (std::cout and stdout), so that output a program was asked
// for and could not write (a full disk, /dev/full, a closed pipe) is noticed before it reports
// success. Returns the reason the first write to it failed ("No space left on device"), empty
// when everything was written. Nothing may be written to standard output afterwards.
std::string CloseStandardOutput();

} // namespace kestrel::common
