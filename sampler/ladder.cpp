// The ladder of a tempered chain, its tuning rounds, and the round trips of
// its states (T5, T6 in docs/sampler-tempering.md).
#include <algorithm>
#include <cmath>

#include "tempering.h"

std::vector<double> initialLadder(int rungs)
{
    std::vector<double> b(std::max(rungs, 1), 1.0);
    for (int r = 1; r < rungs; r++) b[r] = std::pow(1.0 - static_cast<double>(r) / (rungs - 1), kLadderPower);
    if (rungs > 1) b[rungs - 1] = 0.0;
    return b;
}

std::vector<double> adaptLadder(const std::vector<double>& ladder, const std::vector<double>& rejection)
{
    const int R = static_cast<int>(ladder.size());
    if (R < 3) return ladder;
    // From the hot end: the inverse temperatures x[j] increasing from 0 and
    // the barrier L[j] below each, the pair between x[j] and x[j + 1] being
    // (R - 2 - j, R - 1 - j) of the ladder.
    std::vector<double> x(R), L(R, 0.0);
    for (int j = 0; j < R; j++) x[j] = ladder[R - 1 - j];
    for (int j = 0; j + 1 < R; j++) L[j + 1] = L[j] + std::max(rejection[R - 2 - j], kMinRejection);
    std::vector<double> out(R);
    out[0] = 1.0;
    out[R - 1] = 0.0;
    // The m-th rung from the hot end sits where the barrier from there is
    // L[R - 1] m / (R - 1).
    int j = 0;
    for (int m = 1; m + 1 < R; m++) {
        const double want = L[R - 1] * static_cast<double>(m) / (R - 1);
        while (j + 2 < R && L[j + 1] < want) j++;
        const double part = (want - L[j]) / (L[j + 1] - L[j]);
        out[R - 1 - m] = x[j] + std::min(1.0, std::max(0.0, part)) * (x[j + 1] - x[j]);
    }
    return out;
}

double communicationBarrier(const std::vector<double>& rejection)
{
    double s = 0;
    for (double r : rejection) s += r;
    return s;
}

double roundTripRate(const std::vector<double>& rejection)
{
    double s = 0;
    for (double r : rejection) {
        if (r >= 1) return 0;
        s += r / (1 - r);
    }
    return 1 / (2 + 2 * s);
}

std::vector<int> tuningRounds(int warm, int nburn)
{
    std::vector<int> ends;
    int at = warm;
    for (int len = kFirstRound; at + len <= nburn; len *= 2) {
        // A round that would leave less than the next one's length takes the rest.
        const int next = at + len;
        if (nburn - next < 2 * len) {
            ends.push_back(nburn);
            return ends;
        }
        ends.push_back(next);
        at = next;
    }
    if (at < nburn) {
        if (ends.empty()) ends.push_back(nburn);
        else ends.back() = nburn;
    }
    return ends;
}

RoundTrips::RoundTrips(int rungs) : at(rungs), heading(rungs, 0)
{
    for (int r = 0; r < rungs; r++) at[r] = r;
    if (rungs > 1) heading[at[rungs - 1]] = 1;
}

int RoundTrips::update()
{
    const int R = static_cast<int>(at.size());
    if (R < 2) return 0;
    int made = 0;
    int& hot = heading[at[R - 1]];
    if (hot == 2) {
        trips++;
        made++;
    }
    hot = 1;
    int& cold = heading[at[0]];
    if (cold == 1) {
        cold = 2;
        coldArrivals++;
    }
    return made;
}
