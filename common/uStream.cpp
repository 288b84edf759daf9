/*
 * Implements byte streams over memory and over POSIX files, plus a file stream that serves small
 * reads from a block held in memory. Each stream object keeps its own m_Position, which seeks
 * change through SeekPosition and which transfers advance only after their bytes have been moved.
 * File reads and writes go through ReadAt and WriteAt into TransferAt, which passes explicit
 * offsets to pread and pwrite, so the descriptor's own offset plays no part. The read-ahead class
 * sits on top of ReadAt, and its block has to be discarded whenever the file's contents or length
 * change through the stream.
 */
#include "common/uStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::common {

namespace detail {

std::string SystemReason(int error) {
    return ErrorText(error);
}

// Largest transfer handed to one system call; larger transfers loop.
inline constexpr std::int64_t MaxTransfer = std::int64_t{1} << 30;

// The position offset bytes from origin: the start, current (the position now) or the end
// (size() is asked only then). A position before the start or beyond the 64-bit range throws
// EStreamError "Invalid stream position".
template <typename FSize>
std::int64_t SeekPosition(std::int64_t offset, TSeekOrigin origin, std::int64_t current,
                          FSize&& size) {
    std::int64_t base = 0;
    switch (origin) {
    case TSeekOrigin::Begin:
        base = 0;
        break;
    case TSeekOrigin::Current:
        base = current;
        break;
    case TSeekOrigin::End:
        base = size();
        break;
    }
    // The test is split by sign so that the check itself cannot overflow: with base 10, an offset
    // of -11 gives -1 and is refused, while a positive offset is compared with the room left below
    // the 64-bit maximum. This relies on base never being negative. Callers assign the result to
    // m_Position, so a throw leaves the old position in place.
    if ((offset < 0 && base + offset < 0) ||
        (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset))
        throw EStreamError("Invalid stream position");
    return base + offset;
}

// Moves count bytes at file offset through transfer(data, bytes, offset) (pread or pwrite),
// looping over partial transfers and interruptions, and stops early where a transfer moves
// nothing (the end of the file). Returns the bytes moved; a failed call throws TError
// "<what> \"<fileName>\". <reason>".
template <typename TError, typename TByte, typename FTransfer>
std::int64_t TransferAt(TByte* data, std::int64_t offset, std::int64_t count, FTransfer&& transfer,
                        const char* what, const std::string& fileName) {
    std::int64_t done = 0;
    while (done < count) {
        // A count of 2.5 GiB goes out as calls of 1 GiB, 1 GiB and 0.5 GiB. A negative or zero
        // count never enters the loop and yields 0.
        const std::int64_t chunk = std::min(count - done, MaxTransfer);
        const ssize_t moved = transfer(data + done, static_cast<std::size_t>(chunk), offset + done);
        if (moved < 0) {
            // errno is copied at once, because building the message below may make calls that
            // overwrite it.
            const int error = errno;
            // An interrupted call moved nothing, so done is unchanged and the same range is tried
            // again.
            if (error == EINTR)
                continue;
            // Bytes moved by earlier rounds are not reported when a later round fails; the caller
            // gets only the exception, although part of the buffer or file may already have
            // changed.
            throw TError(std::string(what) + " \"" + fileName + "\". " + SystemReason(error),
                         error);
        }
        if (moved == 0)
            break;
        done += moved;
    }
    return done;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// TStream

void TStream::ReadBuffer(void* buffer, std::int64_t count) {
    auto* out = static_cast<std::byte*>(buffer);
    std::int64_t done = 0;
    // Short reads are joined until count is reached. If the stream ends first, the bytes read so
    // far are already in buffer and the position has moved past them when the exception leaves.
    while (done < count) {
        const std::int64_t got = Read(out + done, count - done);
        if (got <= 0)
            throw EReadError("Stream read error");
        done += got;
    }
}

void TStream::WriteBuffer(const void* buffer, std::int64_t count) {
    // Unlike ReadBuffer this makes a single Write call and treats a short result as failure, so
    // looping over partial transfers is left to the Write implementation.
    if (count > 0 && Write(buffer, count) != count)
        throw EWriteError("Stream write error");
}

// ---------------------------------------------------------------------------------------------
// TMemoryStream

TMemoryStream::TMemoryStream(const void* data, std::size_t size)
    : m_Data(static_cast<const std::byte*>(data), static_cast<const std::byte*>(data) + size) {}

std::int64_t TMemoryStream::Read(void* buffer, std::int64_t count) {
    const auto size = static_cast<std::int64_t>(m_Data.size());
    // A seek may have left the position beyond the end; returning here keeps size - m_Position
    // positive for the copy below.
    if (count <= 0 || m_Position >= size)
        return 0;
    const std::int64_t n = std::min(count, size - m_Position);
    std::memcpy(buffer, m_Data.data() + m_Position, static_cast<std::size_t>(n));
    m_Position += n;
    return n;
}

std::int64_t TMemoryStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    const std::int64_t end = m_Position + count;
    // Growing happens before the copy, and resize zero-fills the new bytes. With 4 bytes held,
    // position 10 and count 2, end is 12 and bytes 4 to 9 become the zero gap. A write wholly
    // inside the data leaves the length alone.
    if (end > static_cast<std::int64_t>(m_Data.size()))
        m_Data.resize(static_cast<std::size_t>(end));
    std::memcpy(m_Data.data() + m_Position, buffer, static_cast<std::size_t>(count));
    m_Position = end;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    m_Position = detail::SeekPosition(offset, origin, m_Position,
                                      [this] { return static_cast<std::int64_t>(m_Data.size()); });
    return m_Position;
}

void TMemoryStream::SetSize(std::int64_t newSize) {
    if (newSize < 0)
        throw EStreamError("Invalid stream size");
    m_Data.resize(static_cast<std::size_t>(newSize));
    // Shrinking pulls a position beyond the new end back to it; extending leaves the position
    // where it was.
    m_Position = std::min(m_Position, newSize);
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
    TFileStream file(fileName, TFileMode::OpenRead);
    const std::int64_t size = file.Size();
    // The file is read into a separate vector and moved into m_Data only once complete, so a
    // failed open or a short read leaves the old contents and position untouched.
    std::vector<std::byte> data(static_cast<std::size_t>(size));
    file.ReadBuffer(data.data(), size);
    m_Data = std::move(data);
    m_Position = 0;
}

// Leaves m_Position alone and saves from byte 0 whatever the position is. Opening with Create
// empties an existing file first, so a write that fails afterwards leaves the target incomplete.
void TMemoryStream::SaveToFile(const std::string& fileName) const {
    TFileStream file(fileName, TFileMode::Create);
    file.WriteBuffer(m_Data.data(), static_cast<std::int64_t>(m_Data.size()));
}

void TMemoryStream::Clear() {
    m_Data.clear();
    m_Position = 0;
}

// ---------------------------------------------------------------------------------------------
// TFileStream

TFileStream::TFileStream(const std::string& fileName, TFileMode mode)
    : m_FileName(fileName), m_Mode(mode) {
    // Opened without blocking and without truncating, so that a FIFO or a device named by
    // mistake is refused at once instead of blocking the open for ever (or being emptied);
    // a created file is truncated only once it is known to be a regular file.
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
    case TFileMode::Create:
        flags |= O_RDWR | O_CREAT;
        break;
    case TFileMode::OpenRead:
        flags |= O_RDONLY;
        break;
    case TFileMode::OpenReadWrite:
        flags |= O_RDWR;
        break;
    }
    // Always throws, choosing the exception type by mode; the code after a call to it relies on
    // never being reached.
    const auto fail = [&](int error) {
        if (mode == TFileMode::Create)
            throw EFCreateError(
                "Cannot create file \"" + fileName + "\". " + detail::SystemReason(error), error);
        throw EFOpenError("Cannot open file \"" + fileName + "\". " + detail::SystemReason(error),
                          error);
    };
    do {
        // The permission bits matter only when open creates the file, and the process umask is
        // taken off them.
        m_Handle = ::open(fileName.c_str(), flags, 0666);
    } while (m_Handle < 0 && errno == EINTR);
    if (m_Handle < 0) {
        // Opening a directory for writing fails with EISDIR already.
        fail(errno);
    }
    struct stat info {};
    // The chain stops at the first failing step and records its error number. O_NONBLOCK was
    // wanted only for the open itself, so it is cleared once the file is known to be regular, and
    // truncation comes last.
    int problem = 0;
    if (::fstat(m_Handle, &info) != 0)
        problem = errno;
    else if (S_ISDIR(info.st_mode))
        problem = EISDIR;
    else if (!S_ISREG(info.st_mode))
        problem = ENODEV; // a FIFO, socket or device: not a file that can be read at random
    else if (::fcntl(m_Handle, F_SETFL, ::fcntl(m_Handle, F_GETFL) & ~O_NONBLOCK) != 0)
        problem = errno;
    else if (mode == TFileMode::Create && ::ftruncate(m_Handle, 0) != 0)
        problem = errno;
    // The destructor does not run when a constructor throws, so the descriptor must be closed
    // here. The reason is already held in problem, which close cannot overwrite as it could errno.
    if (problem != 0) {
        ::close(m_Handle);
        m_Handle = -1;
        if (problem == ENODEV)
            throw EFOpenError("Cannot open file \"" + fileName + "\". Not a regular file");
        fail(problem);
    }
#ifdef POSIX_FADV_SEQUENTIAL
    // Offset 0 with length 0 covers the whole file. This is only a hint to the kernel, so its
    // result is ignored.
    if (mode == TFileMode::OpenRead)
        (void)::posix_fadvise(m_Handle, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

TFileStream::~TFileStream() {
    if (m_Handle >= 0)
        ::close(m_Handle);
}

std::int64_t TFileStream::ReadAt(std::int64_t offset, void* buffer, std::int64_t count) {
    return detail::TransferAt<EReadError>(
        static_cast<std::byte*>(buffer), offset, count,
        [this](std::byte* data, std::size_t bytes, std::int64_t at) {
            return ::pread(m_Handle, data, bytes, at);
        },
        "Error reading", m_FileName);
}

std::int64_t TFileStream::WriteAt(std::int64_t offset, const void* buffer, std::int64_t count) {
    return detail::TransferAt<EWriteError>(
        static_cast<const std::byte*>(buffer), offset, count,
        [this](const std::byte* data, std::size_t bytes, std::int64_t at) {
            return ::pwrite(m_Handle, data, bytes, at);
        },
        "Error writing", m_FileName);
}

std::int64_t TFileStream::Read(void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    // If ReadAt throws, m_Position stays at the start of the request, even when some bytes have
    // reached buffer.
    const std::int64_t got = ReadAt(m_Position, buffer, count);
    m_Position += got;
    return got;
}

std::int64_t TFileStream::Write(const void* buffer, std::int64_t count) {
    if (count <= 0)
        return 0;
    const std::int64_t put = WriteAt(m_Position, buffer, count);
    m_Position += put;
    return put;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    m_Position = detail::SeekPosition(offset, origin, m_Position, [this] { return Size(); });
    return m_Position;
}

// Asks the system on each call instead of caching, so growth or truncation made through another
// descriptor is seen.
std::int64_t TFileStream::Size() {
    struct stat info {};
    if (::fstat(m_Handle, &info) != 0)
        throw EStreamError("Cannot examine \"" + m_FileName + "\". " + detail::SystemReason(errno));
    return static_cast<std::int64_t>(info.st_size);
}

void TFileStream::SetSize(std::int64_t newSize) {
    if (newSize < 0)
        throw EStreamError("Invalid stream size");
    if (::ftruncate(m_Handle, static_cast<off_t>(newSize)) != 0)
        throw EWriteError("Cannot resize \"" + m_FileName + "\". " + detail::SystemReason(errno));
    m_Position = std::min(m_Position, newSize);
}

// ---------------------------------------------------------------------------------------------
// TMinimalReadBufferSizeFileStream

TMinimalReadBufferSizeFileStream::TMinimalReadBufferSizeFileStream(const std::string& fileName,
                                                                   TFileMode mode)
    : TFileStream(fileName, mode) {}

void TMinimalReadBufferSizeFileStream::SetMinimalReadBufferSize(std::int32_t size) {
    std::lock_guard lock(m_ReadLock);
    m_MinimalReadBufferSize = size;
    // ReadAheadSize already uses the new minimum here. A block longer than the new size is
    // discarded, while a shorter one stays usable.
    if (static_cast<std::int64_t>(m_BufferLength) > ReadAheadSize())
        DropBuffer();
}

// In the default mode a minimum of 4096 gives 262144 and a minimum of 1000000 gives 1000000. In
// exact mode a minimum of 0 or less gives 0, which makes Read bypass the block.
std::int64_t TMinimalReadBufferSizeFileStream::ReadAheadSize() const {
    const std::int64_t minimal = std::max<std::int32_t>(m_MinimalReadBufferSize, 0);
    if (m_ReadAheadExact)
        return minimal;
    return std::max<std::int64_t>(minimal, DefaultReadAheadSize);
}

void TMinimalReadBufferSizeFileStream::DropBuffer() {
    m_BufferLength = 0;
    m_BufferStart = 0;
}

std::int64_t TMinimalReadBufferSizeFileStream::Read(void* buffer, std::int64_t count) {
    std::lock_guard lock(m_ReadLock);
    if (count <= 0)
        return 0;
    const std::int64_t blockSize = ReadAheadSize();
    // Requests larger than a block are read straight into the caller's buffer. The existing block
    // is kept, since reading does not make it stale.
    if (blockSize < 1 || blockSize < count)
        return TFileStream::Read(buffer, count);

    const std::int64_t position = m_Position;
    const std::int64_t bufferEnd = m_BufferStart + static_cast<std::int64_t>(m_BufferLength);
    // The request must lie wholly inside the block; a partial overlap causes a refill instead of
    // being pieced together from two sources.
    if (m_BufferLength == 0 || position < m_BufferStart || position + count > bufferEnd) {
        // Refill from the current position with at most what is left in the file. A read just
        // before the block (reading backwards) gets a block that ends with the request instead,
        // so that walking a file backwards is as cheap as walking it forwards.
        const std::int64_t fileSize = Size();
        if (fileSize - position <= 0)
            return 0;
        std::int64_t start = position;
        // With a block size of 262144 and a block starting at 1000000, a read of 100 bytes at
        // 999900 gives start 737856, so the new block ends at 1000000 and the next reads further
        // back find their bytes in it. A jump back by more than a block starts at position as
        // usual, and exact mode never shifts the start.
        if (!m_ReadAheadExact && m_BufferLength > 0 && position < m_BufferStart &&
            position + count >= m_BufferStart - blockSize)
            start = std::max<std::int64_t>(0, position + count - blockSize);
        const std::int64_t want = std::min(blockSize, fileSize - start);
        if (static_cast<std::int64_t>(m_ReadBuffer.size()) < want)
            m_ReadBuffer.resize(static_cast<std::size_t>(want));
        m_BufferStart = start;
        // The length is zeroed before the transfer so that a throwing ReadAt leaves an empty
        // block, not old bytes labelled with the new start.
        m_BufferLength = 0;
        m_BufferLength = static_cast<std::size_t>(ReadAt(start, m_ReadBuffer.data(), want));
    }
    const std::int64_t available =
        m_BufferStart + static_cast<std::int64_t>(m_BufferLength) - position;
    // ReadAt may deliver less than want if the file shrank after Size was asked. A block that
    // starts before position can then end before it too, making available negative, hence the
    // floor of 0.
    const std::int64_t n = std::max<std::int64_t>(0, std::min(count, available));
    if (n > 0)
        std::memcpy(buffer, m_ReadBuffer.data() + (position - m_BufferStart),
                    static_cast<std::size_t>(n));
    m_Position = position + n;
    return n;
}

std::int64_t TMinimalReadBufferSizeFileStream::Write(const void* buffer, std::int64_t count) {
    {
        std::lock_guard lock(m_ReadLock);
        // Dropping comes before the write, so the block is gone even if the write throws after
        // changing part of the file.
        DropBuffer();
    }
    return TFileStream::Write(buffer, count);
}

void TMinimalReadBufferSizeFileStream::SetSize(std::int64_t newSize) {
    {
        std::lock_guard lock(m_ReadLock);
        // Bytes held beyond a shortened end would otherwise still be served by Read, which does
        // not check the file size when the block covers the request.
        DropBuffer();
    }
    TFileStream::SetSize(newSize);
}

} // namespace kestrel::common
