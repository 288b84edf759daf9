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

// A file being written under a temporary name (".tmp-<random>-<name>" in the target's folder,
// so that the final rename stays within one file system, and the name keeps the target's
// extension for writers that choose a format by it). The destructor removes the temporary
// file unless Commit succeeded, so a failed, cancelled or interrupted writer leaves the target as
// it was.
class TPendingFile {
public:
    // Reserves the temporary name (creates it empty). Throws ESafeFile "Cannot write <target>:
    // <reason>" when the folder does not allow it.
    explicit TPendingFile(std::string target);
    ~TPendingFile();
    TPendingFile(const TPendingFile&) = delete;
    TPendingFile& operator=(const TPendingFile&) = delete;

    const std::string& Target() const { return m_Target; }
    const std::string& TempName() const { return m_TempName; }
    bool Committed() const { return m_Committed; }

    // Flushes the temporary file to the disk and renames it over the target (which it replaces
    // atomically, also when it is a symbolic link: the link is replaced, never what it points
    // to). Throws ESafeFile "Cannot write <target>: <reason>".
    void Commit();
    // Removes the temporary file; nothing after a commit.
    void Discard() noexcept;

    // Removes the temporary files that writers of target killed before they could clean up
    // left behind. Only for a caller that holds the target's TFileLock, so that no live
    // writer's file is among them.
    static void RemoveLeftovers(const std::string& target) noexcept;

private:
    std::string m_Target;
    std::string m_TempName;
    bool m_Committed = false;
};

// Writes data as the whole new content of target through a pending file. Throws ESafeFile.
void WriteFileSafely(const std::string& target, std::string_view data);

// An advisory lock held by one writer of a target at a time: an exclusive flock on the lock
// file ".<name>.lock" beside the target, removed again when the lock is released. A process
// that dies releases its lock with it; the file it leaves behind is taken over by the next
// writer.
class TFileLock {
public:
    // The lock of target, or none when another writer holds it or the lock file cannot be
    // made; reason then says which ("another run is writing <target>", "Cannot write <target>:
    // <reason>").
    static std::unique_ptr<TFileLock> TryAcquire(const std::string& target, std::string& reason);
    // Only TryAcquire can make the key.
    class TKey {
        friend class TFileLock;
        TKey() = default;
    };
    TFileLock(TKey, std::string lockName, int handle)
        : m_LockName(std::move(lockName)), m_Handle(handle) {}
    ~TFileLock();
    TFileLock(const TFileLock&) = delete;
    TFileLock& operator=(const TFileLock&) = delete;

private:
    std::string m_LockName;
    int m_Handle;
};

// Appends text to the file (created when missing) in a single write with O_APPEND, so that
// entries of writers working at the same time neither mix nor overwrite one another. Throws
// ESafeFile "Cannot write <name>: <reason>".
void AppendToFile(const std::string& name, std::string_view text);

} // namespace kestrel::common
