#include "common/udSafeFile.h"

#include "common/udFileRoles.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrel::common {

namespace {

// name split into its folder (with the trailing "/", empty for the current folder) and its
// file-name part.
void SplitName(const std::string& name, std::string& folder, std::string& file) {
    // "data/run.edf" gives "data/" and "run.edf". Keeping the slash means that folder and file
    // joined always restore the name.
    const std::size_t slash = name.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    file = slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string RandomSuffix() {
    static thread_local std::mt19937_64 generator{std::random_device{}() ^
                                                  static_cast<std::uint64_t>(::getpid())};
    // Sixteen hexadecimal digits, zero-filled, plus the terminator. RemoveLeftovers relies on this
    // fixed length and on lower case.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

[[noreturn]] void Fail(const std::string& what, const std::string& name, int error) {
    throw ESafeFile(what + " " + name + ": " + ErrorText(error));
}

// Repeats an open that a signal interrupted. On failure it returns a negative handle and leaves
// errno for the caller; mode matters only with O_CREAT and is reduced by the umask.
int OpenRetrying(const std::string& name, int flags, mode_t mode = 0666) {
    int handle = -1;
    do {
        handle = ::open(name.c_str(), flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

int OpenAtRetrying(int folder, const std::string& name, int flags, mode_t mode = 0666) {
    int handle = -1;
    do {
        handle = ::openat(folder, name.c_str(), flags, mode);
    } while (handle < 0 && errno == EINTR);
    return handle;
}

int OpenFolder(const std::string& folder) {
    return OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The longest file name the folder allows (255 where it does not say).
std::size_t NameMax(int folder) {
    const long max = ::fpathconf(folder, _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// prefix + file + suffix, with only the end of file kept when the whole would be longer than
// nameMax (the end holds the extension, which writers may choose their format by).
std::string FittedName(const std::string& prefix, const std::string& file,
                       const std::string& suffix, std::size_t nameMax) {
    const std::size_t fixed = prefix.size() + suffix.size();
    if (fixed + file.size() <= nameMax || fixed >= nameMax)
        return prefix + file + suffix;
    return prefix + file.substr(file.size() - (nameMax - fixed)) + suffix;
}

// Whether the folder's name still leads to the folder of handle.
bool IsFolderInPlace(const std::string& folder, int handle) {
    struct stat named {
    }, held{};
    return ::stat(folder.c_str(), &named) == 0 && ::fstat(handle, &held) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Removes base from folder when it is still the file of that device and inode.
void RemoveIfSame(int folder, const std::string& base, dev_t device, ino_t inode) noexcept {
    struct stat info {};
    if (::fstatat(folder, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device &&
        info.st_ino == inode)
        (void)::unlinkat(folder, base.c_str(), 0);
}

// Writes all of data to the open handle and closes it; a failure closes it too and throws
// "Cannot write <name>: <reason>". A short write (a full disk) is followed by another one, which
// then reports the reason.
void WriteAndClose(int handle, std::string_view data, const std::string& name) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(handle, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Saved before close, which may change errno. A write that returns 0 sets no errno, so
            // EIO stands for it.
            const int error = written < 0 ? errno : EIO;
            ::close(handle);
            Fail("Cannot write", name, error);
        }
        done += static_cast<std::size_t>(written);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(handle) != 0)
        Fail("Cannot write", name, errno);
}

} // namespace

bool IsSameFile(const std::string& a, const std::string& b) {
    const TFileIdentity first = IdentifyFile(a);
    const TFileIdentity second = IdentifyFile(b);
    return first.Exists && second.Exists && SameFile(first, second);
}

// An empty result means that no problem was found at the moment of the call; opening the file
// later can still fail.
std::string InputFileProblem(const std::string& name) {
    struct stat info {};
    if (name.empty())
        return ErrorText(ENOENT);
    if (::stat(name.c_str(), &info) != 0)
        return ErrorText(errno);
    if (S_ISDIR(info.st_mode))
        return "is a folder";
    if (!S_ISREG(info.st_mode))
        return "is not a regular file";
    if (::access(name.c_str(), R_OK) != 0)
        return ErrorText(errno);
    if (info.st_size == 0)
        return "is empty";
    return {};
}

// ---------------------------------------------------------------------------------------------
// TPendingFile

TPendingFile::TPendingFile(std::string target, TFileLock* lock)
    : m_Target(std::move(target)), m_Lock(lock) {
    std::string folder;
    SplitName(m_Target, folder, m_TargetBase);
    if (m_TargetBase.empty())
        Fail("Cannot write", m_Target, EISDIR);
    m_Folder = folder.empty() ? "." : folder;
    m_FolderHandle = OpenFolder(m_Folder);
    if (m_FolderHandle < 0)
        Fail("Cannot write", m_Target, errno);
    const std::size_t nameMax = NameMax(m_FolderHandle);
    for (int attempt = 0;; ++attempt) {
        m_TempBase = FittedName(".tmp-" + RandomSuffix() + "-", m_TargetBase, "", nameMax);
        const int handle = OpenAtRetrying(m_FolderHandle, m_TempBase,
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW);
        if (handle >= 0) {
            struct stat info {};
            (void)::fstat(handle, &info);
            ::close(handle);
            m_Device = info.st_dev;
            m_Inode = info.st_ino;
            m_TempName = folder + m_TempBase;
            if (lock)
                lock->RecordTemporary(m_TempBase, m_Device, m_Inode);
            return;
        }
        if (errno != EEXIST || attempt >= 100) {
            const int error = errno;
            ::close(m_FolderHandle);
            Fail("Cannot write", m_Target, error);
        }
    }
}

TPendingFile::~TPendingFile() {
    Discard();
    if (m_FolderHandle >= 0)
        ::close(m_FolderHandle);
}

void TPendingFile::Commit() {
    if (m_Committed)
        return;
    if (m_TempBase.empty())
        throw ESafeFile("Cannot write " + m_Target + ": the file was discarded");
    const int handle =
        OpenAtRetrying(m_FolderHandle, m_TempBase, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (handle < 0)
        Fail("Cannot write", m_Target, errno);
    const int synced = ::fsync(handle);
    const int syncError = errno;
    ::close(handle);
    if (synced != 0)
        Fail("Cannot write", m_Target, syncError);
    if (!IsFolderInPlace(m_Folder, m_FolderHandle))
        throw ESafeFile("Cannot write " + m_Target +
                        ": its folder was moved or removed during the run");
    if (::renameat(m_FolderHandle, m_TempBase.c_str(), m_FolderHandle, m_TargetBase.c_str()) != 0)
        Fail("Cannot write", m_Target, errno);
    m_Committed = true;
    (void)::fsync(m_FolderHandle);
}

bool TPendingFile::FolderInPlace() const {
    return IsFolderInPlace(m_Folder, m_FolderHandle);
}

void TPendingFile::Reidentify() {
    struct stat info {};
    if (m_TempBase.empty() ||
        ::fstatat(m_FolderHandle, m_TempBase.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        Fail("Cannot write", m_Target, m_TempBase.empty() ? ENOENT : errno);
    m_Device = info.st_dev;
    m_Inode = info.st_ino;
    if (m_Lock)
        m_Lock->RecordTemporary(m_TempBase, m_Device, m_Inode);
}

void TPendingFile::Discard() noexcept {
    if (m_Committed || m_TempBase.empty())
        return;
    RemoveIfSame(m_FolderHandle, m_TempBase, m_Device, m_Inode);
    m_TempBase.clear();
    m_TempName.clear();
}

void WriteFileSafely(const std::string& target, std::string_view data) {
    TPendingFile pending(target);
    // Without O_CREAT, a temporary file that has vanished is an error and is not made anew. Errors
    // name the target, the file the user knows.
    const int handle = OpenRetrying(pending.TempName(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (handle < 0)
        Fail("Cannot write", target, errno);
    WriteAndClose(handle, data, target);
    pending.Commit();
}

// ---------------------------------------------------------------------------------------------
// TFileLock

namespace {

constexpr std::string_view LockMark = "Kestrel lock file\n";

std::string LockHeader() {
    return std::string(LockMark) + "pid " + std::to_string(::getpid()) + "\n";
}

// FNV-1a: a short, stable stand-in for a name too long to be part of the lock's name.
std::string NameHash(const std::string& name) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The lock's name within its folder for the target's name part file: ".<file>.kestrel.lock",
// or, when that is too long for the folder, the end of file after a hash of all of it, so that
// every writer of one target still finds the same lock.
std::string LockBaseName(const std::string& file, std::size_t nameMax) {
    const std::string suffix = ".kestrel.lock";
    if (1 + file.size() + suffix.size() <= nameMax)
        return "." + file + suffix;
    return FittedName("." + NameHash(file) + "-", file, suffix, nameMax);
}

bool WriteAllAt(int handle, std::string_view data, off_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::pwrite(handle, data.data() + done, data.size() - done,
                                         offset + static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string ReadAllOf(int handle) {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(handle, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        offset += got;
        if (text.size() > (1U << 20))
            return text; // no lock of ours is this long
    }
}

bool LockFlock(int handle, int& error) {
    int locked = 0;
    do {
        locked = ::flock(handle, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    error = locked == 0 ? 0 : errno;
    return locked == 0;
}

bool NameHoldsHandle(int folder, const std::string& base, int handle) {
    struct stat held {
    }, named{};
    return ::fstat(handle, &held) == 0 &&
           ::fstatat(folder, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The temporaries a dead holder recorded in its lock file: "temporary <device> <inode>
// <length> <name>" lines.
struct TRecordedTemporary {
    dev_t Device;
    ino_t Inode;
    std::string Base;
};

std::vector<TRecordedTemporary> RecordedTemporaries(const std::string& text) {
    std::vector<TRecordedTemporary> found;
    const std::string key = "temporary ";
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        unsigned long long device = 0, inode = 0;
        std::size_t length = 0;
        int used = 0;
        if (std::sscanf(text.c_str() + at, "%llu %llu %zu %n", &device, &inode, &length, &used) !=
                3 ||
            at + static_cast<std::size_t>(used) + length > text.size())
            break;
        at += static_cast<std::size_t>(used);
        found.push_back(
            {static_cast<dev_t>(device), static_cast<ino_t>(inode), text.substr(at, length)});
        at += length;
    }
    return found;
}

// Removes what a dead holder of the lock left behind: each recorded temporary that is still the
// very file it made, and no input of this run.
void RemoveRecordedLeftovers(int folder, const std::string& text, const TRunFiles* runFiles) {
    for (const auto& leftover : RecordedTemporaries(text)) {
        if (leftover.Base.empty() || leftover.Base.find('/') != std::string::npos)
            continue;
        struct stat info {};
        if (::fstatat(folder, leftover.Base.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_dev != leftover.Device ||
            info.st_ino != leftover.Inode)
            continue;
        TFileIdentity identity;
        identity.Exists = true;
        identity.Device = info.st_dev;
        identity.Inode = info.st_ino;
        identity.Mode = info.st_mode;
        if (runFiles && runFiles->IsInput(identity))
            continue;
        (void)::unlinkat(folder, leftover.Base.c_str(), 0);
    }
}

// Makes the lock file with its header in place in one step: written under a temporary name,
// locked, then linked under the lock's name, which fails when a lock file is there already.
// The handle, locked, or -1 with errno (EEXIST: there is one).
int CreateLockFile(int folder, const std::string& lockBase, std::size_t nameMax) {
    const std::string header = LockHeader();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = FittedName(".tmp-" + RandomSuffix() + "-", lockBase, "", nameMax);
        const int handle =
            OpenAtRetrying(folder, temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (handle < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        int error = 0;
        if (!WriteAllAt(handle, header, 0) || !LockFlock(handle, error)) {
            error = errno != 0 ? errno : EIO;
            ::close(handle);
            (void)::unlinkat(folder, temp.c_str(), 0);
            errno = error;
            return -1;
        }
        const int linked = ::linkat(folder, temp.c_str(), folder, lockBase.c_str(), 0);
        const int linkError = errno;
        (void)::unlinkat(folder, temp.c_str(), 0);
        if (linked == 0)
            return handle;
        ::close(handle);
        if (linkError == EEXIST) {
            errno = EEXIST;
            return -1;
        }
        // A file system without hard links: the lock file is made under its name directly.
        const int direct = OpenAtRetrying(folder, lockBase,
                                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (direct < 0)
            return -1;
        if (!LockFlock(direct, error) || !WriteAllAt(direct, header, 0)) {
            error = error != 0 ? error : EIO;
            (void)::unlinkat(folder, lockBase.c_str(), 0);
            ::close(direct);
            errno = error;
            return -1;
        }
        return direct;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

std::string TFileLock::LockFileName(const std::string& target) {
    std::string folder, file;
    SplitName(target, folder, file);
    const long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return folder + LockBaseName(file, max > 0 ? static_cast<std::size_t>(max) : 255);
}

std::unique_ptr<TFileLock> TFileLock::TryAcquire(const std::string& target, std::string& reason,
                                                 const TRunFiles* runFiles) {
    std::string folder, file;
    SplitName(target, folder, file);
    if (file.empty()) {
        reason = "Cannot write " + target + ": " + ErrorText(EISDIR);
        return nullptr;
    }
    const int folderHandle = OpenFolder(folder.empty() ? "." : folder);
    if (folderHandle < 0) {
        reason = "Cannot write " + target + ": " + ErrorText(errno);
        return nullptr;
    }
    const std::size_t nameMax = NameMax(folderHandle);
    const std::string lockBase = LockBaseName(file, nameMax);
    auto fail = [&](std::string text) {
        reason = std::move(text);
        ::close(folderHandle);
        return nullptr;
    };
    // A lock file removed by the writer before us between our open and our flock leaves us
    // holding a file no longer under that name: then it is tried again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int created = CreateLockFile(folderHandle, lockBase, nameMax);
        if (created >= 0)
            return std::make_unique<TFileLock>(TKey{}, lockBase, folderHandle, created);
        if (errno != EEXIST)
            return fail("Cannot write " + target + ": " + ErrorText(errno));
        const int handle =
            OpenAtRetrying(folderHandle, lockBase, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (handle < 0) {
            if (errno == ENOENT)
                continue;
            return fail("Cannot lock " + target + ": " + folder + lockBase +
                        " is not a lock file of Kestrel; it was left as it is");
        }
        struct stat info {};
        if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
            ::close(handle);
            return fail("Cannot lock " + target + ": " + folder + lockBase +
                        " is not a lock file of Kestrel; it was left as it is");
        }
        int error = 0;
        if (!LockFlock(handle, error)) {
            ::close(handle);
            return fail(error == EWOULDBLOCK ? "another run is writing " + target
                                             : "Cannot lock " + target + ": " + ErrorText(error));
        }
        if (!NameHoldsHandle(folderHandle, lockBase, handle)) {
            ::close(handle);
            continue;
        }
        // Free, so its writer is gone: a lock file of ours is taken over, anything else stays.
        const std::string text = ReadAllOf(handle);
        if (text.compare(0, LockMark.size(), LockMark) != 0) {
            ::close(handle);
            return fail("Cannot lock " + target + ": " + folder + lockBase +
                        " is not a lock file of Kestrel; it was left as it is");
        }
        RemoveRecordedLeftovers(folderHandle, text, runFiles);
        const std::string header = LockHeader();
        if (::ftruncate(handle, 0) != 0 || !WriteAllAt(handle, header, 0)) {
            const int writeError = errno;
            ::close(handle);
            return fail("Cannot write " + target + ": " + ErrorText(writeError));
        }
        return std::make_unique<TFileLock>(TKey{}, lockBase, folderHandle, handle);
    }
    return fail("Cannot lock " + target + ": " + ErrorText(EAGAIN));
}

void TFileLock::RecordTemporary(const std::string& base, dev_t device, ino_t inode) noexcept {
    try {
        const std::string line = "temporary " +
                                 std::to_string(static_cast<unsigned long long>(device)) + " " +
                                 std::to_string(static_cast<unsigned long long>(inode)) + " " +
                                 std::to_string(base.size()) + " " + base + "\n";
        struct stat info {};
        if (::fstat(m_Handle, &info) == 0)
            (void)WriteAllAt(m_Handle, line, info.st_size);
    } catch (...) {
        // Unrecorded, a leftover only costs space.
    }
}

TFileLock::~TFileLock() {
    // Removed while still held, so that no other writer can hold this file under the name; and
    // only when the name is still this lock's file.
    if (NameHoldsHandle(m_FolderHandle, m_LockBase, m_Handle))
        (void)::unlinkat(m_FolderHandle, m_LockBase.c_str(), 0);
    ::close(m_Handle);
    ::close(m_FolderHandle);
}

// ---------------------------------------------------------------------------------------------
// Appending

void AppendToFile(const std::string& name, std::string_view text) {
    // O_NONBLOCK keeps the open from waiting when the name is a pipe without a reader. The type is
    // then checked on the open handle, so the file tested is the file written.
    const int handle = OpenRetrying(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0)
        Fail("Cannot write", name, errno);
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        throw ESafeFile("Cannot write " + name + ": not a regular file");
    }
    // One write call: O_APPEND places it at the end as a whole.
    WriteAndClose(handle, text, name);
}

// ---------------------------------------------------------------------------------------------
// Standard output

namespace {

std::string& FirstOutputFailure() {
    static std::string reason;
    return reason;
}

// Keeps the reason of a failed write to standard output, when it is the first.
void NoteOutputFailure(int error) {
    if (FirstOutputFailure().empty())
        FirstOutputFailure() = ErrorText(error != 0 ? error : EIO);
}

} // namespace

bool WriteStandardOutput(std::string_view text) {
    if (text.empty())
        return true;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size())
        return true;
    NoteOutputFailure(errno);
    return false;
}

std::string CloseStandardOutput() {
    // Each step keeps its reason at once: after a failed flush the stream has dropped its
    // buffer, and the next step knows only that something went wrong.
    errno = 0;
    std::cout.flush();
    if (!std::cout.good())
        NoteOutputFailure(errno);
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        NoteOutputFailure(errno);
    errno = 0;
    if (std::fclose(stdout) != 0)
        NoteOutputFailure(errno);
    return FirstOutputFailure();
}

} // namespace kestrel::common
