#include "analysis/uBlockReader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kestrel::analysis::detail {

// The reading thread fills chunks of whole blocks and queues them; the computing thread hands
// out the blocks of one chunk at a time and gives the chunk back for reuse.
class TBlockReader::TImpl {
public:
    explicit TImpl(TAnalysisInput& input) : m_Input(input) {
        m_Thread = std::thread([this] { Run(); });
    }
    ~TImpl() {
        {
            std::lock_guard lock(m_Lock);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    bool Next(TInputBlock& block) {
        while (m_Current.Next >= m_Current.Ends.size()) {
            if (m_Current.Last) {
                if (m_Current.Error)
                    std::rethrow_exception(std::exchange(m_Current.Error, nullptr));
                return false;
            }
            std::unique_lock lock(m_Lock);
            m_Free.push_back(std::move(m_Current));
            m_Changed.notify_all();
            m_Changed.wait(lock, [&] { return !m_Full.empty(); });
            m_Current = std::move(m_Full.front());
            m_Full.pop_front();
            m_Changed.notify_all();
        }
        const std::size_t i = m_Current.Next++;
        const std::size_t begin = i == 0 ? 0 : m_Current.Ends[i - 1];
        block.Samples =
            std::span<const double>(m_Current.Samples.data() + begin, m_Current.Ends[i] - begin);
        block.Percent = m_Current.Percents[i];
        const auto& stretches = m_Current.Stretches;
        if (m_Current.NextStretch < stretches.size() && stretches[m_Current.NextStretch].first == i)
            block.StretchOffset = stretches[m_Current.NextStretch++].second;
        else
            block.StretchOffset.reset();
        return true;
    }

private:
    // A chunk ends after the block that brings it to SamplesPerChunk samples (512 KiB), so
    // that the two threads meet a few hundred times per night and not once per record: every
    // hand-over costs a wake-up, which on a busy machine outweighs the copying.
    static constexpr std::size_t SamplesPerChunk = std::size_t{1} << 16;
    static constexpr std::size_t ChunksAhead = 4;

    struct TChunk {
        common::TUninitDoubleArray Samples; // filled right after every growth
        std::vector<std::size_t> Ends;      // end of each block in Samples
        std::vector<double> Percents;
        // The blocks that begin a stretch after a gap: block index and stretch offset.
        std::vector<std::pair<std::size_t, TExtended>> Stretches;
        std::size_t Next = 0;
        std::size_t NextStretch = 0;
        bool Last = false;
        std::exception_ptr Error;
    };

    // Waits until fewer than ChunksAhead chunks are queued and takes a free chunk to fill
    // (or leaves the new one); false once the reader is to stop.
    bool TakeFreeChunk(TChunk& chunk) {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [&] { return m_Stop || m_Full.size() < ChunksAhead; });
        if (m_Stop)
            return false;
        if (!m_Free.empty()) {
            chunk = std::move(m_Free.back());
            m_Free.pop_back();
        }
        return true;
    }

    // Reads blocks into the chunk until it is full or the input ends or fails.
    void FillChunk(TChunk& chunk) {
        chunk.Samples.clear();
        chunk.Ends.clear();
        chunk.Percents.clear();
        chunk.Stretches.clear();
        chunk.Next = 0;
        chunk.NextStretch = 0;
        try {
            while (chunk.Samples.size() < SamplesPerChunk && !m_Stop.load()) {
                // The block's samples go straight to the end of the chunk.
                if (!m_Input.ReadNextInto(chunk.Samples)) {
                    chunk.Last = true;
                    break;
                }
                const std::int64_t stretch = m_Input.StretchSampleCount();
                chunk.Percents.push_back(
                    stretch > 0
                        ? (1 - static_cast<double>(m_Input.SamplesRemaining()) / stretch) * 100
                        : 100);
                if (const auto offset = m_Input.BlockStretchOffset())
                    chunk.Stretches.emplace_back(chunk.Ends.size(), *offset);
                chunk.Ends.push_back(chunk.Samples.size());
            }
        } catch (...) {
            chunk.Error = std::current_exception();
            chunk.Last = true;
        }
    }

    void Run() {
        for (;;) {
            TChunk chunk;
            if (!TakeFreeChunk(chunk))
                return;
            FillChunk(chunk);
            const bool last = chunk.Last;
            {
                std::lock_guard lock(m_Lock);
                m_Full.push_back(std::move(chunk));
            }
            m_Changed.notify_all();
            if (last)
                return;
        }
    }

    TAnalysisInput& m_Input;
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<TChunk> m_Full;
    std::vector<TChunk> m_Free;
    TChunk m_Current; // the chunk being handed out (owned by the computing thread)
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

TBlockReader::TBlockReader(TAnalysisInput& input) : m_Impl(std::make_unique<TImpl>(input)) {}

TBlockReader::~TBlockReader() = default;

bool TBlockReader::Next(TInputBlock& block) {
    return m_Impl->Next(block);
}

} // namespace kestrel::analysis::detail
