// The stand-in log posterior of the steps that change the state a little at
// a time. Internal to the core (mcmc) and its tests.
#ifndef LAYERGROUP_TRACKER_INTERNAL_H
#define LAYERGROUP_TRACKER_INTERNAL_H

#include <vector>

#include "sampling.h"

// The stand-in log posterior needs every term of the log posterior to be at
// most 0. A density's constant -0.5 log(2 pi v) is negative for v above
// 1 / (2 pi) = 0.159; with every variance at least this much (minvar), it is
// clear of 0 by 0.1, and log weights are at most 0 anyway.
constexpr double kStandInMinVar = 0.2;

// The log posterior of a step that changes the state a little at a time
// (updateZ2, updateOmega). After a change, model.logPost is either summed
// afresh (exact()) or, while stand-ins are allowed, a stand-in: the old
// value with the changed terms swapped, within drift() of the exact sum,
// which a later draw may use only when it provably gives the draw of the
// exact value. The tracker also caches log pi and the log-prior by blocks.
// The step must not change pi; it reports each change of a bait's cluster
// (blockChanged) and keeps g current (setGauss). g and model must outlive it.
class PostTracker {
public:
    PostTracker(MODEL& model, const DATA& data, const GAUSS& g);
    bool standIn() const { return standIn_; }  // stand-ins allowed: minvar >= kStandInMinVar
    bool due() const { return due_; }          // logPost is a stand-in: an exact sum is due
    double drift() const { return drift_; }    // bound on |logPost - exact sum|; 0 unless due
    // log pi of the state (logPiOf), asked of the model at the first call.
    const Mat<double>& logPi();
    // The log-prior of the state now: the blocks summed at the first call,
    // later the blocks from the first changed one on.
    double prior();
    // Bait b's block of the log-prior changed (it moved).
    void blockChanged(int b);
    // logPost <- (logPost - before) + after, the stand-in for a change whose
    // terms summed to `before` and sum to `after` (each in any order); drift
    // grows by the rounding bound. Without stand-ins, exact() instead.
    void swap(double before, double after);
    // logPost summed afresh: loglikCached + prior(). Not due afterwards.
    void exact();
    // exact() when due; a step calls it before it returns.
    void settle()
    {
        if (due_) exact();
    }
    // logPost, as the step before left it, is a stand-in within drift of the
    // exact sum of the state (blockedGibbs hands stand-ins from step to
    // step): due from here on. Nothing without stand-ins.
    void carry(double drift)
    {
        if (!standIn_) return;
        due_ = true;
        drift_ = drift;
    }

private:
    MODEL& model_;                          // the state whose logPost is tracked
    const DATA& data_;                      // the table
    const GAUSS& g_;                        // the step's Gaussian cache, kept current by the step
    bool standIn_;                          // stand-ins allowed
    bool due_ = false;                      // logPost is a stand-in
    double drift_ = 0;                      // bound on |logPost - exact|
    const Mat<double>* logpi_ = nullptr;    // the model's log pi, once asked for
    std::vector<double> prefix_;            // prefix_[b]: the log-prior blocks before b's, for b < dirty_
    double prior_ = 0;                      // the log-prior, once havePrior_ and for blocks before dirty_
    bool havePrior_ = false;                // prefix_ and prior_ filled
    int dirty_;                             // the first block changed since prior_ was summed; nbait: none
};

#endif
