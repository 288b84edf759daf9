/*
 * Turns one pass over a combination-signal array into a separate stream of sample chunks for each
 * signal. The reader's thread points every signal at its own chunk, has the array read one record
 * into all of them, then closes the block and hands over the chunks that are full. Input, feed,
 * chunk and served flag of a signal share one index. After Start, the chunks and flags are touched
 * by the reader thread alone, and the feeds are the meeting point with the analyses.
 */
#include "analysis/uSharedInput.h"

#include <algorithm>
#include <exception>

namespace kestrel::analysis {

// The answers are copied, so they hold even when described is advanced or destroyed later; the
// feed is kept by reference and must outlive this object.
TFedSignalInput::TFedSignalInput(const TAnalysisInput& described, detail::TBlockFeed& feed)
    : m_SampleFrequency(described.SampleFrequency()), m_RangeMaximum(described.RangeMaximum()),
      m_RangeMinimum(described.RangeMinimum()),
      m_SourceSamplesPerRecord(described.SourceSamplesPerRecord()),
      m_SourceRecordDuration(described.SourceRecordDuration()),
      m_SourceFileName(described.SourceFileName()), m_Label(described.Label()),
      m_PhysicalDimension(described.PhysicalDimension()), m_StartTime(described.StartTime()),
      m_EndTime(described.EndTime()), m_StretchSampleCount(described.StretchSampleCount()),
      m_Feed(feed) {}

bool TFedSignalInput::ReadNext() {
    throw EAnalysisInput("The input signal is read by the reader of several signals");
}

TSharedSignalReader::TSharedSignalReader(combi::TCustomEDFCombiSignalArray& array,
                                         const common::THPDateTime& start,
                                         const common::THPDateTime& end)
    : m_Array(array) {
    for (int i = 0; i < array.Count(); ++i) {
        m_Inputs.push_back(std::make_unique<TCombiSignalInput>(array, i));
        m_Feeds.push_back(std::make_unique<detail::TBlockFeed>());
    }
    m_Chunks.resize(m_Inputs.size());
    m_Served.assign(m_Inputs.size(), true);
    // The span as each signal's own input is given it before pass 1: set, then rewound.
    if (!m_Inputs.empty()) {
        m_Inputs.front()->SetSpan(start, end);
        m_Inputs.front()->Rewind();
    }
}

TSharedSignalReader::~TSharedSignalReader() {
    // Abandoning comes before the join: a reader waiting on a full feed would otherwise never
    // return, and the join would hang.
    for (auto& feed : m_Feeds)
        feed->Abandon();
    if (m_Thread.joinable())
        m_Thread.join();
}

void TSharedSignalReader::Start() {
    m_Thread = std::thread([this] {
        // An exception leaving the thread's function would end the program through std::terminate.
        try {
            Run();
        } catch (...) {
            // Running out of memory between the reads: every signal still served ends with it.
            const std::exception_ptr error = std::current_exception();
            for (std::size_t i = 0; i < m_Feeds.size(); ++i)
                if (m_Served[i]) {
                    detail::TBlockChunk last;
                    last.Last = true;
                    last.Error = error;
                    m_Feeds[i]->Push(std::move(last));
                }
        }
    });
}

bool TSharedSignalReader::TakeChunk(std::size_t i) {
    if (!m_Feeds[i]->TakeFreeChunk(m_Chunks[i]))
        m_Served[i] = false;
    return m_Served[i];
}

void TSharedSignalReader::Run() {
    const std::size_t count = m_Inputs.size();
    for (std::size_t i = 0; i < count; ++i)
        (void)TakeChunk(i);
    std::vector<std::size_t> sizes(count);
    for (;;) {
        if (std::none_of(m_Served.begin(), m_Served.end(), [](bool served) { return served; }))
            return;
        // Emptied for each record, so the samples of signals no longer served do not pile up.
        m_Scratch.clear();
        for (std::size_t i = 0; i < count; ++i) {
            // The size before the read lets a failed read be cut back to whole blocks: with 500
            // samples held and 80 added before the error, the chunk returns to 500.
            sizes[i] = m_Chunks[i].Samples.size();
            m_Inputs[i]->BeginRead();
            m_Inputs[i]->Signal().SetBlockTarget(m_Served[i] ? &m_Chunks[i].Samples : &m_Scratch);
        }
        bool read = false;
        std::exception_ptr error;
        try {
            read = m_Array.ReadNext();
        } catch (...) {
            error = std::current_exception();
        }
        for (std::size_t i = 0; i < count; ++i) {
            m_Inputs[i]->Signal().SetBlockTarget(nullptr);
            if (error) {
                m_Chunks[i].Samples.resize(sizes[i]);
                m_Chunks[i].Error = error;
            }
            (void)m_Inputs[i]->EndRead(read && !error);
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_Served[i])
                continue;
            auto& chunk = m_Chunks[i];
            // The last chunk is pushed even when it is part full or empty, because it carries the
            // end mark and the error.
            if (!read || error) {
                chunk.Last = true;
                m_Feeds[i]->Push(std::move(chunk));
                continue;
            }
            const auto& input = *m_Inputs[i];
            const std::int64_t stretch = input.StretchSampleCount();
            // With 1000 samples in the stretch and 250 remaining, the progress is 75; an empty
            // stretch counts as 100, which avoids dividing by zero.
            chunk.EndBlock(stretch > 0 ? (1 - static_cast<double>(input.SamplesRemaining()) /
                                                  static_cast<double>(stretch)) *
                                             100
                                       : 100,
                           input.BlockStretchOffset());
            // Tested only after a whole block, so no block is split between chunks and a chunk may
            // exceed the limit.
            if (chunk.Samples.size() >= detail::TBlockFeed::SamplesPerChunk) {
                m_Feeds[i]->Push(std::move(chunk));
                (void)TakeChunk(i);
            }
        }
        if (!read || error)
            return;
    }
}

} // namespace kestrel::analysis
