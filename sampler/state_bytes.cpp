// A chain's state as bytes; see state_bytes.h.
#include "state_bytes.h"

#include <limits>

// The encoder and decoder below name every field of a chain's state through
// a structured binding, which stops compiling when a field is added or
// removed. The sizes catch a field whose type changed, and a field added to
// MODEL beside its two parts or to the machinery a checkpoint leaves out:
// whoever changes a record must save and restore the change in putModel and
// getModel (or say why the machinery needs none), then update the size.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG) && __SIZEOF_POINTER__ == 8
static_assert(sizeof(DP) == 56, "DP changed: update putModel/getModel in state_bytes.cpp");
static_assert(sizeof(HDP) == 136, "HDP changed: update putModel/getModel in state_bytes.cpp");
static_assert(sizeof(OPT) == 88, "OPT changed: update putModel/getModel in state_bytes.cpp");
static_assert(sizeof(ChainState) == 1320, "ChainState changed: update putModel/getModel in state_bytes.cpp");
static_assert(sizeof(ChainMachinery) == 80, "ChainMachinery changed: update putModel/getModel in state_bytes.cpp");
static_assert(sizeof(MODEL) == sizeof(ChainState) + sizeof(ChainMachinery), "MODEL holds more than its two parts");
#endif

// The state is written as 32-bit integers and IEEE-754 doubles.
static_assert(sizeof(int) == 4 && std::numeric_limits<double>::is_iec559, "32-bit int and IEEE-754 double");

namespace statebytes {

namespace {

void putOpt(Encoder& e, const OPT& o)
{
    const auto& [z, y, phi] = o;
    e.vec(z);
    e.mat(y);
    e.mat(phi);
}

void getOpt(Decoder& d, OPT& o)
{
    auto& [z, y, phi] = o;
    d.vec(z);
    d.mat(y);
    d.mat(phi);
}

}  // namespace

void putModel(Encoder& e, const MODEL& m)
{
    const auto& [nladder, nburn, niter, np, nb, lambda, nu, a, b, minvar, logPost, dp, hdp, opt, optLogPost, nopt,
                 optOrder, H, T] = static_cast<const ChainState&>(m);
    // The machinery (where messages go, how many threads share the sums and
    // the threads themselves, the log pi kept between steps) belongs to the
    // process, not to the chain: no bit of the state depends on it, and the
    // log pi is formed again from pi when asked for.
    const auto& [log, threads, logPiCache, helpers] = static_cast<const ChainMachinery&>(m);
    static_cast<void>(log);
    static_cast<void>(threads);
    static_cast<void>(logPiCache);
    static_cast<void>(helpers);
    for (int x : {nladder, nburn, niter, np, nb}) e.i32(x);
    for (double x : {lambda, nu, a, b, minvar, logPost}) e.f64(x);
    const auto& [alpha, beta, z] = dp;
    e.f64(alpha);
    e.vec(beta);
    e.vec(z);
    const auto& [rho, gamma, eta, pi, y, omega] = hdp;
    e.f64(rho);
    e.f64(gamma);
    e.vec(eta);
    e.mat(pi);
    e.mat(y);
    e.mat(omega);
    for (const OPT& o : opt) putOpt(e, o);
    e.arr(optLogPost);
    e.i32(nopt);
    e.arr(optOrder);
    e.vec(H);
    e.vec(T);
}

void getModel(Decoder& d, MODEL& m)
{
    auto& [nladder, nburn, niter, np, nb, lambda, nu, a, b, minvar, logPost, dp, hdp, opt, optLogPost, nopt,
           optOrder, H, T] = static_cast<ChainState&>(m);
    auto& [log, threads, logPiCache, helpers] = static_cast<ChainMachinery&>(m);
    static_cast<void>(log);
    static_cast<void>(threads);
    static_cast<void>(logPiCache);
    static_cast<void>(helpers);
    for (int* x : {&nladder, &nburn, &niter, &np, &nb}) *x = d.i32();
    for (double* x : {&lambda, &nu, &a, &b, &minvar, &logPost}) *x = d.f64();
    auto& [alpha, beta, z] = dp;
    alpha = d.f64();
    d.vec(beta);
    d.vec(z);
    auto& [rho, gamma, eta, pi, y, omega] = hdp;
    rho = d.f64();
    gamma = d.f64();
    d.vec(eta);
    d.mat(pi);
    d.mat(y);
    d.mat(omega);
    for (OPT& o : opt) getOpt(d, o);
    d.arr(optLogPost);
    nopt = d.i32();
    d.arr(optOrder);
    d.vec(H);
    d.vec(T);
}

namespace {

bool within(const std::vector<int>& v, int n)
{
    for (int x : v)
        if (x < 0 || x >= n) return false;
    return true;
}

}  // namespace

// Why the state cannot drive a chain on data, or "" when it can: every size
// as the sampler makes it, every cluster number in range.
std::string misfit(const MODEL& m, const DATA& data)
{
    const int nbait = data.nbait, nprey = data.nprey, np = m.np, nb = m.nb;
    if (np < 1 || nb < 1 || m.nladder < 1) return "cluster counts below 1";
    if (m.dp.beta.size() != static_cast<size_t>(nb) || m.dp.z.size() != static_cast<size_t>(nbait) ||
        !within(m.dp.z, nb))
        return "bait clusters that do not fit this table";
    const HDP& h = m.hdp;
    if (h.eta.size() != static_cast<size_t>(np) || h.pi.rows != nprey || h.pi.cols != np || h.y.rows != nb ||
        h.y.cols != nprey || !within(h.y.v, np) || h.omega.rows != np || h.omega.cols != 2)
        return "prey clusters that do not fit this table";
    for (const OPT& o : m.opt)
        if (o.z.size() != static_cast<size_t>(nbait) || !within(o.z, nb) || o.y.rows != nb || o.y.cols != nprey ||
            !within(o.y.v, np) || o.phi.rows != nb || o.phi.cols != 2 * nprey)
            return "an archived state that does not fit this table";
    if (m.nopt < 0 || m.nopt > 10) return "an archive count out of range";
    std::vector<int> order(m.optOrder.begin(), m.optOrder.end());
    if (!within(order, 10)) return "an archive order out of range";
    if (m.H.size() != static_cast<size_t>(m.nladder) || m.T.size() != static_cast<size_t>(m.nladder))
        return "an energy ladder that does not match its rungs";
    return "";
}

}  // namespace statebytes
