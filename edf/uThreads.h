#pragma once
// A small thread object that runs one callback on its own thread, and the owning thread's queue
// of end handlers.
//
// A TSimpleThread is made suspended (Create), started once (Start) and may be asked to stop
// (Terminate); the callback tests Terminated() at its own pace. When the callback returns, the
// end handler (SetOnTerminate) is queued for the thread that started it (the owning thread),
// which runs it the next time it calls ProcessThreadMessages() or waits for the thread with
// WaitFor(). So the end handler never runs on the worker thread.
//
// Lifetime: the object is shared (TSimpleThreadPtr). The running thread and a queued end
// handler each hold a reference, so the object lives until both are done, however the creator
// drops its own reference; the system thread is joined by WaitFor, by the end handler, or when
// the last reference goes.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrel::edf {

class TSimpleThread;
using TSimpleThreadPtr = std::shared_ptr<TSimpleThread>;

// The callback: (user data, the thread, the integer given at creation).
using TSimpleThreadCallback = std::function<void(void* userData, TSimpleThread& thread, int value)>;

class TSimpleThread : public std::enable_shared_from_this<TSimpleThread> {
public:
    // A suspended thread object; nothing runs before Start.
    static TSimpleThreadPtr Create(TSimpleThreadCallback callback, void* userData, int value);
    ~TSimpleThread();
    TSimpleThread(const TSimpleThread&) = delete;
    TSimpleThread& operator=(const TSimpleThread&) = delete;

    // Starts the system thread (once; later calls do nothing). The calling thread becomes the
    // owning thread, to which the end handler is queued.
    void Start();
    // Asks the callback to stop; it tests Terminated().
    void Terminate() { m_Terminated.store(true); }
    bool Terminated() const { return m_Terminated.load(); }
    // The callback has returned.
    bool Finished() const;
    bool Started() const { return m_Started; }

    // The end handler, run in the owning thread after the callback has returned. Set it before
    // Start; ClearOnTerminate detaches it (a queued end handler then does nothing).
    void SetOnTerminate(std::function<void()> handler);
    void ClearOnTerminate();

    // Waits until the callback has returned, running the owning thread's queued end handlers
    // meanwhile (so this thread's own end handler runs during the wait unless detached), and
    // joins the system thread. Must not be called from the worker thread itself.
    void WaitFor();
    // Asks the thread to stop, waits for it with its end handler detached and lets it go.
    void TerminateAndFree();

    void* UserData() const { return m_UserData; }
    int Value() const { return m_Value; }

private:
    TSimpleThread(TSimpleThreadCallback callback, void* userData, int value);
    void Run();
    void RunEndHandler();
    void Join();

    TSimpleThreadCallback m_Callback;
    void* m_UserData;
    int m_Value;
    std::atomic<bool> m_Terminated{false};
    bool m_Started = false;
    std::thread::id m_OwnerThread;
    mutable std::mutex m_Lock;
    std::condition_variable m_FinishedSignal;
    bool m_Finished = false;
    std::function<void()> m_OnTerminate;
    std::mutex m_JoinLock;
    std::thread m_Thread;
};

// Runs the end handlers queued for the calling thread (in the order they were queued); answers
// how many ran. The counterpart of a window-message loop: a program whose background readers
// should report their end calls it from time to time.
int ProcessThreadMessages();

} // namespace kestrel::edf
