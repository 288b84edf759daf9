/*
 * Checks the streams against bytes that are known in advance: first in memory, then on disk, then
 * through a read-ahead block. A test that needs a file generates a pattern, writes it with one
 * stream and lets that stream go before another opens the same name. Reads are then compared with
 * the pattern kept in memory, so a wrong offset shows up as wrong bytes and not only as a wrong
 * count. The read-ahead tests also look at where the block starts, or vary its size while
 * expecting the same data.
 */
#include "common/uStream.h"

#include "tests/support/TestSupport.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::common;
using kestrel::testing::TTempDir;

namespace {

// The i / 251 term breaks the 256-byte cycle that i * 7 alone would have. Byte 0 is 0, while byte
// 256 is 1792 + 1, cut to 1, so data taken from 256 bytes too far does not compare equal.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return bytes;
}

// The stream is local, so its lifetime ends before the caller opens the same name.
void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    TFileStream file(name, TFileMode::Create);
    file.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

} // namespace

TEST(TMemoryStreamTest, ReadWriteSeekAndSize) {
    TMemoryStream stream;
    const char text[] = "abcdef";
    EXPECT_EQ(stream.Write(text, 6), 6);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Position(), 6);
    // Seeking beyond the end and writing zero-fills the gap.
    stream.SetPosition(10);
    EXPECT_EQ(stream.Write("z", 1), 1);
    // Six bytes, a gap at 6 to 9 and one byte at 10 make 11.
    EXPECT_EQ(stream.Size(), 11);
    stream.SetPosition(4);
    char out[16] = {};
    // A short read is no error here: 16 bytes are asked for at 4, and 11 - 4 = 7 come back.
    EXPECT_EQ(stream.Read(out, 16), 7);
    EXPECT_EQ(std::memcmp(out, "ef\0\0\0\0z", 7), 0);
    EXPECT_EQ(stream.Read(out, 1), 0);
    EXPECT_THROW(stream.Seek(-1, TSeekOrigin::Begin), EStreamError);
    // At the end Read returns 0, but ReadBuffer must deliver the full count and throws.
    EXPECT_THROW(stream.ReadBuffer(out, 1), EReadError);
    stream.SetSize(2);
    // Shrinking pulls a position beyond the new end back to it.
    EXPECT_EQ(stream.Position(), 2);
    EXPECT_EQ(stream.Size(), 2);
}

TEST(TFileStreamTest, OpenErrorsNameTheFile) {
    TTempDir dir;
    const std::string missing = dir.File("missing.edf");
    // A try block is used because the message is checked as well as the type; FAIL covers the case
    // where nothing is thrown.
    try {
        TFileStream stream(missing, TFileMode::OpenRead);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    }
    // The folder exists, yet opening it as a file must fail. Create, in turn, does not make
    // missing parent folders.
    EXPECT_THROW(TFileStream(dir.Path().string(), TFileMode::OpenRead), EFOpenError);
    EXPECT_THROW(TFileStream(dir.File("no/such/folder.edf"), TFileMode::Create), EFCreateError);
    // The failed open must not leave an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(TFileStreamTest, ReadOnlyStreamRefusesWrites) {
    TTempDir dir;
    WriteFile(dir.File("a.bin"), Pattern(10));
    TFileStream stream(dir.File("a.bin"), TFileMode::OpenRead);
    EXPECT_THROW(stream.Write("x", 1), EWriteError);
    EXPECT_EQ(stream.Size(), 10);
}

// Files above 4 GiB: positions and sizes are 64-bit. The file is sparse, so no real data of
// that size is written.
TEST(TFileStreamTest, SparseFileAboveFourGiB) {
    TTempDir dir;
    const std::string name = dir.File("big.bin");
    // Cut to 32 bits this offset would be 12345, and the size after the write would be 15345
    // instead of far + 3000.
    const std::int64_t far = (std::int64_t{1} << 32) + 12345;
    const auto bytes = Pattern(3000);
    {
        TMinimalReadBufferSizeFileStream stream(name, TFileMode::Create);
        stream.SetPosition(far);
        stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(stream.Size(), far + 3000);
    }
    TMinimalReadBufferSizeFileStream stream(name, TFileMode::OpenRead);
    // The block is larger than the 3000 bytes left after far, so filling it there meets the end of
    // the file.
    stream.SetMinimalReadBufferSize(4000);
    EXPECT_EQ(stream.Size(), far + 3000);
    std::vector<std::uint8_t> back(3000);
    stream.SetPosition(far);
    stream.ReadBuffer(back.data(), 1000);
    stream.ReadBuffer(back.data() + 1000, 2000);
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(stream.Position(), far + 3000);
    // The gap reads as zeros.
    stream.SetPosition(far - 10);
    // Filled with ones so that the zeros can only come from the read.
    std::uint8_t gap[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    stream.ReadBuffer(gap, 10);
    for (auto b : gap)
        EXPECT_EQ(b, 0);
}

// The worked example of the read-ahead block: a 4000-byte block on a 10 000-byte file.
TEST(TMinimalReadBufferSizeFileStreamTest, FollowsTheMinimalBlock) {
    TTempDir dir;
    const auto bytes = Pattern(10000);
    WriteFile(dir.File("a.bin"), bytes);
    TMinimalReadBufferSizeFileStream stream(dir.File("a.bin"), TFileMode::OpenRead);
    stream.SetReadAheadExact(true);
    stream.SetMinimalReadBufferSize(4000);
    std::vector<std::uint8_t> out(200);

    EXPECT_EQ(stream.Read(out.data(), 100), 100);
    EXPECT_EQ(stream.BufferStart(), 0);
    EXPECT_EQ(stream.BufferLength(), 4000);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, bytes.begin()));

    // Bytes 3950 to 4049 straddle the end of the first block at 4000. The block is refilled from
    // the read position, not from 4000.
    stream.SetPosition(3950);
    EXPECT_EQ(stream.Read(out.data(), 100), 100);
    EXPECT_EQ(stream.BufferStart(), 3950);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 100, bytes.begin() + 3950));

    stream.SetPosition(9950);
    EXPECT_EQ(stream.Read(out.data(), 100), 50);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50, bytes.begin() + 9950));
    EXPECT_EQ(stream.Position(), 10000);
    EXPECT_EQ(stream.Read(out.data(), 100), 0);

    // A read larger than the block goes to the file and leaves the block alone.
    std::vector<std::uint8_t> large(5000);
    stream.SetPosition(100);
    EXPECT_EQ(stream.Read(large.data(), 5000), 5000);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), bytes.begin() + 100));
    EXPECT_EQ(stream.BufferStart(), 9950);
}

// Whatever the block size, every read pattern returns the file's bytes; writes through the
// stream are seen by later reads.
TEST(TMinimalReadBufferSizeFileStreamTest, ReadsMatchTheFileForEveryBlockSize) {
    TTempDir dir;
    auto bytes = Pattern(50000);
    WriteFile(dir.File("a.bin"), bytes);
    for (const bool exact : {true, false}) {
        // The sizes run from no minimum, through blocks smaller than most reads, to one twice the
        // size of the file.
        for (const std::int32_t block : {0, 1, 7, 4000, 4096, 100000}) {
            SCOPED_TRACE(testing::Message() << "block " << block << " exact " << exact);
            TMinimalReadBufferSizeFileStream stream(dir.File("a.bin"), TFileMode::OpenReadWrite);
            stream.SetReadAheadExact(exact);
            stream.SetMinimalReadBufferSize(block);
            std::vector<std::uint8_t> out(bytes.size());
            std::int64_t position = 0;
            std::int64_t step = 1;
            while (position < static_cast<std::int64_t>(bytes.size())) {
                // The step may exceed what is left, but out is as long as the file, so a read cut
                // off at the end of the file stays inside it.
                const std::int64_t got = stream.Read(out.data() + position, step);
                ASSERT_GT(got, 0);
                position += got;
                // Steps go 1, 4, 13, 40, 121, 364, 1093, 3280, 4840 and stay within 1 to 5001, so
                // reads fall on both sides of the 4000 and 4096 blocks.
                step = step * 3 % 5001 + 1;
            }
            EXPECT_EQ(out, bytes);
            // Backwards, record by record.
            std::vector<std::uint8_t> back(bytes.size());
            for (std::int64_t end = static_cast<std::int64_t>(bytes.size()); end > 0;) {
                // 50000 is 64 * 777 + 272, so the last read takes 272 bytes at 0 instead of
                // seeking below the start.
                const std::int64_t size = std::min<std::int64_t>(end, 777);
                stream.SetPosition(end - size);
                ASSERT_EQ(stream.Read(back.data() + end - size, size), size);
                end -= size;
            }
            EXPECT_EQ(back, bytes);
            // Overwrite a range that is in the read-ahead block and read it back.
            stream.SetPosition(10);
            ASSERT_EQ(stream.Read(out.data(), 20), 20);
            const std::uint8_t patch[4] = {0xde, 0xad, 0xbe, 0xef};
            stream.SetPosition(12);
            stream.WriteBuffer(patch, 4);
            stream.SetPosition(10);
            ASSERT_EQ(stream.Read(out.data(), 20), 20);
            // The read starts at 10 and the patch at 12, hence the offset of 2. Bytes kept from
            // the read before the write would fail here.
            EXPECT_EQ(std::memcmp(out.data() + 2, patch, 4), 0);
            stream.SetPosition(12);
            // Puts the original bytes back, since the next combination opens the same file and
            // compares it with the unchanged pattern.
            stream.WriteBuffer(bytes.data() + 12, 4);
        }
    }
}
