/*
 * Runs one filter over consecutive blocks of samples, either on a worker thread or on the caller's
 * own. Start stores pointers to the batch and sets m_Pending, Run takes it through FilterBlocks,
 * and Wait sleeps until m_Pending is cleared again. There is room for one batch, so each Start
 * needs its Wait before the next one.
 */
#include "analysis/uFilterThread.h"

namespace kestrel::analysis::detail {

std::size_t FilterBlocks(filters::TCustomFilter& filter, const std::vector<double>& x,
                         std::vector<double>& out, const std::vector<std::int32_t>& ends,
                         std::exception_ptr& error) {
    std::int32_t begin = 0;
    for (std::size_t b = 0; b < ends.size(); ++b) {
        const std::int32_t end = ends[b];
        // An empty block makes no call: ends {4, 4, 9} gives Process over 0 to 3, then over 4 to
        // 8, and the answer 3.
        if (end > begin) {
            try {
                filter.Process(x, out, begin, end - 1, -1);
            } catch (...) {
                error = std::current_exception();
                return b;
            }
        }
        begin = end;
    }
    return ends.size();
}

TFilterThread::TFilterThread(bool threaded) {
    if (threaded)
        m_Thread = std::thread([this] { Run(); });
}

TFilterThread::~TFilterThread() {
    if (!m_Thread.joinable())
        return;
    {
        std::lock_guard lock(m_Lock);
        m_Stop = true;
    }
    m_Changed.notify_all();
    m_Thread.join();
}

void TFilterThread::Start(filters::TCustomFilter& filter, const std::vector<double>& x,
                          std::vector<double>& out, const std::vector<std::int32_t>& ends) {
    if (!m_Thread.joinable()) {
        m_Error = nullptr;
        m_Done = FilterBlocks(filter, x, out, ends, m_Error);
        return;
    }
    {
        std::lock_guard lock(m_Lock);
        m_Filter = &filter;
        m_X = &x;
        m_Out = &out;
        m_Ends = &ends;
        m_Error = nullptr;
        m_Pending = true;
    }
    m_Changed.notify_all();
}

std::size_t TFilterThread::Wait(std::exception_ptr& error) {
    std::unique_lock lock(m_Lock);
    m_Changed.wait(lock, [&] { return !m_Pending; });
    error = m_Error;
    return m_Done;
}

void TFilterThread::Run() {
    std::unique_lock lock(m_Lock);
    for (;;) {
        m_Changed.wait(lock, [&] { return m_Stop || m_Pending; });
        if (m_Stop)
            return;
        // Unlocked while filtering, so that Wait and the destructor can take the lock; a stop
        // requested meanwhile is seen once the batch is finished.
        lock.unlock();
        std::exception_ptr error;
        const std::size_t done = FilterBlocks(*m_Filter, *m_X, *m_Out, *m_Ends, error);
        lock.lock();
        m_Done = done;
        m_Error = error;
        m_Pending = false;
        m_Changed.notify_all();
    }
}

} // namespace kestrel::analysis::detail
