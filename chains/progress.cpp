// Progress of the chains; see progress.h.
#include "progress.h"

#include <cmath>
#include <utility>

Progress::Progress(std::FILE* out, int chains, long totalSweeps, bool inPlace, Clock clock, int rungs)
    : out_(out), chains_(chains), total_(totalSweeps), inPlace_(inPlace), clock_(std::move(clock)), rungs_(rungs)
{
    if (!clock_)
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    start_ = clock_();
}

void Progress::chainDone(const std::string& line, Ending how)
{
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(line);
    ended_++;
    done_ += how == Ending::finished;
    stopped_ += how == Ending::stopped;
    failed_ += how == Ending::failed;
    wake_.notify_all();
}

namespace {

std::string duration(double seconds)
{
    long s = std::lround(seconds);
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ldh %02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60)
        std::snprintf(buf, sizeof buf, "%ldm %02lds", s / 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lds", s);
    return buf;
}

}  // namespace

std::string Progress::text(int done, int chains, long sweeps, long total, double elapsed, int stopped, int failed,
                           long before, int rungs, long roundTrips)
{
    const double part = total > 0 ? static_cast<double>(sweeps) / static_cast<double>(total) : 1.0;
    std::string t = "chains done " + std::to_string(done) + " of " + std::to_string(chains) + ", sweeps " +
                    std::to_string(sweeps) + " of " + std::to_string(total) + " (" +
                    std::to_string(static_cast<int>(std::floor(part * 100))) + "%), ";
    if (before > 0) t += std::to_string(before) + " done before the resume, ";
    if (rungs > 1)
        t += std::to_string(rungs) + " rungs a chain, " + std::to_string(roundTrips) + " round trip" +
             (roundTrips == 1 ? "" : "s") + ", ";
    t += duration(elapsed) + " elapsed";
    // Only the sweeps of this process say how fast it goes.
    const long own = sweeps - before;
    if (own > 0 && sweeps < total && stopped == 0)
        t += ", about " + duration(elapsed * static_cast<double>(total - sweeps) / static_cast<double>(own)) + " left";
    if (stopped > 0) t += ", " + std::to_string(stopped) + " stopped";
    if (failed > 0) t += ", " + std::to_string(failed) + " failed";
    return t;
}

// Called with mu_ held.
void Progress::show(bool force)
{
    // `done` is read before `before` (see SweepCount::addBefore).
    const long s = sweeps.done.load();
    const long before = sweeps.before.load();
    const double elapsed = clock_() - start_;
    if (inPlace_ && drawn_ && !pending_.empty()) std::fputs("\r\033[K", out_);
    for (const std::string& line : pending_) std::fprintf(out_, "%s\n", line.c_str());
    if (!pending_.empty()) drawn_ = false;
    pending_.clear();
    const std::string t =
        text(done_, chains_, s, total_, elapsed, stopped_, failed_, before, rungs_, sweeps.roundTrips.load());
    if (inPlace_) {
        std::fprintf(out_, "\r\033[K%s", t.c_str());
        drawn_ = true;
        if (force) std::fputs("\n", out_);
    } else {
        const int tenth = total_ > 0 ? static_cast<int>(10 * s / total_) : 10;
        // The last line always shows where the work ended: every sweep can be
        // done while the last chain still writes its files, so the line of the
        // last tenth may name one chain too few.
        if (tenth > tenth_ || (force && (tenth_ < 10 || shownEnded_ != ended_))) {
            std::fprintf(out_, "%s\n", t.c_str());
            tenth_ = force ? 10 : tenth;
            shownEnded_ = ended_;
        }
    }
    std::fflush(out_);
}

void Progress::watch()
{
    std::unique_lock<std::mutex> lock(mu_);
    // Redraws a few times a second on a terminal; elsewhere only a new tenth prints.
    const auto every = std::chrono::milliseconds(inPlace_ ? 250 : 100);
    if (inPlace_) show(false);
    while (ended_ < chains_) {
        wake_.wait_for(lock, every);
        if (ended_ < chains_) show(false);
    }
    show(true);
}
