// What layergroup-chains prints while chains run: a line per finished chain
// and the progress, one line updated in place on a terminal, otherwise a line
// at each tenth of the work.
#ifndef LAYERGROUP_CHAINS_PROGRESS_H
#define LAYERGROUP_CHAINS_PROGRESS_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class Progress {
public:
    // totalSweeps: the sweeps of all chains; inPlace: redraw one line ("\r").
    Progress(std::FILE* out, int chains, long totalSweeps, bool inPlace);
    // Counted by the chains as they sweep.
    std::atomic<long> sweeps{0};
    // Called by a chain when it ends: `line` is printed as it stands, on a line of its own.
    void chainDone(const std::string& line);
    // Prints until every chain is done; then the last progress line, ended.
    void watch();
    // The progress text: chains done, sweeps done of all sweeps, elapsed, time left.
    static std::string text(int done, int chains, long sweeps, long total, double elapsed);

private:
    void show(bool force);
    std::FILE* out_;                        // where it prints
    int chains_;                            // chains to run
    long total_;                            // sweeps of all chains
    bool inPlace_;                          // one line redrawn in place
    std::chrono::steady_clock::time_point start_;  // when the chains started
    std::mutex mu_;                         // guards the fields below
    std::condition_variable wake_;          // a chain ended
    std::vector<std::string> pending_;      // lines of ended chains not printed yet
    int done_ = 0;                          // chains ended
    int tenth_ = 0;                         // tenths of the work reported so far (not in place)
    int shownDone_ = -1;                    // chains done as the last line printed said (not in place)
    bool drawn_ = false;                    // a progress line is on screen (in place)
};

#endif
