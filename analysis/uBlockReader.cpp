/*
 * Moves blocks from a reading thread to the computing thread in chunks, with a bounded number
 * waiting. The reading thread takes a chunk, fills it and pushes it until one is marked Last; Next
 * hands out the blocks of the current chunk and returns it for reuse when it is used up. The
 * queues and waiting flags are shared under m_Lock. A read error travels inside the last chunk and
 * surfaces after its blocks.
 */
#include "analysis/uBlockReader.h"

#include <thread>

namespace kestrel::analysis::detail {

void TBlockChunk::Clear() {
    Samples.clear();
    Ends.clear();
    Percents.clear();
    Stretches.clear();
    Next = 0;
    NextStretch = 0;
    Last = false;
    Error = nullptr;
}

void TBlockChunk::EndBlock(double percent, std::optional<TExtended> stretchOffset) {
    Percents.push_back(percent);
    // The index is taken before Ends grows, so it is that of the block being closed.
    if (stretchOffset)
        Stretches.emplace_back(Ends.size(), *stretchOffset);
    Ends.push_back(Samples.size());
}

bool TBlockFeed::TakeFreeChunk(TBlockChunk& chunk) {
    std::unique_lock lock(m_Lock);
    // Waiting starts at 4 queued chunks and ends at 2, so the reader is woken for a batch of work
    // and not after every chunk taken.
    if (!m_Abandoned && m_Full.size() >= ChunksAhead) {
        m_ReaderWaits = true;
        m_Changed.wait(lock, [&] { return m_Abandoned || m_Full.size() <= ChunksAhead / 2; });
        m_ReaderWaits = false;
    }
    if (m_Abandoned)
        return false;
    if (!m_Free.empty()) {
        chunk = std::move(m_Free.back());
        m_Free.pop_back();
    }
    chunk.Clear();
    return true;
}

void TBlockFeed::Push(TBlockChunk&& chunk) {
    bool wake = false;
    {
        std::lock_guard lock(m_Lock);
        if (m_Abandoned)
            return;
        m_Full.push_back(std::move(chunk));
        // Decided under the lock but signalled after it, so the woken thread does not run straight
        // into a held lock.
        wake = m_ComputerWaits;
    }
    if (wake)
        m_Changed.notify_all();
}

bool TBlockFeed::Next(TInputBlock& block) {
    // A loop, because a chunk can hold no blocks: the initial m_Current, or a last one that only
    // reports the end.
    while (m_Current.Next >= m_Current.Ends.size()) {
        if (m_Current.Last) {
            // The error is taken out as it is thrown, so it comes once and later calls return
            // false.
            if (m_Current.Error)
                std::rethrow_exception(std::exchange(m_Current.Error, nullptr));
            return false;
        }
        std::unique_lock lock(m_Lock);
        m_Free.push_back(std::move(m_Current));
        if (m_Full.empty()) {
            m_ComputerWaits = true;
            m_Changed.wait(lock, [&] { return !m_Full.empty(); });
            m_ComputerWaits = false;
        }
        m_Current = std::move(m_Full.front());
        m_Full.pop_front();
        const bool wake = m_ReaderWaits && m_Full.size() <= ChunksAhead / 2;
        lock.unlock();
        if (wake)
            m_Changed.notify_all();
    }
    const std::size_t i = m_Current.Next++;
    // With Ends {256, 512}, block 1 starts at 256 and has 256 samples.
    const std::size_t begin = i == 0 ? 0 : m_Current.Ends[i - 1];
    block.Samples =
        std::span<const double>(m_Current.Samples.data() + begin, m_Current.Ends[i] - begin);
    block.Percent = m_Current.Percents[i];
    const auto& stretches = m_Current.Stretches;
    // Stretches are stored in block order, so one cursor that moves forward finds them all.
    if (m_Current.NextStretch < stretches.size() && stretches[m_Current.NextStretch].first == i)
        block.StretchOffset = stretches[m_Current.NextStretch++].second;
    else
        block.StretchOffset.reset();
    return true;
}

void TBlockFeed::Abandon() {
    {
        std::lock_guard lock(m_Lock);
        m_Abandoned = true;
        m_AbandonedFlag = true;
        m_Full.clear();
        m_Free.clear();
    }
    m_Changed.notify_all();
}

bool TBlockFeed::Abandoned() const {
    // Relaxed order suffices because the flag only says stop; the chunks themselves pass under the
    // mutex.
    return m_AbandonedFlag.load(std::memory_order_relaxed);
}

// The reading thread fills the chunks of the reader's own feed from the input; an input with a
// feed of its own is read from that.
class TBlockReader::TImpl {
public:
    explicit TImpl(TAnalysisInput& input) : m_Input(input), m_Feed(input.BlockFeed()) {
        if (!m_Feed) {
            m_Feed = &m_OwnFeed;
            m_Thread = std::thread([this] { Run(); });
        }
    }
    ~TImpl() {
        // Must precede the join: a reader waiting on a full queue would otherwise never end.
        m_Feed->Abandon();
        if (m_Thread.joinable())
            m_Thread.join();
    }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    bool Next(TInputBlock& block) { return m_Feed->Next(block); }

private:
    // Reads blocks into the chunk until it is full or the input ends or fails.
    void FillChunk(TBlockChunk& chunk) {
        try {
            // The size is tested between blocks, so a chunk may overshoot: blocks of 300 samples
            // close it at 65700, not 65536.
            while (chunk.Samples.size() < TBlockFeed::SamplesPerChunk && !m_OwnFeed.Abandoned()) {
                // The block's samples go straight to the end of the chunk.
                if (!m_Input.ReadNextInto(chunk.Samples)) {
                    chunk.Last = true;
                    break;
                }
                const std::int64_t stretch = m_Input.StretchSampleCount();
                // With 250 of 1000 samples remaining this gives 75 %.
                chunk.EndBlock(
                    stretch > 0
                        ? (1 - static_cast<double>(m_Input.SamplesRemaining()) / stretch) * 100
                        : 100,
                    m_Input.BlockStretchOffset());
            }
        } catch (...) {
            // An exception leaving the thread function would terminate the program.
            chunk.Error = std::current_exception();
            chunk.Last = true;
        }
    }

    void Run() {
        for (;;) {
            TBlockChunk chunk;
            if (!m_OwnFeed.TakeFreeChunk(chunk))
                return;
            FillChunk(chunk);
            // Read before the push, which moves the chunk away.
            const bool last = chunk.Last;
            m_OwnFeed.Push(std::move(chunk));
            if (last)
                return;
        }
    }

    TAnalysisInput& m_Input;
    TBlockFeed m_OwnFeed;
    TBlockFeed* m_Feed;
    std::thread m_Thread;
};

TBlockReader::TBlockReader(TAnalysisInput& input) : m_Impl(std::make_unique<TImpl>(input)) {}

TBlockReader::~TBlockReader() = default;

bool TBlockReader::Next(TInputBlock& block) {
    return m_Impl->Next(block);
}

} // namespace kestrel::analysis::detail
