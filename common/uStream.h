#pragma once
// The stream layer: an abstract byte stream with 64-bit positions, a file stream on a POSIX file
// descriptor, a memory stream (tests, fuzzers, files kept in memory) and the read-ahead file
// stream through which the EDF library reads its data records.
//
// Positions and sizes are bytes as 64-bit integers. Read returns the number of bytes delivered
// (0 at the end); short reads are normal at the end of a stream. I/O failures of the system
// raise EStreamError (or one of its descendants); a stream never writes outside its data and
// never returns more bytes than asked for.

#include "common/udRoot.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::common {

// I/O failures of a stream.
class EStreamError : public ERoot {
public:
    using ERoot::ERoot;
    // A failure of the system with its error number (errno), for callers that name the reason.
    EStreamError(const std::string& message, int systemError)
        : ERoot(message), m_SystemError(systemError) {}
    // The error number of the failed system call, 0 when the failure was not the system's.
    int SystemError() const { return m_SystemError; }

private:
    int m_SystemError = 0;
};
// A file could not be opened ("Cannot open file "%s". <reason>").
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// A file could not be created ("Cannot create file "%s". <reason>").
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// A read or write of the system failed, or ReadBuffer/WriteBuffer could not move every byte.
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};

enum class TSeekOrigin { Begin, Current, End };

// Abstract byte stream. Not thread-safe by itself: owners that share a stream between threads
// guard it (the EDF file object holds one lock per file).
class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to count bytes at the current position into buffer and moves the position
    // forward by the number returned; 0 at or beyond the end. count < 0 reads nothing.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Writes count bytes at the current position (growing the stream when needed) and moves the
    // position forward; returns the number written.
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    // Moves the position; returns the new position. A position beyond the end is allowed (a
    // later write fills the gap: with zeros in memory, sparsely in a file); a negative
    // resulting position raises EStreamError.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;
    // Length of the stream in bytes.
    virtual std::int64_t Size() = 0;
    // Truncates or extends the stream (extension is zero-filled).
    virtual void SetSize(std::int64_t newSize) = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::Current); }
    void SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::Begin); }

    // Reads exactly count bytes or raises EReadError.
    void ReadBuffer(void* buffer, std::int64_t count);
    // Writes exactly count bytes or raises EWriteError.
    void WriteBuffer(const void* buffer, std::int64_t count);
};

// A stream held in memory. Never written anywhere unless the owner does so.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    // A stream holding a copy of the given bytes, positioned at 0.
    TMemoryStream(const void* data, std::size_t size);

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override { return static_cast<std::int64_t>(m_Data.size()); }
    void SetSize(std::int64_t newSize) override;

    // Replaces the contents by those of a file and positions at 0; raises EFOpenError when the
    // file cannot be read.
    void LoadFromFile(const std::string& fileName);
    // Writes the whole contents into a file (created or replaced); raises EFCreateError.
    void SaveToFile(const std::string& fileName) const;
    void Clear();

    const std::vector<std::byte>& Data() const { return m_Data; }

private:
    std::vector<std::byte> m_Data;
    std::int64_t m_Position = 0;
};

enum class TFileMode {
    Create,        // create or truncate, read and write
    OpenRead,      // existing file, read only
    OpenReadWrite, // existing file, read and write
};

// A file stream on a POSIX file descriptor. The position is kept by the object and every
// transfer is a positioned pread/pwrite, so a seek costs no system call and sequential access
// needs no seeks at all. Opening failures raise EFOpenError / EFCreateError.
class TFileStream : public TStream {
public:
    TFileStream(const std::string& fileName, TFileMode mode);
    ~TFileStream() override;

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
    std::int64_t Size() override;
    void SetSize(std::int64_t newSize) override;

    const std::string& FileName() const { return m_FileName; }
    TFileMode Mode() const { return m_Mode; }

protected:
    // Unbuffered positioned transfers at the given offset; they neither use nor move Position.
    std::int64_t ReadAt(std::int64_t offset, void* buffer, std::int64_t count);
    std::int64_t WriteAt(std::int64_t offset, const void* buffer, std::int64_t count);

    std::int64_t m_Position = 0;

private:
    std::string m_FileName;
    TFileMode m_Mode;
    int m_Handle = -1;
};

// File stream that reads ahead. A read of at most the read-ahead size is served from a block
// read ahead from the file; the block is refilled from the current position when the requested
// range is not wholly inside it, so a read returns fewer bytes than asked only at the end of the
// file. Larger reads go straight to the file.
//
// MinimalReadBufferSize is the smallest block the caller asks for (0 or less: the caller asks
// for none). The stream may read ahead in larger blocks than that, since nothing a caller can
// observe changes: every write and size change drops the bytes read ahead, so reads never return
// stale data written through this stream. Reads are serialised by an internal lock.
class TMinimalReadBufferSizeFileStream : public TFileStream {
public:
    // Block size used when the caller's minimum is smaller; large enough for sequential reads
    // to cost about as much as one plain copy of the file.
    static inline constexpr std::int32_t DefaultReadAheadSize = 256 * 1024;

    TMinimalReadBufferSizeFileStream(const std::string& fileName, TFileMode mode);

    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    void SetSize(std::int64_t newSize) override;

    std::int32_t MinimalReadBufferSize() const { return m_MinimalReadBufferSize; }
    void SetMinimalReadBufferSize(std::int32_t size);

    // The block size actually used: the larger of MinimalReadBufferSize and
    // DefaultReadAheadSize (or MinimalReadBufferSize alone when SetReadAheadExact(true), which
    // tests use to follow the exact minimal block).
    std::int64_t ReadAheadSize() const;
    void SetReadAheadExact(bool exact) { m_ReadAheadExact = exact; }

    // The read-ahead block (for tests): file position of its first byte and its length.
    std::int64_t BufferStart() const { return m_BufferStart; }
    std::int64_t BufferLength() const { return static_cast<std::int64_t>(m_BufferLength); }

private:
    void DropBuffer();

    std::int32_t m_MinimalReadBufferSize = 0;
    bool m_ReadAheadExact = false;
    std::vector<std::byte> m_ReadBuffer;
    std::size_t m_BufferLength = 0;
    std::int64_t m_BufferStart = 0;
    std::mutex m_ReadLock;
};

} // namespace kestrel::common
