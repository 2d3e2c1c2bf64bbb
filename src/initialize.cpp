// The count table reader, the damping of self counts, the count quantiles and
// the starting state of the sampler.
#include <cmath>
#include <cstdlib>
#include <string>

#include <gsl/gsl_math.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_sort.h>

#include "layergroup.h"

bool LineReader::next(std::string_view& line, int& no)
{
    if (text.empty()) return false;
    size_t e = text.find('\n');
    if (e == std::string_view::npos) {
        line = text;
        text = std::string_view();
    } else {
        line = text.substr(0, e);
        text.remove_prefix(e + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    no = ++lineNo;
    return true;
}

void splitTabs(std::string_view line, std::vector<std::string_view>& fields)
{
    fields.clear();
    size_t start = 0;
    for (;;) {
        size_t t = line.find('\t', start);
        if (t == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return;
        }
        fields.push_back(line.substr(start, t - start));
        start = t + 1;
    }
}

std::string readFile(std::FILE* fp, const std::string& path, size_t maxBytes)
{
    std::string out;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
        if (n > maxBytes - out.size())
            fail(path + ": the file holds more than " + std::to_string(maxBytes) + " bytes, more than can be read");
        out.append(buf, n);
    }
    if (std::ferror(fp)) fail(path + ": cannot read the file");
    return out;
}

namespace {

bool isBlank(const std::string_view& line)
{
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

}  // namespace

void readData(const std::string& text, const std::string& path, DATA& data)
{
    LineReader lines(text);
    std::string_view line;
    int lineNo = 0;
    if (!lines.next(line, lineNo) || isBlank(line))
        failAt(path, 1, "expected a header line: a first field, then one bait name per IP column, separated by tabs");

    std::vector<std::string_view> fields;
    splitTabs(line, fields);
    if (fields.size() < 2)
        failAt(path, 1, "the header has no IP column: expected a first field, then one bait name per IP column, separated by tabs");
    const int nIP = static_cast<int>(fields.size()) - 1;
    for (int j = 1; j <= nIP; j++) {
        if (!fields[j].empty()) continue;
        if (j == nIP) failAt(path, 1, "the header ends with a tab: expected a bait name after every tab");
        failAt(path, 1, "empty bait name in field " + std::to_string(j + 1) + " of the header");
    }
    data.nIP = nIP;
    data.nbait = nIP;
    data.baitName.assign(fields.begin() + 1, fields.end());

    // Prey rows: every non-blank line after the header, counts kept per row
    // until the number of preys is known.
    std::vector<double> rows;
    data.preyName.clear();
    std::string cell;
    while (lines.next(line, lineNo)) {
        if (isBlank(line)) continue;
        splitTabs(line, fields);
        if (static_cast<int>(fields.size()) != nIP + 1)
            failAt(path, lineNo,
                   "expected " + std::to_string(nIP + 1) + " tab-separated fields (a prey name and " +
                       std::to_string(nIP) + " counts, as the header announces), found " +
                       std::to_string(fields.size()));
        if (fields[0].empty()) failAt(path, lineNo, "empty prey name in the first field");
        data.preyName.emplace_back(fields[0]);
        for (int j = 0; j < nIP; j++) {
            cell.assign(fields[j + 1]);
            // Converted as atof does: the leading number, 0 when none leads.
            double x = std::strtod(cell.c_str(), nullptr);
            if (!std::isfinite(x))
                failAt(path, lineNo,
                       "count '" + cell + "' in field " + std::to_string(j + 2) + " (an IP of bait " +
                           data.baitName[j] + ") is not a finite number");
            rows.push_back(x);
        }
    }
    if (data.preyName.empty()) failAt(path, lineNo + 1, "no prey rows after the header");
    const int nprey = static_cast<int>(data.preyName.size());
    data.nprey = nprey;

    data.d.resize(nIP, nprey);
    for (int i = 0; i < nprey; i++)
        for (int j = 0; j < nIP; j++) data.d[j][i] = rows[static_cast<size_t>(i) * nIP + j];

    data.use.assign(nprey, 0);
    for (int i = 0; i < nprey; i++)
        for (int j = 0; j < nIP; j++)
            if (data.d[j][i] > 0) {
                data.use[i] = 1;
                break;
            }
    dampSelfCounts(data);
    quantiles(data);
}

void dampSelfCounts(DATA& data)
{
    const int nIP = data.nIP, nprey = data.nprey;
    // With one IP there is no second largest count.
    if (nIP < 2) return;
    std::vector<double> v(nIP);
    for (int i = 0; i < nprey; i++) {
        for (int j = 0; j < nIP; j++) v[j] = data.d[j][i];
        gsl_sort(v.data(), 1, nIP);
        double largest = v[nIP - 1], second = v[nIP - 2];
        for (int j = 0; j < nIP; j++)
            if (data.baitName[j] == data.preyName[i] && data.d[j][i] == largest) data.d[j][i] = second;
    }
}

void quantiles(DATA& data)
{
    const int nIP = data.nIP, nprey = data.nprey;
    data.q.assign(5, 0.0);
    const size_t N = static_cast<size_t>(nIP) * nprey;
    if (N == 0) return;
    std::vector<double> all(data.d.v.begin(), data.d.v.end());  // column by column
    gsl_sort(all.data(), 1, N);
    for (int r = 0; r < 5; r++) {
        size_t idx = static_cast<size_t>(static_cast<double>(N - 1) * 0.25 * r);
        data.q[r] = all[idx];
    }
}

void initModel(MODEL& model, const DATA& data, gsl_rng* r)
{
    model.logPost = GSL_NEGINF;
    initDPclust(model, model.dp, data, r);
    initHDPprior(model, model.hdp, data, r);
    initEnergyTruncation(model);
    model.nopt = 0;
    for (int k = 0; k < kArchiveSize; k++) initOptimalCluster(model, model.opt[k], data);
}

void initDPclust(MODEL& model, DP& dp, const DATA& data, gsl_rng* r)
{
    dp.beta.assign(model.nb, 0.0);
    dp.z.assign(data.nbait, 0);
    for (int b = 0; b < data.nbait; b++) dp.z[b] = static_cast<int>(gsl_ran_flat(r, 0, model.nb));
    for (int k = 0; k < model.nb; k++) dp.beta[k] = 1.0 / model.nb;
}

void initHDPprior(MODEL& model, HDP& hdp, const DATA& data, gsl_rng* r)
{
    const int np = model.np, nb = model.nb, nprey = data.nprey;
    hdp.eta.assign(np, 0.0);
    hdp.omega.resize(np, 2);
    hdp.pi.resize(nprey, np);
    hdp.y.resize(nb, nprey);

    std::vector<double> w(np, 1.0 / np);
    for (int l = 0; l < np; l++) hdp.eta[l] = 1.0 / np;
    hdp.omega[0][0] = 0;
    for (int l = 1; l < np; l++) hdp.omega[l][0] = ((data.q[4] - data.q[0]) * l) / np;
    for (int l = 0; l < np; l++) hdp.omega[l][1] = model.minvar > 1 ? model.minvar : 1.0;
    // One scratch vector for every draw: each call may rescale it in place and
    // the next call sees what the last one left.
    for (int k = 0; k < nb; k++)
        for (int i = 0; i < nprey; i++) hdp.y[k][i] = ranMultinom(r, w.data(), np);
    for (int i = 0; i < nprey; i++)
        for (int l = 0; l < np; l++) hdp.pi[i][l] = 1.0 / np;
}

void initOptimalCluster(MODEL& model, OPT& opt, const DATA& data)
{
    opt.z.assign(data.nbait, 0);
    opt.y.resize(model.nb, data.nprey);
    opt.phi.resize(model.nb, 2 * data.nprey);
}
