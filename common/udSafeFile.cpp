/*
 * Replaces files so that the target name shows either the old content or the complete new one, and
 * lets concurrent runs exclude each other. TPendingFile creates an empty file beside the target,
 * its user fills it through TempName, and Commit flushes it and renames it over the target;
 * without Commit the destructor deletes it. WriteFileSafely does all this for data in memory,
 * while AppendToFile writes in place. None of them takes a TFileLock, so a caller that needs one
 * must hold it around them. Failed writes throw ESafeFile, whereas TryAcquire returns null and
 * gives a reason.
 */
#include "common/udSafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The result lies in the target's own folder, as rename cannot move a file to another file system.
std::string SiblingName(const std::string& target, const std::string& prefix,
                        const std::string& suffix) {
    std::string folder, file;
    SplitName(target, folder, file);
    return folder + prefix + file + suffix;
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

// Flushes the folder that holds name, so that a rename in it survives a crash.
void SyncFolderOf(const std::string& name) {
    std::string folder, file;
    SplitName(name, folder, file);
    // Failures are passed over: the rename has already taken place, and only its survival of a
    // crash is less certain.
    const int handle =
        OpenRetrying(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0)
        return;
    (void)::fsync(handle);
    ::close(handle);
}

} // namespace

// Compares device and inode, so different spellings, symbolic links and hard links of one file all
// match. A file that cannot be examined gives false, even against itself.
bool IsSameFile(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    if (a.empty() || b.empty() || ::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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

TPendingFile::TPendingFile(std::string target) : m_Target(std::move(target)) {
    // O_EXCL makes the name ours: if an entry of that name exists, another suffix is tried, up to
    // 101 times. Creating the file at once also reports an unwritable folder before any data is
    // produced.
    for (int attempt = 0;; ++attempt) {
        m_TempName = SiblingName(m_Target, ".tmp-" + RandomSuffix() + "-", "");
        const int handle = OpenRetrying(m_TempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
        if (handle >= 0) {
            ::close(handle);
            return;
        }
        if (errno != EEXIST || attempt >= 100)
            Fail("Cannot write", m_Target, errno);
    }
}

TPendingFile::~TPendingFile() {
    Discard();
}

// Everything must have been written to the temporary file before this call; data still in a
// stream's buffer is not covered by fsync. If it throws before the rename succeeds, the object
// stays uncommitted and the destructor removes the temporary file.
void TPendingFile::Commit() {
    if (m_Committed)
        return;
    const int handle = OpenRetrying(m_TempName, O_RDONLY | O_CLOEXEC);
    if (handle < 0)
        Fail("Cannot write", m_Target, errno);
    // The flush must come before the rename, or a crash could leave the target's name on
    // incomplete content.
    const int synced = ::fsync(handle);
    const int syncError = errno;
    ::close(handle);
    if (synced != 0)
        Fail("Cannot write", m_Target, syncError);
    if (::rename(m_TempName.c_str(), m_Target.c_str()) != 0)
        Fail("Cannot write", m_Target, errno);
    // From here the temporary name no longer exists, and the flag stops Discard from trying to
    // remove it.
    m_Committed = true;
    SyncFolderOf(m_Target);
}

void TPendingFile::Discard() noexcept {
    if (m_Committed || m_TempName.empty())
        return;
    (void)::unlink(m_TempName.c_str());
    m_TempName.clear();
}

// It cannot tell a leftover from the pending file of a writer still at work on the same target, so
// no such writer may be active when it is called.
void TPendingFile::RemoveLeftovers(const std::string& target) noexcept {
    std::string folder, file;
    SplitName(target, folder, file);
    constexpr std::size_t randomLength = 16;
    const std::string prefix = ".tmp-";
    const std::string suffix = "-" + file;
    try {
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
            const std::string name = entry.path().filename().string();
            // For "a.edf" the name must have 5 + 16 + 6 = 27 characters, and the first one after
            // ".tmp-" that is no hexadecimal digit must be the dash at position 21. Other targets'
            // files are thus left alone.
            if (name.size() != prefix.size() + randomLength + suffix.size() ||
                name.compare(0, prefix.size(), prefix) != 0 ||
                name.compare(prefix.size() + randomLength, suffix.size(), suffix) != 0 ||
                name.find_first_not_of("0123456789abcdef", prefix.size()) !=
                    prefix.size() + randomLength)
                continue;
            std::filesystem::remove(entry.path(), ec);
        }
    } catch (...) {
        // Leftovers only cost space; the run goes on.
    }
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

std::unique_ptr<TFileLock> TFileLock::TryAcquire(const std::string& target, std::string& reason) {
    const std::string lockName = SiblingName(target, ".", ".lock");
    // The lock file may be removed by the writer before us between our open and our flock; the
    // lock then holds a file no longer under that name, so it is taken again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int handle = OpenRetrying(lockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW);
        if (handle < 0) {
            reason = "Cannot write " + target + ": " + ErrorText(errno);
            return nullptr;
        }
        int locked = 0;
        do {
            // LOCK_NB returns at once when another run holds the lock, so the caller gets a reason
            // instead of waiting.
            locked = ::flock(handle, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            ::close(handle);
            reason = error == EWOULDBLOCK ? "another run is writing " + target
                                          : "Cannot lock " + target + ": " + ErrorText(error);
            return nullptr;
        }
        struct stat held {
        }, named{};
        // Succeeds only if the locked file is still the one found under the lock name; otherwise
        // the handle is closed and the next attempt opens the name afresh.
        if (::fstat(handle, &held) == 0 && ::stat(lockName.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return std::make_unique<TFileLock>(TKey{}, lockName, handle);
        ::close(handle);
    }
    reason = "Cannot lock " + target + ": " + ErrorText(EAGAIN);
    return nullptr;
}

TFileLock::~TFileLock() {
    // Removed while still held, so that no other writer can hold this file under the name.
    (void)::unlink(m_LockName.c_str());
    ::close(m_Handle);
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

} // namespace kestrel::common
