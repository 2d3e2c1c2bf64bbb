// The sampler of tempered chains: the rungs' sweeps side by side, the swaps
// of neighbouring rungs, the ladder's tuning, and what the chain's log,
// record and checkpoints keep of them.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "state_bytes.h"
#include "tempering.h"
#include "workers.h"

const char* const kTemperedPrefix = "tempered-";

int temperedRungs(std::string_view name)
{
    const std::string_view prefix = kTemperedPrefix;
    if (name.substr(0, prefix.size()) != prefix) return 0;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 3 || digits[0] == '0') return 0;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        n = 10 * n + (c - '0');
    }
    return n <= kMaxRungs ? n : 0;
}

namespace {

using Rng = std::unique_ptr<gsl_rng, void (*)(gsl_rng*)>;

// The counts of TemperedStats, in the order checkpoints keep them.
constexpr long TemperedStats::*kTemperedFields[] = {
    &TemperedStats::weightsTried,  &TemperedStats::weightsAccepted,  &TemperedStats::gaussiansTried,
    &TemperedStats::gaussiansAccepted, &TemperedStats::relabelsTried, &TemperedStats::relabelsAccepted,
    &TemperedStats::swapsTried,    &TemperedStats::swapsAccepted, &TemperedStats::entriesTried,
    &TemperedStats::entriesAccepted};

// The seed of the generator of rung r (r >= 1) of the chain of `seed`, and
// of its swaps (r = 0): splitmix64 of the two, its low 32 bits, which GSL's
// generators keep; far from the seeds S + k - 1 of the other chains' own.
unsigned long streamSeed(unsigned long seed, int r)
{
    uint64_t x = (static_cast<uint64_t>(seed) << 16) + static_cast<uint64_t>(r) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<unsigned long>(x & 0xffffffffULL);
}

Rng streamRng(const gsl_rng_type* type, unsigned long seed)
{
    Rng r(gsl_rng_alloc(type), gsl_rng_free);
    if (!r) throw std::bad_alloc();
    gsl_rng_set(r.get(), seed);
    return r;
}

// A rung besides the cold one: its state, generator and messages.
struct HotRung {
    MODEL model;                            // its state (settings as the chain's; no output)
    Rng rng;                                // its generator
    std::string said;                       // what its steps printed during the sweep
    Log log;                                // into said
    MixingStats stats;                      // what its moves did
    TemperedStats tstats;                   // what its tempered steps of the prey level did
    MixingCache cache;                      // what its moves keep of the table
    MODEL scratch;                          // the hottest rung's state grouped as z* (hotSweep)
    explicit HotRung(Rng r) : rng(std::move(r)), log(&said) {}
};

// The states' sampled part, swapped between two rungs: everything a sweep
// draws; the archive, settings and machinery stay with the rung.
void swapStates(MODEL& a, MODEL& b)
{
    std::swap(a.dp, b.dp);
    std::swap(a.hdp, b.hdp);
    std::swap(a.logPost, b.logPost);
    std::swap(a.logPiCache, b.logPiCache);
}

std::string percent(long a, long n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%%", n ? 100.0 * static_cast<double>(a) / static_cast<double>(n) : 0.0);
    return buf;
}

std::string fixed(double x, int digits)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return buf;
}

std::vector<double> rejections(const std::vector<PairCounts>& pairs)
{
    std::vector<double> r;
    for (const PairCounts& p : pairs) r.push_back(p.rejection());
    return r;
}

class TemperedSampler final : public Sampler {
public:
    TemperedSampler(int rungs, const SamplerSetup& setup)
        : name_(kTemperedPrefix + std::to_string(rungs)), R_(rungs), setup_(setup),
          swapRng_(nullptr, gsl_rng_free), ladder_(initialLadder(rungs)), round_(rungs - 1), sampling_(rungs - 1),
          total_(rungs - 1), trips_(rungs), energy_(rungs, 0.0)
    {
    }
    const char* name() const override { return name_.c_str(); }
    void start(const MODEL& model, const DATA& data) override;
    void sweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep) override;
    std::string summary() const override;
    std::vector<SamplerCounter> counters() const override;
    void saveState(std::string& bytes) const override;
    std::string restore(const std::vector<SamplerCounter>& counters, std::string_view state,
                        const DATA& data) override;

private:
    // The sweeps of every rung, side by side, each followed by its energy.
    void sweepRungs(MODEL& cold, const DATA& data, gsl_rng* r, int sweep);
    // The swaps of the pairs (i, i + 1) with i of the sweep's parity.
    void swapPairs(MODEL& cold, int sweep);
    MODEL& rung(MODEL& cold, int j) { return j == 0 ? cold : hot_[j - 1]->model; }
    // At the end of a tuning round: the ladder moved, a line in the log.
    void tune(MODEL& cold, int sweep);

    std::string name_;                      // "tempered-R"
    int R_;                                 // rungs
    SamplerSetup setup_;                    // generator type, seed, pool, round-trip counter
    std::vector<std::unique_ptr<HotRung>> hot_; // rungs 1 .. R - 1
    Rng swapRng_;                           // the uniforms of the swaps
    std::vector<double> ladder_;            // inverse temperature of each rung, 1 first, 0 last
    std::vector<PairCounts> round_;         // swaps of each pair in this tuning round
    std::vector<PairCounts> sampling_;      // swaps of each pair in the sampling sweeps
    std::vector<PairCounts> total_;         // swaps of each pair in all sweeps
    RoundTrips trips_;                      // states at each rung and their round trips
    int tuned_ = 0;                         // tuning rounds done
    double tunedBarrier_ = 0;               // the barrier of the last tuning round
    MixingStats stats_;                     // what the moves of the cold rung did
    MixingCache cache_;                     // what the cold rung's moves keep of the table
    std::vector<double> energy_;            // U of each rung's state after its sweep
    std::vector<int> ref_;                  // z*, the reference grouping
};

void TemperedSampler::start(const MODEL& model, const DATA&)
{
    if (R_ == 1) return;
    swapRng_ = streamRng(setup_.generator, streamSeed(setup_.seed, 0));
    for (int j = 1; j < R_; j++) {
        auto h = std::make_unique<HotRung>(streamRng(setup_.generator, streamSeed(setup_.seed, j)));
        // The cold rung's starting state; the warm start, made alike at every
        // rung, settles the prey level before the rungs' own steps begin.
        h->model = model;
        h->model.log = &h->log;
        if (j == R_ - 1) h->scratch = h->model;
        hot_.push_back(std::move(h));
    }
    ref_ = model.dp.z;
}

void TemperedSampler::sweepRungs(MODEL& cold, const DATA& data, gsl_rng* r, int sweep)
{
    auto task = [&](int j) {
        if (j == 0) {
            rungSweep(cold, data, r, sweep, stats_, &cache_, nullptr);
        } else {
            HotRung& h = *hot_[j - 1];
            h.model.threads = cold.threads;
            const Temper t{ladder_[j], &ref_};
            rungSweep(h.model, data, h.rng.get(), sweep, h.stats, &h.cache, &t, &h.tstats, &h.scratch);
        }
        const MODEL& m = rung(cold, j);
        energy_[j] = temperedEnergy(mixing::Context(m, data), m, data, ref_);
    };
    if (setup_.pool)
        setup_.pool->run(R_, task);
    else
        for (int j = 0; j < R_; j++) task(j);
    // What the other rungs' steps printed, after the sweep, in rung order.
    for (int j = 1; j < R_; j++) {
        std::string& said = hot_[j - 1]->said;
        for (size_t at = 0; at < said.size();) {
            const size_t end = std::min(said.find('\n', at), said.size());
            logOf(cold).put("rung " + std::to_string(j + 1) + ": " + said.substr(at, end - at) + "\n");
            at = end + 1;
        }
        said.clear();
    }
}

void TemperedSampler::swapPairs(MODEL& cold, int sweep)
{
    const bool sampling = sweep >= cold.nburn;
    for (int i = sweep % 2; i + 1 < R_; i += 2) {
        const double lr = swapLogRatio(ladder_[i], ladder_[i + 1], energy_[i], energy_[i + 1]);
        const double alpha = lr >= 0 ? 1.0 : std::exp(lr);
        const bool take = gsl_rng_uniform(swapRng_.get()) < alpha;
        for (std::vector<PairCounts>* counts : {&total_, sampling ? &sampling_ : &round_}) {
            PairCounts& c = (*counts)[i];
            c.tried++;
            c.accepted += take;
            c.acceptance += alpha;
        }
        if (!take) continue;
        swapStates(rung(cold, i), rung(cold, i + 1));
        std::swap(energy_[i], energy_[i + 1]);
        std::swap(trips_.at[i], trips_.at[i + 1]);
    }
    const int made = trips_.update();
    if (made && setup_.roundTrips) setup_.roundTrips->fetch_add(made);
}

void TemperedSampler::tune(MODEL& cold, int sweep)
{
    const std::vector<int> ends = tuningRounds(std::min(kWarmSweeps, cold.nburn), cold.nburn);
    if (tuned_ >= static_cast<int>(ends.size()) || sweep + 1 != ends[tuned_]) return;
    const std::vector<double> rej = rejections(round_);
    tunedBarrier_ = communicationBarrier(rej);
    ladder_ = adaptLadder(ladder_, rej);
    tuned_++;
    const bool last = tuned_ == static_cast<int>(ends.size());
    std::string line = "tempering: tuning round " + std::to_string(tuned_) + " of " + std::to_string(ends.size()) +
                       " (to sweep " + std::to_string(sweep + 1) + "): barrier " + fixed(tunedBarrier_, 2) +
                       ", rejection";
    for (double x : rej) line += " " + fixed(x, 2);
    line += "; ladder";
    for (double b : ladder_) line += " " + fixed(b, 4);
    line += last ? "; the ladder and reference grouping of the sampling sweeps\n" : "\n";
    logOf(cold).put(line);
    std::fill(round_.begin(), round_.end(), PairCounts());
    if (!last) ref_ = cold.dp.z;
}

void TemperedSampler::sweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep)
{
    if (R_ == 1) {
        rungSweep(model, data, r, sweep, stats_, &cache_, nullptr);
    } else {
        sweepRungs(model, data, r, sweep);
        swapPairs(model, sweep);
        if (sweep < model.nburn) tune(model, sweep);
    }
    recordSweep(model, data, out, sweep);
}

std::vector<SamplerCounter> TemperedSampler::counters() const
{
    std::vector<SamplerCounter> out = mixingCounters(stats_);
    long tried = 0, accepted = 0;
    for (const PairCounts& c : total_) {
        tried += c.tried;
        accepted += c.accepted;
    }
    out.push_back({"rungs", R_, 0, false, false});
    out.push_back({"swaps", tried, accepted, true, false});
    out.push_back({"round_trips", std::min<long>(trips_.trips, INT_MAX), 0, false, false});
    return out;
}

std::string TemperedSampler::summary() const
{
    std::string s = mixingSummary(stats_);
    s += "tempering: " + std::to_string(R_) + " rung" + (R_ == 1 ? "" : "s");
    if (R_ == 1) return s + " (no swaps)\n";
    s += "; ladder";
    for (double b : ladder_) s += " " + fixed(b, 4);
    s += "; swaps accepted over the sampling sweeps";
    for (int i = 0; i + 1 < R_; i++)
        s += std::string(i ? "," : "") + " " + std::to_string(i + 1) + "-" + std::to_string(i + 2) + " " +
             percent(sampling_[i].accepted, sampling_[i].tried);
    s += "; at rungs 2 to " + std::to_string(R_) + " (in order) prey weights, Gaussians, relabels, label swaps and entries accepted";
    for (const auto& h : hot_) {
        const TemperedStats& t = h->tstats;
        s += " " + percent(t.weightsAccepted, t.weightsTried) + "/" + percent(t.gaussiansAccepted, t.gaussiansTried) +
             "/" + percent(t.relabelsAccepted, t.relabelsTried) + "/" + percent(t.swapsAccepted, t.swapsTried) + "/" +
             percent(t.entriesAccepted, t.entriesTried);
    }
    const std::vector<double> rej = rejections(sampling_);
    long sweeps = 0;
    for (const PairCounts& c : sampling_) sweeps = std::max(sweeps, c.tried);
    const double barrier = communicationBarrier(rej);
    s += "; round trips " + std::to_string(trips_.trips) + ", arrivals at the cold rung from the hottest " +
         std::to_string(trips_.coldArrivals) + "; communication barrier " + fixed(barrier, 2) +
         " (the last tuning round's " + fixed(tunedBarrier_, 2) + "): round trips a sweep " +
         fixed(roundTripRate(rej), 4) + " with this ladder, at most " + fixed(1 / (2 + 2 * barrier), 4) +
         " with many rungs (about " + std::to_string(static_cast<int>(std::ceil(2 * barrier)) + 1) + ")\n";
    return s;
}

// ---------------------------------------------------------------------------
// Checkpoints
// ---------------------------------------------------------------------------

void putCounts(statebytes::Encoder& e, const std::vector<PairCounts>& pairs)
{
    for (const PairCounts& p : pairs) {
        e.u64(static_cast<uint64_t>(p.tried));
        e.u64(static_cast<uint64_t>(p.accepted));
        e.f64(p.acceptance);
    }
}

void getCounts(statebytes::Decoder& d, std::vector<PairCounts>& pairs)
{
    for (PairCounts& p : pairs) {
        p.tried = static_cast<long>(d.u64());
        p.accepted = static_cast<long>(d.u64());
        p.acceptance = d.f64();
        if (p.tried < 0 || p.accepted < 0 || p.accepted > p.tried || !(p.acceptance >= 0) ||
            p.acceptance > static_cast<double>(p.tried))
            throw statebytes::Malformed{"swap counts out of range"};
    }
}

void putRng(statebytes::Encoder& e, const gsl_rng* r)
{
    e.raw(gsl_rng_name(r), std::strlen(gsl_rng_name(r)));
    e.raw(gsl_rng_state(r), gsl_rng_size(r));
}

// A generator of the type the bytes name (the chain's, when the sampler
// knows it) in the state they hold.
Rng getRng(statebytes::Decoder& d, const gsl_rng_type* chain)
{
    const std::string name(d.raw());
    const std::string_view state = d.raw();
    const gsl_rng_type* type = findGeneratorType(name.c_str());
    if (!type || (chain && type != chain)) throw statebytes::Malformed{"a rung's generator of another type"};
    Rng r = streamRng(type, 0);
    if (state.size() != gsl_rng_size(r.get())) throw statebytes::Malformed{"a rung's generator state of another size"};
    std::memcpy(gsl_rng_state(r.get()), state.data(), state.size());
    return r;
}

void TemperedSampler::saveState(std::string& bytes) const
{
    if (R_ == 1) return;
    statebytes::Encoder e(bytes);
    e.i32(R_);
    e.vec(ladder_);
    e.i32(tuned_);
    e.f64(tunedBarrier_);
    putCounts(e, round_);
    putCounts(e, sampling_);
    putCounts(e, total_);
    e.vec(trips_.at);
    e.vec(trips_.heading);
    e.vec(ref_);
    e.u64(static_cast<uint64_t>(trips_.trips));
    e.u64(static_cast<uint64_t>(trips_.coldArrivals));
    putRng(e, swapRng_.get());
    for (const auto& h : hot_) {
        statebytes::putModel(e, h->model);
        putRng(e, h->rng.get());
        for (const SamplerCounter& c : mixingCounters(h->stats)) {
            e.u64(static_cast<uint64_t>(c.tried));
            e.u64(static_cast<uint64_t>(c.accepted));
        }
        for (long TemperedStats::*f : kTemperedFields) e.u64(static_cast<uint64_t>(h->tstats.*f));
    }
}

std::string TemperedSampler::restore(const std::vector<SamplerCounter>& counters, std::string_view state,
                                     const DATA& data)
{
    const std::vector<SamplerCounter> form = this->counters();
    bool same = counters.size() == form.size();
    for (size_t k = 0; same && k < form.size(); k++)
        same = counters[k].tag == form[k].tag && counters[k].pair == form[k].pair;
    if (!same) return "counters that are not those of " + name_;
    if (counters[form.size() - 3].tried != R_) return "counters of another number of rungs";
    const std::vector<SamplerCounter> moves(counters.begin(), counters.end() - 3);
    if (R_ == 1) {
        if (!state.empty()) return "a state " + name_ + " does not keep";
        stats_ = mixingStatsOf(moves);
        return "";
    }
    // Read into a sampler of its own: this one stays as it was unless all of it fits.
    TemperedSampler got(R_, setup_);
    got.setup_.roundTrips = nullptr;
    try {
        statebytes::Decoder d(state);
        if (d.i32() != R_) return "a state of another number of rungs";
        d.vec(got.ladder_);
        if (got.ladder_.size() != static_cast<size_t>(R_) || got.ladder_.front() != 1.0 || got.ladder_.back() != 0.0)
            return "a ladder that does not run from 1 to 0 over its rungs";
        for (int j = 1; j < R_; j++)
            if (!(got.ladder_[j] <= got.ladder_[j - 1])) return "a ladder that does not run from 1 to 0 over its rungs";
        got.tuned_ = d.i32();
        got.tunedBarrier_ = d.f64();
        getCounts(d, got.round_);
        getCounts(d, got.sampling_);
        getCounts(d, got.total_);
        d.vec(got.trips_.at);
        d.vec(got.trips_.heading);
        d.vec(got.ref_);
        got.trips_.trips = static_cast<long>(d.u64());
        got.trips_.coldArrivals = static_cast<long>(d.u64());
        std::vector<int> seen = got.trips_.at;
        std::sort(seen.begin(), seen.end());
        for (int j = 0; j < R_; j++)
            if (seen.size() != static_cast<size_t>(R_) || seen[j] != j) return "rungs whose states are not one each";
        if (got.trips_.heading.size() != static_cast<size_t>(R_)) return "rungs whose states are not one each";
        for (int h : got.trips_.heading)
            if (h < 0 || h > 2) return "round trips out of range";
        if (got.ref_.size() != static_cast<size_t>(data.nbait)) return "a reference grouping that does not fit this table";
        got.swapRng_ = getRng(d, setup_.generator);
        for (int j = 1; j < R_; j++) {
            MODEL m;
            statebytes::getModel(d, m);
            const std::string bad = statebytes::misfit(m, data);
            if (!bad.empty()) return "a rung holding " + bad;
            auto h = std::make_unique<HotRung>(getRng(d, setup_.generator));
            h->model = std::move(m);
            std::vector<SamplerCounter> c = mixingCounters(MixingStats());
            for (SamplerCounter& x : c) {
                x.tried = static_cast<long>(d.u64());
                x.accepted = static_cast<long>(d.u64());
            }
            h->stats = mixingStatsOf(c);
            for (long TemperedStats::*f : kTemperedFields) h->tstats.*f = static_cast<long>(d.u64());
            h->model.log = &h->log;
            got.hot_.push_back(std::move(h));
        }
        for (int k : got.ref_)
            if (k < 0 || k >= got.hot_.front()->model.nb) return "a reference grouping that does not fit this table";
        got.hot_.back()->scratch = got.hot_.back()->model;
        if (!d.done()) return "bytes after the rungs";
    } catch (const statebytes::Malformed& m) {
        return "a state of the rungs that cannot be read (" + m.what + ")";
    }
    got.stats_ = mixingStatsOf(moves);
    hot_ = std::move(got.hot_);
    swapRng_ = std::move(got.swapRng_);
    ladder_ = std::move(got.ladder_);
    round_ = std::move(got.round_);
    sampling_ = std::move(got.sampling_);
    total_ = std::move(got.total_);
    trips_ = std::move(got.trips_);
    ref_ = std::move(got.ref_);
    tuned_ = got.tuned_;
    tunedBarrier_ = got.tunedBarrier_;
    stats_ = got.stats_;
    if (setup_.roundTrips) setup_.roundTrips->fetch_add(trips_.trips);
    return "";
}

}  // namespace

std::unique_ptr<Sampler> makeTemperedSampler(int rungs, const SamplerSetup& setup)
{
    return std::make_unique<TemperedSampler>(rungs, setup);
}
