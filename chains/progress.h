// What layergroup-chains prints while chains run: a line per finished chain
// and the progress, one line updated in place on a terminal, otherwise a line
// at each tenth of the work.
#ifndef LAYERGROUP_CHAINS_PROGRESS_H
#define LAYERGROUP_CHAINS_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The sweeps of the chains, counted as they go. A resumed run starts with
// the sweeps of its checkpoints and of the chains that had finished: they
// count towards the work done but not towards the rate of this process.
struct SweepCount {
    std::atomic<long> done{0};              // sweeps done, with those done before
    std::atomic<long> before{0};            // of them, those done before this process started
    std::atomic<long> roundTrips{0};        // round trips of tempered chains' states, those of their checkpoints included
    // Counts n sweeps done before this process: `before` first, so that a
    // reader of `done` then `before` never takes them for sweeps of its own.
    void addBefore(long n)
    {
        before += n;
        done += n;
    }
};

class Progress {
public:
    // Seconds on a clock that only moves forward (std::chrono::steady_clock by default).
    using Clock = std::function<double()>;
    // totalSweeps: the sweeps of all chains; inPlace: redraw one line ("\r");
    // rungs: of each tempered chain (the line then says them and the round
    // trips so far), 0 for chains of one rung.
    Progress(std::FILE* out, int chains, long totalSweeps, bool inPlace, Clock clock = Clock(), int rungs = 0);
    // Counted by the chains as they sweep.
    SweepCount sweeps;
    // How a chain ended: only a finished chain counts as done.
    enum class Ending { finished, stopped, failed };
    // Called by a chain when it ends: `line` is printed as it stands, on a line of its own.
    void chainDone(const std::string& line, Ending how = Ending::finished);
    // Prints until every chain has ended; then the last progress line, ended.
    void watch();
    // The progress text: chains done, sweeps done of all sweeps, how many of
    // them were done before this process (when any), the rungs of a chain and
    // the round trips of their states so far (for rungs > 1), elapsed, time
    // left; then the chains stopped and failed, when there are any. The time
    // left is the sweeps to go at the rate of the sweeps this process did in
    // `elapsed`.
    static std::string text(int done, int chains, long sweeps, long total, double elapsed, int stopped = 0,
                            int failed = 0, long before = 0, int rungs = 0, long roundTrips = 0);

private:
    void show(bool force);
    std::FILE* out_;                        // where it prints
    int chains_;                            // chains to run
    long total_;                            // sweeps of all chains
    bool inPlace_;                          // one line redrawn in place
    Clock clock_;                           // the time, in seconds
    double start_;                          // when the chains started, on clock_
    int rungs_;                             // rungs of each chain (0: not tempered)
    std::mutex mu_;                         // guards the fields below
    std::condition_variable wake_;          // a chain ended
    std::vector<std::string> pending_;      // lines of ended chains not printed yet
    int ended_ = 0;                         // chains ended, however
    int done_ = 0;                          // chains finished
    int stopped_ = 0;                       // chains stopped by a signal (or never started after one)
    int failed_ = 0;                        // chains that failed
    int tenth_ = 0;                         // tenths of the work reported so far (not in place)
    int shownEnded_ = -1;                   // chains ended as the last line printed said (not in place)
    bool drawn_ = false;                    // a progress line is on screen (in place)
};

#endif
