#include "app/uWorkerThreads.h"

#include <system_error>
#include <thread>

#include <QSemaphore>
#include <QThreadPool>

namespace kestrel::app {

namespace {
// Whether a thread with the default attributes (those of Qt's pool threads) can be created now.
bool CanCreateThread() {
    try {
        std::thread probe([] {});
        probe.join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}
} // namespace

int StartWorkerThreads(int threads) {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1); // a thread, once there, stays
    pool->setMaxThreadCount(threads > 0 ? threads : 1);
    // Each task waits until all are started, so that each one takes a thread of its own.
    QSemaphore running;
    QSemaphore release;
    QSemaphore done;
    int started = 0;
    while (started < threads && CanCreateThread()) {
        pool->start([&] {
            running.release();
            release.acquire();
            done.release();
        });
        running.acquire();
        ++started;
    }
    release.release(started);
    done.acquire(started);
    pool->setMaxThreadCount(started > 0 ? started : 1);
    return started;
}

} // namespace kestrel::app
