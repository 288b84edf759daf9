#pragma once
// The threads of pass 1's filters: the DU/E and the SE filter depend on the input alone, so
// each runs over the thinned samples on a thread of its own, block by block with the very calls
// it would see on one thread, while the computing thread reads the next blocks and sums the
// filtered ones.

#include "filters/uFilter.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrel::analysis::detail {

// Runs a filter over consecutive blocks of one array, block by block, as pass 1 does for each
// block it reads: filter.Process(x, out, begin, end - 1, -1) for every block [begin, end) that
// holds samples (ends[b] is the end of block b in x). Stops at the first block whose processing
// throws and answers its index, with the exception in error; answers ends.size() otherwise.
std::size_t FilterBlocks(filters::TCustomFilter& filter, const std::vector<double>& x,
                         std::vector<double>& out, const std::vector<std::int32_t>& ends,
                         std::exception_ptr& error);

// A thread that runs FilterBlocks for pass 1 while the calling thread runs the other filter over
// the same blocks: the DU/E and the SE filter depend on the input alone, so they can run side by
// side, and each sees the very calls it would see on one thread. Start hands a batch over, Wait
// waits for it; x, out and ends must stay untouched in between. The destructor stops the thread.
// Made without a thread of its own, Start runs the filter on the calling thread: the same calls,
// for runs whose threads already fill the processors.
class TFilterThread {
public:
    explicit TFilterThread(bool threaded = true);
    ~TFilterThread();
    TFilterThread(const TFilterThread&) = delete;
    TFilterThread& operator=(const TFilterThread&) = delete;

    void Start(filters::TCustomFilter& filter, const std::vector<double>& x,
               std::vector<double>& out, const std::vector<std::int32_t>& ends);
    // The result of FilterBlocks for the batch handed over last.
    std::size_t Wait(std::exception_ptr& error);

private:
    void Run();

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    filters::TCustomFilter* m_Filter = nullptr;
    const std::vector<double>* m_X = nullptr;
    std::vector<double>* m_Out = nullptr;
    const std::vector<std::int32_t>* m_Ends = nullptr;
    std::size_t m_Done = 0;
    std::exception_ptr m_Error;
    bool m_Pending = false;
    bool m_Stop = false;
    std::thread m_Thread;
};

} // namespace kestrel::analysis::detail
