// The worker threads that the rungs of tempered chains share: every chain
// of a run hands the sweeps of its rungs to one pool, so that a run of C
// chains with --jobs J keeps J threads busy (the C chains' own threads and
// J - C workers) however many rungs each chain has.
#ifndef LAYERGROUP_SAMPLER_WORKERS_H
#define LAYERGROUP_SAMPLER_WORKERS_H

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    // `workers` threads besides the callers of run() (0: every task runs in
    // its caller's thread).
    explicit WorkerPool(int workers);
    ~WorkerPool();                          // lets the workers finish their tasks, then joins them
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs task(0) ... task(n - 1) and returns when every one is done: idle
    // workers take tasks of the set as they come free, and the caller runs
    // those no worker has begun. Each task runs whole on one thread; which
    // thread runs it changes nothing a task writes only of its own. Any
    // number of callers at once. The first exception of a task is thrown
    // again here, once every task begun has ended.
    template <class Task>
    void run(int n, const Task& task)
    {
        Set s;
        s.n = n;
        s.call = &call<Task>;
        s.task = &task;
        runSet(s);
    }
    // The worker threads.
    int workers() const { return static_cast<int>(threads_.size()); }

private:
    using Call = void (*)(const void* task, int j);
    template <class Task>
    static void call(const void* task, int j) { (*static_cast<const Task*>(task))(j); }
    // One caller's tasks.
    struct Set {
        int n = 0;                          // tasks in the set
        Call call = nullptr;                // runs task j
        const void* task = nullptr;         // the caller's task object
        int next = 0;                       // the next task not begun
        int done = 0;                       // tasks ended
        std::exception_ptr error;           // the first exception of a task
        std::condition_variable ended;      // done reached n
    };
    void runSet(Set& s);
    // Runs task j of s (the lock not held) and counts it; the lock is held on entry and return.
    void runOne(Set& s, int j, std::unique_lock<std::mutex>& lock);
    void loop();

    std::mutex mu_;                         // guards the fields below and every Set's next, done and error
    std::condition_variable work_;          // a set was queued, or the pool is closing
    std::deque<Set*> queue_;                // sets with tasks not yet begun, in the order queued
    bool closing_ = false;                  // the destructor runs
    std::vector<std::thread> threads_;      // the workers (declared last: started once the rest is set)
};

#endif
