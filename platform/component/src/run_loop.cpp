/*
 * Gives each thread a work queue guarded by a mutex and condition variable; the main thread's
 * queue is the one vmcRunLoopPerformOnMain posts to from any thread, while every other thread gets
 * a private one. Running a loop waits up to the given time for work, then takes the whole queue at
 * once and runs it outside the lock.
 */
#include <velmarine/component.h>

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

class RunLoop {
public:
    void post(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_one();
    }

    // A zero, negative, infinite or NaN time does not wait, so only work already queued runs;
    // runFor(0) on an empty queue times out at once.
    VmcRunLoopResult runFor(double seconds)
    {
        std::deque<std::function<void()>> ready;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (seconds > 0 && std::isfinite(seconds)) {
                auto limit = std::chrono::steady_clock::now()
                    + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(seconds));
                // The predicate absorbs spurious wakeups and returns as soon as anything is
                // queued.
                wake_.wait_until(lock, limit, [this] { return !queue_.empty(); });
            }
            if (queue_.empty())
                return kVmcRunLoopTimedOut;
            ready.swap(queue_);
        }
        // Work queued while this batch runs waits for the next turn of the loop.
        for (auto& work : ready)
            work();
        return kVmcRunLoopHandledSource;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
};

// Never destroyed: another thread may queue work for the main thread while the
// process is exiting.
RunLoop& mainRunLoop()
{
    static RunLoop* loop = new RunLoop();
    return *loop;
}

bool onMainThread()
{
    return gettid() == getpid();
}

RunLoop& currentRunLoop()
{
    if (onMainThread())
        return mainRunLoop();
    // Each other thread gets its own loop; since posting reaches only the main loop, only the
    // owning thread can fill it.
    thread_local RunLoop loop;
    return loop;
}

} // namespace

VmcRunLoopResult vmcRunLoopRunInDefaultMode(double inSeconds)
{
    return currentRunLoop().runFor(inSeconds);
}

void vmcRunLoopPerformOnMain(std::function<void()> inWork)
{
    if (inWork)
        mainRunLoop().post(std::move(inWork));
}
