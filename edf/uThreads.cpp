/*
 * Runs a callback on a thread of its own and delivers its end handler to the thread that called
 * Start, through one process-wide queue keyed by thread id. Run marks the object finished and
 * posts an entry; ProcessThreadMessages, called directly or from WaitFor, takes out the calling
 * thread's entries and runs them. m_Lock guards the finished flag and the end handler, m_JoinLock
 * the joining of the system thread.
 */
#include "edf/uThreads.h"

#include <chrono>
#include <utility>
#include <vector>

namespace kestrel::edf {

namespace {

struct TQueuedHandler {
    std::thread::id Thread;
    std::function<void()> Handler;
};

std::mutex& QueueLock() {
    static std::mutex lock;
    return lock;
}

std::vector<TQueuedHandler>& Queue() {
    static std::vector<TQueuedHandler> queue;
    return queue;
}

void Post(std::thread::id thread, std::function<void()> handler) {
    std::lock_guard lock(QueueLock());
    Queue().push_back({thread, std::move(handler)});
}

} // namespace

// Handlers are moved out under the queue lock and called after its release, so a handler may
// itself start threads or call this function without deadlocking on the non-recursive mutex.
// Entries of other threads stay queued in their order.
int ProcessThreadMessages() {
    std::vector<std::function<void()>> mine;
    {
        std::lock_guard lock(QueueLock());
        auto& queue = Queue();
        const auto self = std::this_thread::get_id();
        std::vector<TQueuedHandler> rest;
        for (auto& item : queue) {
            if (item.Thread == self)
                mine.push_back(std::move(item.Handler));
            else
                rest.push_back(std::move(item));
        }
        queue = std::move(rest);
    }
    for (auto& handler : mine)
        handler();
    return static_cast<int>(mine.size());
}

TSimpleThread::TSimpleThread(TSimpleThreadCallback callback, void* userData, int value)
    : m_Callback(std::move(callback)), m_UserData(userData), m_Value(value) {}

TSimpleThreadPtr TSimpleThread::Create(TSimpleThreadCallback callback, void* userData, int value) {
    return TSimpleThreadPtr(new TSimpleThread(std::move(callback), userData, value));
}

TSimpleThread::~TSimpleThread() {
    std::lock_guard lock(m_JoinLock);
    if (m_Thread.joinable()) {
        // The last reference may go on the worker thread itself, right after its end.
        if (m_Thread.get_id() == std::this_thread::get_id())
            m_Thread.detach();
        else
            m_Thread.join();
    }
}

void TSimpleThread::Start() {
    if (m_Started)
        return;
    m_Started = true;
    m_OwnerThread = std::this_thread::get_id();
    // The reference held by the lambda keeps the object alive while Run executes, even when the
    // creator has dropped its pointer.
    auto self = shared_from_this();
    m_Thread = std::thread([self] { self->Run(); });
}

void TSimpleThread::Run() {
    try {
        if (m_Callback)
            m_Callback(m_UserData, *this, m_Value);
    } catch (...) {
        // The callback reports its own errors; nothing may escape a thread.
    }
    {
        std::lock_guard lock(m_Lock);
        m_Finished = true;
    }
    auto self = shared_from_this();
    Post(m_OwnerThread, [self] { self->RunEndHandler(); });
    m_FinishedSignal.notify_all();
}

bool TSimpleThread::Finished() const {
    std::lock_guard lock(m_Lock);
    return m_Finished;
}

void TSimpleThread::SetOnTerminate(std::function<void()> handler) {
    std::lock_guard lock(m_Lock);
    m_OnTerminate = std::move(handler);
}

void TSimpleThread::ClearOnTerminate() {
    std::lock_guard lock(m_Lock);
    m_OnTerminate = nullptr;
}

void TSimpleThread::Join() {
    std::lock_guard lock(m_JoinLock);
    if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
        m_Thread.join();
}

void TSimpleThread::RunEndHandler() {
    // Joining first means the system thread has ended before the handler runs.
    Join();
    std::function<void()> handler;
    {
        std::lock_guard lock(m_Lock);
        // Taken and cleared under the lock but called outside it, so a handler runs at most once
        // and may itself call SetOnTerminate.
        handler = std::move(m_OnTerminate);
        m_OnTerminate = nullptr;
    }
    if (handler)
        handler();
}

void TSimpleThread::WaitFor() {
    if (!m_Started)
        return;
    for (;;) {
        ProcessThreadMessages();
        std::unique_lock lock(m_Lock);
        if (m_Finished)
            break;
        // The 5 ms limit brings the loop back to ProcessThreadMessages, so end handlers of other
        // threads are not held up by this wait.
        m_FinishedSignal.wait_for(lock, std::chrono::milliseconds(5));
    }
    Join();
    // The end handler was queued before the thread ended.
    ProcessThreadMessages();
}

void TSimpleThread::TerminateAndFree() {
    // Detached before the wait, because WaitFor would otherwise run the end handler from the
    // queue.
    ClearOnTerminate();
    Terminate();
    WaitFor();
}

} // namespace kestrel::edf
