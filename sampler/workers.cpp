// The worker threads of tempered chains; see workers.h.
#include "workers.h"

#include <algorithm>

WorkerPool::WorkerPool(int workers)
{
    for (int t = 0; t < workers; t++) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set under the lock, so that no worker can test the flag, miss the notification and then
        // sleep for good.
        closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::runOne(Set& s, int j, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    std::exception_ptr error;
    try {
        s.call(s.task, j);
    } catch (...) {
        error = std::current_exception();
    }
    lock.lock();
    if (error && !s.error) s.error = error;
    // Notified with the lock still held: the Set lives on its caller's stack, and the caller
    // cannot wake, return and destroy it until this thread lets go of the lock.
    if (++s.done == s.n) s.ended.notify_all();
}

void WorkerPool::runSet(Set& s)
{
    if (s.n <= 0) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (s.n > 1 && !threads_.empty()) {
        queue_.push_back(&s);
        work_.notify_all();
    }
    // The caller takes the tasks no worker has begun, then waits for the others.
    while (s.next < s.n) {
        const int j = s.next++;
        // Whoever takes the last task unqueues the set, here from wherever it stands behind other
        // callers' sets, so no pointer to it outlives run().
        if (s.next == s.n) queue_.erase(std::remove(queue_.begin(), queue_.end(), &s), queue_.end());
        runOne(s, j, lock);
    }
    s.ended.wait(lock, [&] { return s.done == s.n; });
    if (s.error) std::rethrow_exception(s.error);
}

void WorkerPool::loop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        // An empty queue here means closing; tasks still queued are run before a worker leaves.
        if (queue_.empty()) return;
        Set& s = *queue_.front();
        const int j = s.next++;
        if (s.next == s.n) queue_.pop_front();
        runOne(s, j, lock);
    }
}
