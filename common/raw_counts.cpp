// Raw counts of a count table beside the damped ones; see raw_counts.h.
#include "raw_counts.h"

#include <cstdlib>
#include <set>

namespace {

// The layout readData accepted: a header, then one row per prey among blank
// lines, each a name and nIP counts read as strtod reads them. Calls
// row(i, fields) for every prey row, in order.
template <class Row>
void eachPreyRow(const std::string& text, const DATA& data, Row row)
{
    auto blank = [](std::string_view l) {
        for (char c : l)
            if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
        return true;
    };
    LineReader lines(text);
    std::string_view line;
    int no = 0, i = 0;
    std::vector<std::string_view> f;
    lines.next(line, no);
    while (i < data.nprey && lines.next(line, no)) {
        if (blank(line)) continue;
        splitTabs(line, f);
        row(i, f);
        i++;
    }
}

double count(std::string_view field, std::string& cell)
{
    cell.assign(field);
    return std::strtod(cell.c_str(), nullptr);
}

}  // namespace

Mat<double> rawCounts(const std::string& text, const DATA& data)
{
    Mat<double> raw;
    raw.resize(data.nIP, data.nprey);
    std::string cell;
    eachPreyRow(text, data, [&](int i, const std::vector<std::string_view>& f) {
        for (int m = 0; m < data.nIP && m + 1 < static_cast<int>(f.size()); m++) raw[m][i] = count(f[m + 1], cell);
    });
    return raw;
}

std::vector<DampedCell> dampedCells(const std::string& text, const DATA& data)
{
    // Damping lowers only a prey's count in the IPs of the bait of its name.
    const std::set<std::string> baits(data.baitName.begin(), data.baitName.begin() + data.nbait);
    std::vector<DampedCell> out;
    std::string cell;
    eachPreyRow(text, data, [&](int i, const std::vector<std::string_view>& f) {
        if (!baits.count(data.preyName[i])) return;
        for (int m = 0; m < data.nIP && m + 1 < static_cast<int>(f.size()); m++) {
            const double raw = count(f[m + 1], cell);
            if (raw != data.d[m][i]) out.push_back({m, i, raw});
        }
    });
    return out;
}
