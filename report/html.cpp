// report.html: one self-contained page of inline SVG and CSS, with no script
// and nothing fetched. Sections, the answer first: the bait clusters (the
// consensus of a chains folder with each cluster's most certain preys, or the
// best state of one run), one heat map per cluster with "How to read this"
// beside the first, the summary and the convergence traces, the chains, and
// the methods note.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "report.h"

std::string htmlText(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the ampersands of the entities written here are not escaped
    // again: a<b becomes a&lt;b. Applying the function twice to the same text would show the
    // entities themselves on the page. Both kinds of quote are replaced because results also go
    // into attribute values such as data-prey.
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// A name as the page shows it: at most `most` characters, a longer one cut
// (at the start of a UTF-8 character) and ended by an ellipsis, escaped. The
// name in full is in the tooltip of its label and in the tables.
std::string shortName(const std::string& s, size_t most)
{
    if (s.size() <= most) return htmlText(s);
    size_t cut = most - 1;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
    return htmlText(s.substr(0, cut)) + "&#8230;";
}

namespace {

// Declared apart from its definition because GCC takes the attribute in this position on a
// declaration only. It has the compiler check the arguments against the format, which matters here
// with so many %d, %zu and %s in long calls.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...)
{
    va_list ap, ap2;
    va_start(ap, f);
    // The text is formatted twice, first to learn its length and then to write it. The first
    // vsnprintf uses up ap, so the second needs its own copy, and each list gets its own va_end.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The size passed includes the terminating null, which lands in the slot the string already
    // keeps after its last character. A format that fails or gives no text skips this and returns
    // an empty string.
    if (n > 0) std::vsnprintf(&s[0], s.size() + 1, f, ap2);
    va_end(ap2);
    return s;
}


// Minus signs that read as such.
std::string signedText(const std::string& s) { return s.size() && s[0] == '-' ? "&#8722;" + s.substr(1) : s; }

// ---------------------------------------------------------------------------
// Colour scale: counts on a log scale, light yellow to dark red; 0 apart in grey.
// ---------------------------------------------------------------------------

const char* const kStops[] = {"#ffffcc", "#ffeda0", "#fed976", "#feb24c", "#fd8d3c",
                              "#fc4e2a", "#e31a1c", "#bd0026", "#800026"};
// Must equal the number of entries in kStops: colour() and legend() both index the array up to
// kNStops - 1 and spread the stops evenly over the scale by this count.
const int kNStops = 9;
const char* const kZero = "#e9ecf1";

// Maps a value to a place on the scale (pos) and to a fill (colour). With top at least 1 the
// divisor log1p(top) stays above 0.
struct Scale {
    double top = 1;   // the largest value shown

    double pos(double v) const
    {
        // log1p keeps 0 at position 0 and small counts apart. With top = 99, a value of 9 gives
        // log(10) / log(100) = 0.5, the middle of the scale. Negative values are raised to 0
        // first, and the clamp below holds values above top at 1.
        double t = std::log1p(std::max(v, 0.0)) / std::log1p(top);
        return std::min(std::max(t, 0.0), 1.0);
    }
    std::string colour(double v) const
    {
        // Written as a negated test so that NaN is caught along with 0 and negative values. A
        // cluster mean can be below 0; its cell is then grey too, and its title still gives the
        // number.
        if (!(v > 0)) return kZero;
        double t = pos(v) * (kNStops - 1);
        // The upper bound keeps i + 1 inside kStops: at v = top, t is 8, so i becomes 7 and f
        // becomes 1, which gives exactly the last stop. With top = 99 and v = 9, t is 4 and the
        // fill is the fifth stop.
        int i = std::min(static_cast<int>(t), kNStops - 2);
        double f = t - i;
        unsigned a = std::stoul(kStops[i] + 1, nullptr, 16), b = std::stoul(kStops[i + 1] + 1, nullptr, 16);
        int rgb[3];
        for (int c = 0; c < 3; c++) {
            // Shifts of 16, 8 and 0 take red, green and blue in turn from the 24-bit number; each
            // is interpolated on its own between the two neighbouring stops.
            int sh = 16 - 8 * c;
            double x = ((a >> sh) & 255) * (1 - f) + ((b >> sh) & 255) * f;
            rgb[c] = static_cast<int>(std::lround(x));
        }
        return fmt("#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    }
};

// ---------------------------------------------------------------------------
// Axes
// ---------------------------------------------------------------------------

// Round tick values, about `target` of them, from lo to hi.
std::vector<double> ticks(double lo, double hi, int target, double minStep = 0)
{
    double raw = (hi - lo) / target;
    // Catches an empty range, and NaN as well, before the logarithm below, which needs a positive
    // argument.
    if (!(raw > 0)) raw = 1;
    double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double f = raw / mag;
    // Snaps the raw step to 1, 2, 5 or 10 times a power of ten. For 0 to 950 with target 8, raw is
    // 118.75, mag 100 and f 1.1875, so the step is 100. The number of ticks therefore only comes
    // near the target.
    double step = (f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10) * mag;
    // A minStep of 1 keeps the ticks of whole quantities whole: a step of 0.5 is raised to 1, and
    // the larger steps of the 1, 2, 5 series are whole already.
    step = std::max(step, minStep);
    std::vector<double> out;
    // Starts at the first multiple of the step at or above lo. The small allowance keeps a last
    // tick that repeated addition has pushed just past hi. Values next to zero are set to plain 0,
    // since ceil(-0.3) is negative zero and would print as -0.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) out.push_back(std::fabs(v) < step * 1e-9 ? 0 : v);
    return out;
}

std::string tickText(double v, double step)
{
    // Just enough decimals to tell neighbouring ticks apart: none for a step of 1 or more, one for
    // 0.5, two for 0.05. The 1e-9 keeps a rounding error in log10 from adding a decimal to steps
    // such as 0.01.
    int dec = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    return signedText(fmt("%.*f", dec, v));
}

// Turns data values into SVG coordinates inside the margins. X takes x0 to l and x1 to w - r; Y is
// flipped, as SVG counts downwards, so y0 is at the bottom edge h - b and y1 at the top edge t.
// Both divide by the data range, so x1 must differ from x0 and y1 from y0 before either is called.
struct Plot {
    double w, h;                 // size of the whole figure
    double l = 70, r = 18, t = 30, b = 38;   // margins
    double x0, x1, y0, y1;       // data range
    double X(double x) const { return l + (x - x0) / (x1 - x0) * (w - l - r); }
    double Y(double y) const { return h - b - (y - y0) / (y1 - y0) * (h - t - b); }
};

// A trace over the sweeps as an SVG line plot. With more sweeps than pixels,
// each pixel column shows the range of its sweeps.
std::string tracePlot(const char* id, const std::string& title, const std::vector<Sweep>& trace, bool clusters,
                      double best, int nbait)
{
    Plot p;
    p.w = 800;
    p.h = clusters ? 170 : 230;
    const int n = static_cast<int>(trace.size());
    auto val = [&](int i) { return clusters ? static_cast<double>(trace[i].nclust) : trace[i].logPost; };
    // front() and back() need at least one sweep in the trace. The sweep numbers are taken to rise
    // along it, as the ends give the x range and the columns below are filled in one forward pass.
    p.x0 = trace.front().sweep;
    p.x1 = trace.back().sweep;
    // A single sweep would give a range of zero width and a division by zero in X.
    if (p.x1 <= p.x0) p.x1 = p.x0 + 1;
    double lo = INFINITY, hi = -INFINITY;
    for (int i = 0; i < n; i++)
        if (std::isfinite(val(i))) lo = std::min(lo, val(i)), hi = std::max(hi, val(i));
    if (clusters) {
        lo = 0;
        hi = std::max(hi, 1.0);
        // Leaves one free unit above the highest count but never goes beyond the number of baits:
        // with 12 baits and at most 7 clusters the axis ends at 8, with 12 clusters at 12. The
        // next line keeps the range from being empty when there are no baits.
        hi = std::min(static_cast<double>(nbait), hi + 1);
        if (hi <= lo) hi = lo + 1;
    } else {
        // The best state's value widens the range, so its dashed line stays inside the frame even
        // when no recorded sweep reaches it.
        if (std::isfinite(best)) lo = std::min(lo, best), hi = std::max(hi, best);
        // lo is still infinite when neither a sweep nor the best state has a finite value; the
        // axes then get an arbitrary range so that the empty plot can be drawn.
        if (!std::isfinite(lo)) lo = -1, hi = 1;
        // Six percent of room on both sides: -1000 to -900 becomes -1006 to -894. A flat trace has
        // no range to take a share of and gets 1 on each side, which keeps y1 above y0.
        double pad = (hi - lo) * 0.06;
        if (pad <= 0) pad = 1;
        lo -= pad;
        hi += pad;
    }
    p.y0 = lo;
    p.y1 = hi;

    std::string s = fmt("<svg id=\"%s\" class=\"trace\" data-points=\"%d\" width=\"%.0f\" height=\"%.0f\" "
                        "viewBox=\"0 0 %.0f %.0f\" role=\"img\" aria-label=\"%s\">\n",
                        id, n, p.w, p.h, p.w, p.h, htmlText(title).c_str());
    s += fmt("<text class=\"ptitle\" x=\"%.0f\" y=\"18\">%s</text>\n", p.l, htmlText(title).c_str());
    s += fmt("<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", p.l, p.t,
             p.w - p.l - p.r, p.h - p.t - p.b);
    // Y ticks and grid.
    std::vector<double> yt = ticks(p.y0, p.y1, clusters ? 4 : 5, clusters ? 1 : 0);
    // ticks() does not return its step, so it is read back from the first two values to choose the
    // decimals. With fewer than two ticks, 1 stands in and the label has no decimals.
    double ystep = yt.size() > 1 ? yt[1] - yt[0] : 1;
    for (double v : yt) {
        s += fmt("<line class=\"grid\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", p.l, p.w - p.r, p.Y(v), p.Y(v));
        s += fmt("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", p.l - 6, p.Y(v) + 4,
                 tickText(v, ystep).c_str());
    }
    std::vector<double> xt = ticks(p.x0, p.x1, 8, 1);
    double xstep = xt.size() > 1 ? xt[1] - xt[0] : 1;
    for (double v : xt) {
        s += fmt("<line class=\"tickmark\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", p.X(v), p.X(v),
                 p.h - p.b, p.h - p.b + 4);
        s += fmt("<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", p.X(v),
                 p.h - p.b + 16, tickText(v, xstep).c_str());
    }
    s += fmt("<text class=\"axis\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">sampling sweep</text>\n",
             (p.l + p.w - p.r) / 2, p.h - 4);

    if (!clusters && std::isfinite(best)) {
        s += fmt("<line class=\"best\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", p.l, p.w - p.r, p.Y(best),
                 p.Y(best));
        s += fmt("<text class=\"bestlabel\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">best state %s</text>\n",
                 p.w - p.r - 4, p.Y(best) - 5, signedText(fmt("%.2f", best)).c_str());
    }

    // The series, split where a value is not finite.
    const double plotW = p.w - p.l - p.r;
    std::vector<std::string> lines(1);
    auto point = [&](double x, double y) { lines.back() += fmt("%.1f,%.1f ", p.X(x), p.Y(y)); };
    // Starts a new polyline only if the current one has points, so a run of several missing values
    // leaves one break and no pile of empty pieces.
    auto gap = [&]() { if (!lines.back().empty()) lines.emplace_back(); };
    // The plot area is 800 - 70 - 18 = 712 pixels wide, so up to 1424 sweeps are drawn one by one;
    // longer traces are reduced to 712 columns below.
    if (n <= 2 * plotW) {
        for (int i = 0; i < n; i++) {
            if (!std::isfinite(val(i))) { gap(); continue; }
            point(trace[i].sweep, val(i));
            // Cluster counts are drawn as steps: the value is held level up to the next sweep and
            // then jumps, because a sloping line would suggest counts in between.
            if (clusters && i + 1 < n && std::isfinite(val(i + 1))) point(trace[i + 1].sweep, val(i));
        }
    } else {
        const int cols = static_cast<int>(plotW);
        int i = 0;
        for (int c = 0; c < cols && i < n; c++) {
            double mn = INFINITY, mx = -INFINITY, last = NAN;
            // The right edge of column c in sweeps. For sweeps 1 to 7121 a column spans 10, so the
            // first edge is 11 and takes sweeps 1 to 11, and the next takes 12 to 21.
            double xe = p.x0 + (p.x1 - p.x0) * (c + 1) / cols;
            // i runs on across columns, so no sweep is counted twice. The last column takes
            // whatever is left, as rounding in xe could otherwise drop the final sweep. Values
            // that are not finite are passed over while the column has others.
            for (; i < n && (trace[i].sweep <= xe || c == cols - 1); i++)
                if (std::isfinite(val(i))) mn = std::min(mn, val(i)), mx = std::max(mx, val(i)), last = val(i);
            // No finite value fell in this column, either because it holds no sweep or because
            // none of its values is finite; the line breaks here.
            if (!std::isfinite(mn)) { gap(); continue; }
            double xm = p.x0 + (p.x1 - p.x0) * (c + 0.5) / cols;
            // Three points at one x: the stroke from lowest to highest shows the column's range,
            // and ending on the last value makes the line to the next column leave from where the
            // trace really was.
            point(xm, mn);
            point(xm, mx);
            point(xm, last);
        }
    }
    // Each point was written with a blank after it, which substr drops. The last piece may be
    // empty after a gap at the end, hence the test.
    for (const std::string& pts : lines)
        if (!pts.empty()) s += "<polyline class=\"series\" points=\"" + pts.substr(0, pts.size() - 1) + "\"/>\n";
    s += "</svg>\n";
    return s;
}

// ---------------------------------------------------------------------------
// Heat maps
// ---------------------------------------------------------------------------

// One row of a heat map: a prey, and what its annotation cell shows.
struct Row {
    int prey;           // prey index
    double total;       // sum of its counts in the map's IPs
    double mark;        // the annotation cell: P(enriched) (chains folder) or the Gaussian's mean (one run)
    std::string tip;    // that cell's tooltip, escaped
};

// A band of rows with a label that stays in view while they scroll by.
struct Group {
    std::string id;                 // data-prey-group
    std::string label;              // the label's first line, escaped
    std::string sub;                // its second line, escaped
    std::vector<Row> rows;          // in the order shown
};

// One heat map: a bait cluster, its baits and its rows.
struct Map {
    int k = 0;                      // the cluster's number (consensus or best state)
    std::vector<int> baits;         // its baits
    std::vector<Group> groups;      // its rows, by band
    int shown = 0;                  // rows shown
    int all = 0;                    // preys it could show (a count above 0 in its IPs, or listed in complexes.tsv)
};

// What the maps of a page show, for their heads and their legend.
struct MapKind {
    bool posterior = false;         // rows ranked by P(enriched), the annotation column P
    const char* column = "mean";    // the annotation column's head
};

std::string decimals(double x, int digits) { return fmt("%.*f", digits, x); }

// The preys of bait cluster k (1-based) of the best state with a raw count
// above 0 in its IPs, the `limit` most specific to it when limit > 0, in bands
// by the Gaussian of the best state, the higher mean first. `all` gets the
// number before the limit. The specificity is a prey's total here times the
// square of the share of all its counts that falls here: with the share
// alone, the preys of very high counts seen with every bait (chaperones,
// cytoskeleton) still fill the maps of small clusters.
std::vector<Group> stateRows(const Run& run, const DATA& data, const Gaussians& gs, const std::vector<int>& baits,
                             int k, int limit, int& all)
{
    struct Scored {
        Row row;
        int rank;
        double score;
    };
    std::vector<Scored> rows;
    for (int i = 0; i < data.nprey; i++) {
        if (!detected(run, data, baits, i)) continue;
        Scored r{{i, 0, run.mu[i][k - 1], ""}, gs.rank[i][k - 1], 0};
        for (int b : baits)
            for (int m : data.b2ip[b]) r.row.total += data.d[m][i];
        double everywhere = 0;
        for (int m = 0; m < data.nIP; m++) everywhere += data.d[m][i];
        const double share = everywhere > 0 ? r.row.total / everywhere : 0;
        r.score = r.row.total * share * share;
        r.row.tip = fmt("Gaussian %d of the best state, mean %.3f, variance %.3f", r.rank, run.mu[i][k - 1], run.var[i][k - 1]);
        rows.push_back(r);
    }
    all = static_cast<int>(rows.size());
    if (limit > 0 && all > limit) {
        std::stable_sort(rows.begin(), rows.end(), [](const Scored& a, const Scored& b) {
            if (a.score != b.score) return a.score > b.score;
            if (a.row.total != b.row.total) return a.row.total > b.row.total;
            return a.row.prey < b.row.prey;
        });
        rows.resize(limit);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Scored& a, const Scored& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        return a.row.total != b.row.total ? a.row.total > b.row.total : a.row.prey < b.row.prey;
    });
    std::vector<Group> out;
    for (const Scored& r : rows) {
        if (out.empty() || out.back().id != std::to_string(r.rank))
            out.push_back({std::to_string(r.rank), fmt("Gaussian %d", r.rank),
                           "mean " + signedText(fmt("%.2f", gs.mean[r.rank - 1])), {}});
        out.back().rows.push_back(r.row);
    }
    return out;
}

// The bands of P(enriched) the rows of a chains folder's maps fall into.
struct Band {
    double from;                    // its lowest P(enriched)
    const char* id;                 // data-prey-group
    const char* label;              // its label, escaped
    const char* sub;                // the word below
};
const Band kBands[] = {{0.9, "enriched", "P &#8805; 0.9", "enriched"},
                       {0.5, "likely", "P 0.5&#8211;0.9", "likely"},
                       {-1, "unlikely", "P &lt; 0.5", "unlikely"}};

// The preys of consensus cluster k (1-based) as complexes.tsv ranks them,
// the first `limit` when limit > 0, in bands of P(enriched).
std::vector<Group> posteriorRows(const Posterior& post, const DATA& data, const std::vector<int>& baits, int k,
                                 int limit, int& all)
{
    const std::vector<ComplexRow>& rows = post.complexes[k - 1];
    all = static_cast<int>(rows.size());
    const size_t n = limit > 0 ? std::min<size_t>(limit, rows.size()) : rows.size();
    std::vector<Group> out;
    for (size_t j = 0; j < n; j++) {
        const ComplexRow& c = rows[j];
        const Band* band = kBands;
        while (c.p < band->from) band++;
        if (out.empty() || out.back().id != band->id) out.push_back({band->id, band->label, band->sub, {}});
        Row r{c.prey, 0, c.p, ""};
        for (int b : baits)
            for (int m : data.b2ip[b]) r.total += data.d[m][c.prey];
        r.tip = fmt("P(enriched) %.3f, the mean over the cluster&#8217;s %zu bait%s; seen by %d of them", c.p,
                    baits.size(), baits.size() == 1 ? "" : "s", c.seeing);
        out.back().rows.push_back(r);
    }
    return out;
}

// White at 0 to dark blue at 1, as the co-clustering map draws it.
std::string pColour(double p)
{
    const int dark[3] = {8, 48, 107};
    const double t = std::min(1.0, std::max(0.0, p));
    return fmt("#%02x%02x%02x", static_cast<int>(std::lround(255 - t * (255 - dark[0]))),
               static_cast<int>(std::lround(255 - t * (255 - dark[1]))), static_cast<int>(std::lround(255 - t * (255 - dark[2]))));
}

// Width of a text in the page's sans-serif face (DejaVu Sans, the first the
// page asks for), never less than it draws: each character at the width of
// the widest of its kind, in em, bold or not.
double textWidth(std::string_view s, double px, bool bold = false)
{
    double em = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) == 0x80) continue;                     // a UTF-8 continuation byte
        if (c == 'M' || c == 'W' || c == 'm' || c == 'w') em += 1.1;
        else if (c >= 'A' && c <= 'Z') em += 0.86;
        else if (c >= '0' && c <= '9') em += 0.72;
        else if (c == 'i' || c == 'j' || c == 'l' || c == 'I' || c == '.' || c == ',' || c == ':' || c == '\'' || c == '|') em += 0.42;
        else if (c >= 0x80) em += 1.0;                        // outside ASCII: as wide as an em
        else em += 0.72;
    }
    return em * px * (bold ? 1.06 : 1.0);
}

// The longest of some names as the page shows them (cut at `most` characters).
std::string cut(const std::string& s, size_t most)
{
    if (s.size() <= most) return s;
    size_t at = most - 1;
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
    return s.substr(0, at) + "...";
}

// Above this many cells in all, the heat maps of a report keep fewer preys
// unless --max-preys says otherwise: headless Chromium laid out and painted
// the report of a 20,000-prey, 400-IP table (3.7 million cells, 584 MB) in
// 83 s with 11 GB of memory, and the same maps cut to 100,000 cells (16 MB)
// in 2.6 s with 1.4 GB (bench/report_size.sh).
constexpr long kMaxHeatMapCells = 100000;
// The fewest preys a map keeps then, however many IPs the table has.
constexpr long kFewestPreysShown = 20;
// Names on the page: in labels at most this many characters, in running
// text and tooltips of cells at most this many; in full in the tooltip of
// the label and in the tables.
constexpr size_t kNameInLabel = 32;
constexpr size_t kNameInText = 80;

// Height of the colour scale above the heat maps, which stays at the top of
// the window; the column heads of a map stay just below it.
const double kLegendHeight = 56;

// Where the parts of one heat map go, in pixels.
struct MapLayout {
    static constexpr double cw = 18, ch = 14;   // cell width and row height
    double labelW = 0;           // column of the band labels
    double preyW = 0;            // column of the prey names
    std::vector<double> baitX;   // left edge of each bait's first IP, from the left of the rows
    double markX = 0;            // left edge of the annotation column, from the left of the rows
    double rowsW = 0;            // width of the rows, names to annotation column
    double headH = 0;            // height of the column heads
    double extraW = 0;           // room right of the rows for the slanted names
};

// The bait names stand at 45 degrees from a point 21 px above the rows: a
// name of width w reaches w sin 45 up and right from there, and its letters
// stand about 11 px (the size of its face) off that line.
constexpr double kHeadBase = 21, kSlant = 0.7072, kLetterRise = 11 * 0.7072 + 4;

MapLayout mapLayout(const DATA& data, const std::vector<int>& baits, const std::vector<Group>& groups, const MapKind& kind)
{
    const double baitGap = 8, markGap = 14;
    double preyW = textWidth("prey", 11), baitW = textWidth(kind.column, 11, true), labelW = textWidth("unlikely", 11);
    for (const Group& g : groups) {
        labelW = std::max({labelW, textWidth(g.label, 11, true) * 0.8, textWidth(g.sub, 10) * 0.8});
        for (const Row& r : g.rows) preyW = std::max(preyW, textWidth(cut(data.preyName[r.prey], kNameInLabel), 11));
    }
    for (int b : baits) baitW = std::max(baitW, textWidth(cut(data.baitName[b], kNameInLabel), 11, true));
    MapLayout L;
    L.labelW = std::ceil(labelW) + 16;
    L.preyW = std::ceil(preyW) + 12;
    double x = L.preyW;
    for (size_t j = 0; j < baits.size(); j++) {
        if (j) x += baitGap;
        L.baitX.push_back(x);
        x += L.cw * data.b2ip[baits[j]].size();
    }
    L.markX = x + markGap;
    L.rowsW = L.markX + L.cw + 4;
    L.headH = std::ceil(kHeadBase + baitW * kSlant + kLetterRise);
    L.extraW = std::ceil(baitW * kSlant + kLetterRise);
    return L;
}

// The column heads: bait names slanted over their IPs, IP numbers within the bait.
std::string mapHead(const DATA& data, const std::vector<int>& baits, const MapLayout& L, const MapKind& kind)
{
    const double w = L.labelW + L.rowsW + L.extraW, top = L.headH, off = L.labelW;
    std::string s = fmt("<div class=\"hm-head\" style=\"top:%.0fpx\"><svg width=\"%.0f\" height=\"%.0f\" "
                        "viewBox=\"0 0 %.0f %.0f\" aria-hidden=\"true\">\n",
                        kLegendHeight, w, top, w, top);
    for (size_t j = 0; j < baits.size(); j++) {
        const int b = baits[j];
        const double x = off + L.baitX[j], bw = L.cw * data.b2ip[b].size();
        s += fmt("<line class=\"baitbar\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>", x + 1, x + bw - 2, top - 16,
                 top - 16);
        s += fmt("<text class=\"bait\" transform=\"translate(%.1f,%.1f) rotate(-45)\">%s<title>%s</title></text>\n",
                 x + bw / 2 - 3, top - kHeadBase, shortName(data.baitName[b], kNameInLabel).c_str(),
                 htmlText(data.baitName[b]).c_str());
        for (size_t r = 0; r < data.b2ip[b].size(); r++)
            s += fmt("<text class=\"ipno\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%zu</text>", x + L.cw * r + L.cw / 2,
                     top - 4, r + 1);
        s += "\n";
    }
    s += fmt("<text class=\"bait\" transform=\"translate(%.1f,%.1f) rotate(-45)\">%s</text>\n",
             off + L.markX + L.cw / 2 - 3, top - kHeadBase, kind.column);
    return s + "</svg></div>\n";
}

// One band of rows: its label, which stays in view while its rows scroll by,
// beside the rows of its preys.
std::string mapGroup(const Run& run, const DATA& data, const std::vector<int>& baits, const Group& g,
                     const MapLayout& L, const Scale& scale, const MapKind& kind)
{
    const double ch = L.ch, cw = L.cw;
    // A band of one prey gets the height of two rows, room for its label.
    const double gh = std::max<size_t>(g.rows.size(), 2) * ch;
    std::string s = fmt("<div class=\"pgroup\" data-prey-group=\"%s\">\n"
                        "<div class=\"glabel\" style=\"top:%.0fpx;width:%.0fpx\"><b>%s</b><br><small>%s</small></div>\n",
                        g.id.c_str(), kLegendHeight + L.headH, L.labelW, g.label.c_str(), g.sub.c_str());
    s += fmt("<svg class=\"rows\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" role=\"img\" "
             "aria-label=\"%s\">\n",
             L.rowsW, gh, L.rowsW, gh, g.label.c_str());
    std::vector<std::string> baitShown;
    for (int b : baits) baitShown.push_back(shortName(data.baitName[b], kNameInText));
    double y = 0;
    for (const Row& r : g.rows) {
        const std::string& name = data.preyName[r.prey];
        const std::string shown = shortName(name, kNameInText);
        s += fmt("<g class=\"row\" data-prey=\"%s\">", shown.c_str());
        s += fmt("<text class=\"prey\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s<title>%s</title></text>", L.preyW - 6,
                 y + ch - 3.5, shortName(name, kNameInLabel).c_str(), htmlText(name).c_str());
        for (size_t j = 0; j < baits.size(); j++) {
            const int b = baits[j];
            const std::vector<int>& ips = data.b2ip[b];
            for (size_t q = 0; q < ips.size(); q++) {
                const double v = data.d[ips[q]][r.prey], raw = run.raw[ips[q]][r.prey];
                const std::string damped = v == raw ? "" : " data-raw=\"" + countText(raw) + "\"";
                const std::string why = v == raw ? "" : " (damped: " + countText(raw) + " in the table)";
                s += fmt("<rect class=\"cell\"%s x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">"
                         "<title>%s in %s, IP %zu (table column %d): %s%s</title></rect>",
                         damped.c_str(), L.baitX[j] + cw * q, y, cw - 1, ch - 1, scale.colour(v).c_str(),
                         shown.c_str(), baitShown[j].c_str(), q + 1, ips[q] + 2, countText(v).c_str(),
                         why.c_str());
            }
        }
        s += fmt("<rect class=\"cell mark\" data-mark=\"%s\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                 "fill=\"%s\"><title>%s: %s</title></rect>",
                 decimals(r.mark, 3).c_str(), L.markX, y, cw - 1, ch - 1,
                 kind.posterior ? pColour(r.mark).c_str() : scale.colour(r.mark).c_str(), shown.c_str(), r.tip.c_str());
        s += "</g>\n";
        y += ch;
    }
    return s + "</svg>\n</div>\n";
}

std::string heatMap(const Run& run, const DATA& data, const Map& m, const Scale& scale, const MapKind& kind)
{
    const MapLayout L = mapLayout(data, m.baits, m.groups, kind);
    std::string names;
    for (int b : m.baits) names += (names.empty() ? "" : ", ") + shortName(data.baitName[b], kNameInText);
    std::string s = fmt("<figure class=\"heatmap\" id=\"heatmap-%d\" data-bait-cluster=\"%d\" data-preys=\"%d\" "
                        "style=\"width:%.0fpx\">\n<figcaption>Bait cluster %d <span>%s</span><br><small>",
                        m.k, m.k, m.shown, L.labelW + L.rowsW + L.extraW, m.k, names.c_str());
    if (m.all == 0)
        s += kind.posterior ? "no prey listed in complexes.tsv" : "no prey with a count above 0";
    else if (m.shown < m.all && kind.posterior)
        s += fmt("%d of %d preys, those of highest P(enriched); %d more with a count above 0 or P(enriched) of 0.05 "
                 "or more (<code>--max-preys all</code> shows them)",
                 m.shown, m.all, m.all - m.shown);
    else if (m.shown < m.all)
        s += fmt("%d of %d preys with a count above 0, the most specific to this cluster; %d more "
                 "(<code>--max-preys all</code> shows them)",
                 m.shown, m.all, m.all - m.shown);
    else
        s += fmt("%d preys %s", m.all, kind.posterior ? "with a count above 0 or P(enriched) of 0.05 or more" : "with a count above 0");
    s += "</small></figcaption>\n";
    s += mapHead(data, m.baits, L, kind);
    s += "<div class=\"hm-body\">\n";
    for (const Group& g : m.groups) s += mapGroup(run, data, m.baits, g, L, scale, kind);
    return s + "</div>\n</figure>\n";
}

std::string legend(const Scale& scale, const MapKind& kind)
{
    const double x0 = 34, w = 420, h = 14;
    std::string s = "<div class=\"legend\" id=\"legend\">\n<svg width=\"480\" height=\"44\" viewBox=\"0 0 480 44\" "
                    "role=\"img\" aria-label=\"colour scale\">\n<defs><linearGradient id=\"scale\" x1=\"0\" x2=\"1\" "
                    "y1=\"0\" y2=\"0\">";
    for (int i = 0; i < kNStops; i++)
        s += fmt("<stop offset=\"%.3f\" stop-color=\"%s\"/>", static_cast<double>(i) / (kNStops - 1), kStops[i]);
    s += "</linearGradient></defs>\n";
    s += fmt("<rect x=\"0\" y=\"4\" width=\"18\" height=\"%.0f\" fill=\"%s\" stroke=\"#b8bfca\"/>", h, kZero);
    s += fmt("<text class=\"tick\" x=\"9\" y=\"36\" text-anchor=\"middle\">0</text>\n");
    s += fmt("<rect x=\"%.0f\" y=\"4\" width=\"%.0f\" height=\"%.0f\" fill=\"url(#scale)\" stroke=\"#b8bfca\"/>\n", x0,
             w, h);
    std::vector<double> marks;
    for (double m = 1; m <= scale.top * 1.0001; m *= 10)
        for (double f : {1.0, 2.0, 5.0})
            if (m * f <= scale.top * 1.0001) marks.push_back(m * f);
    // Too many marks crowd: keep the powers of ten then.
    if (marks.size() > 10) {
        std::vector<double> tens;
        for (double m : marks)
            if (std::fabs(std::log10(m) - std::round(std::log10(m))) < 1e-9) tens.push_back(m);
        marks = tens;
    }
    double lastX = -100;
    for (double m : marks) {
        double x = x0 + scale.pos(m) * w;
        if (x - lastX < 22) continue;
        lastX = x;
        s += fmt("<line class=\"tickmark\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.0f\" y2=\"%.0f\"/>", x, x, 4 + h, 8 + h);
        s += fmt("<text class=\"tick\" x=\"%.1f\" y=\"36\" text-anchor=\"middle\">%s</text>", x, countText(m).c_str());
    }
    double xe = x0 + w;
    if (xe - lastX >= 30)
        s += fmt("<text class=\"tick\" x=\"%.1f\" y=\"36\" text-anchor=\"middle\">%s</text>", xe,
                 countText(std::round(scale.top * 100) / 100).c_str());
    s += "\n</svg>\n";
    if (kind.posterior) {
        // P(enriched) of the column P, white to dark blue.
        s += "<svg width=\"150\" height=\"44\" viewBox=\"0 0 150 44\" role=\"img\" aria-label=\"P(enriched) scale\">"
             "<defs><linearGradient id=\"pscale\" x1=\"0\" x2=\"1\" y1=\"0\" y2=\"0\">";
        for (double p : {0.0, 0.5, 1.0}) s += fmt("<stop offset=\"%.1f\" stop-color=\"%s\"/>", p, pColour(p).c_str());
        s += "</linearGradient></defs><rect x=\"4\" y=\"4\" width=\"140\" height=\"14\" fill=\"url(#pscale)\" "
             "stroke=\"#b8bfca\"/>";
        for (double p : {0.0, 0.5, 1.0})
            s += fmt("<text class=\"tick\" x=\"%.0f\" y=\"36\" text-anchor=\"middle\">%s</text>", 4 + 140 * p,
                     p == 0.5 ? "0.5" : p == 0 ? "0" : "1");
        s += "</svg>\n<p><b>Spectral count</b>, on a log scale; grey is 0. <b>P</b>: the mean P(enriched) over the "
             "cluster&#8217;s baits.</p>\n</div>\n";
    } else {
        s += "<p><b>Spectral count</b>, on a log scale; grey is 0. The column <b>mean</b> is the mean of the "
             "prey&#8217;s Gaussian in the best state, on the same scale.</p>\n</div>\n";
    }
    return s;
}


// How the maps of one run pick their preys, as the page states it.
const char* const kSpecificRule =
    "a prey&#8217;s score is its total count in the cluster&#8217;s IPs times the square of the share of all its "
    "counts that falls in these IPs (a prey seen only here scores its total, one seen as much elsewhere a quarter of "
    "it), and the highest scores are kept";

// P(enriched) in a sentence, as the page and the README give it.
const char* const kEnrichedRule =
    "P(enriched) is the share of the sampled states of all chains in which the prey sits, in the bait&#8217;s "
    "cluster, in a Gaussian whose mean is above its own background level: the lowest of the Gaussians it takes in "
    "the bait clusters of that state, plus that Gaussian&#8217;s standard deviation. A bait&#8217;s cluster mates "
    "lend it their counts: a prey they pull down can be enriched for a bait that saw none of it";

const char* const kStyle = R"css(
:root { --ink: #1c2230; --muted: #5a6376; --line: #d8dde6; --panel: #f5f7fa; --accent: #2b5797; }
* { box-sizing: border-box; }
body { margin: 0; color: var(--ink); background: #fff;
  font: 14px/1.45 "DejaVu Sans", "Liberation Sans", Arial, Helvetica, sans-serif; }
main { max-width: 1380px; margin: 0 auto; padding: 18px 24px 40px; }
header h1 { font-size: 23px; margin: 0; }
header p { margin: 2px 0 0; color: var(--muted); font-size: 13px; }
h2 { font-size: 17px; margin: 26px 0 10px; padding-bottom: 4px; border-bottom: 1px solid var(--line); }
.top { display: flex; flex-wrap: wrap; gap: 0 26px; align-items: flex-start; }
.top h2 { margin-top: 16px; }
#summary { flex: 1 1 420px; min-width: 0; }
#trace { flex: 1 1 600px; min-width: 0; max-width: 800px; }
svg.trace { display: block; width: 100%; height: auto; }
#methods .copy { margin: 0 0 8px; overflow-wrap: break-word; }
.details th { color: var(--muted); font-weight: normal; white-space: nowrap; }
.details td, .summary td { overflow-wrap: break-word; }
.details small { color: var(--muted); }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 6px; padding: 10px 14px; }
table { border-collapse: collapse; }
th, td { text-align: left; vertical-align: top; padding: 3px 12px 3px 0; }
table.summary { width: 100%; }
.summary th { color: var(--muted); font-weight: normal; white-space: nowrap; }
.summary td b { font-size: 15px; }
.settings { margin-top: 4px; }
.settings td { padding: 1px 14px 1px 0; font-variant-numeric: tabular-nums; white-space: nowrap; }
.settings td:nth-child(odd) { color: var(--muted); }
.clusters th { border-bottom: 1px solid var(--line); color: var(--muted); font-weight: normal; }
.clusters td { border-bottom: 1px solid #eef0f4; }
.clusters td.n { text-align: right; font-variant-numeric: tabular-nums; }
.legend { position: sticky; top: 0; z-index: 3; background: #fff; display: flex; height: 56px;
  align-items: center; gap: 16px; padding: 6px 0 4px; border-bottom: 1px solid var(--line); margin-bottom: 14px; }
.legend p { margin: 0; font-size: 13px; color: var(--muted); }
.maps { display: flex; flex-wrap: wrap; gap: 34px; align-items: flex-start; }
figure.heatmap { margin: 0; }
.hm-head { position: sticky; z-index: 2; background: #fff; box-shadow: 0 1px 0 var(--line); }
.hm-head svg, svg.rows { display: block; }
.pgroup { display: flex; align-items: flex-start; padding: 2px 0 6px; }
.pgroup:nth-child(odd) { background: #f2f4f8; }
.glabel { position: sticky; z-index: 1; flex: none; padding: 0 6px 0 4px; font-size: 11px; line-height: 1.25;
  border-right: 2px solid #7d8798; background: inherit; }
.pgroup:nth-child(even) .glabel { background: #fff; }
.glabel small { color: var(--muted); font-size: 10px; }
figcaption { font-weight: bold; font-size: 15px; margin-bottom: 2px; }
figcaption span { font-weight: normal; }
figcaption small { font-weight: normal; color: var(--muted); font-size: 12px; }
.note { color: var(--muted); font-size: 13px; max-width: 980px; }
svg text { font-family: "DejaVu Sans", "Liberation Sans", Arial, Helvetica, sans-serif; fill: var(--ink); }
svg .ptitle { font-size: 13px; font-weight: bold; }
svg .tick { font-size: 11px; fill: var(--muted); }
svg .axis { font-size: 11px; fill: var(--muted); }
svg .frame { fill: #fff; stroke: #c5ccd7; }
svg .grid { stroke: #e7eaf0; }
svg .tickmark { stroke: #9aa3b2; }
svg .series { fill: none; stroke: var(--accent); stroke-width: 1.4; stroke-linejoin: round; }
svg .best { stroke: #c0392b; stroke-dasharray: 5 4; stroke-width: 1.2; }
svg .bestlabel { font-size: 11px; fill: #c0392b; }
svg .bait { font-size: 11px; font-weight: bold; }
svg .baitbar { stroke: #6b7486; stroke-width: 1.5; }
svg .ipno { font-size: 9px; fill: var(--muted); }
svg .prey { font-size: 11px; }
svg .cell.mark { stroke: #7d8798; stroke-width: 0.6; }
.caveat { padding: 8px 12px; border-radius: 6px; border: 1px solid #e8b27d; background: #fdf0e6; max-width: 980px; }
table.answer td { padding-right: 18px; }
aside.howto { flex: 0 1 380px; min-width: 260px; font-size: 13px; color: var(--muted); }
aside.howto h3 { font-size: 15px; margin: 0 0 6px; color: var(--ink); }
svg .cell[data-raw] { stroke: #1c2230; stroke-width: 1.2; }
)css";

// The answer first, for a chains folder: the consensus bait clusters, how
// sure each bait is, and each cluster's most certain preys.
std::string answerSection(const DATA& data, const ChainsFolder& c, const Posterior& post)
{
    const Verdict& v = c.verdict;
    std::string h = "<section id=\"answer\">\n<h2>Bait clusters and their preys</h2>\n";
    auto rhat = [](double r) { return std::isnan(r) ? std::string("not known") : std::isinf(r) ? std::string("infinite") : fmt("%.2f", r); };
    if (!v.agree)
        h += fmt("<p class=\"caveat\"><b>The chains did not mix</b>: they ended in different groupings of the baits "
                 "(R-hat of the log posterior %s, of the number of bait clusters %s, at most %.2f when chains agree; %d of "
                 "%d chains&#8217; best states group the baits as the pooled best does). So the confidences below say how "
                 "often the chains&#8217; sampled states put a bait with the other baits of its cluster: they are "
                 "agreement between chains, not posterior probabilities, and P(enriched) is no surer. Run more and longer "
                 "chains, and trust the grouping once they agree.</p>\n",
                 rhat(v.rhatLogPost).c_str(), rhat(v.rhatClusters).c_str(), v.threshold, v.agreeing, v.chains);
    else
        h += fmt("<p>The %d chains agree (R-hat at most %.2f, every chain&#8217;s best state groups the baits alike): the "
                 "confidence of a bait is the posterior probability that it shares a cluster with the others of its "
                 "cluster.</p>\n",
                 v.chains, v.threshold);
    h += "<p class=\"note\">The consensus grouping of the baits over all sampled states (least expected variation of "
         "information); a bait&#8217;s confidence is its mean co-clustering with the other baits of its cluster (alone, 1 "
         "minus its largest co-clustering). The preys are those of highest P(enriched), the mean over the cluster&#8217;s "
         "baits (<code>complexes.tsv</code>; each bait and prey in <code>pairs.tsv</code>).</p>\n";
    h += "<table class=\"clusters answer\">\n<tr><th>cluster</th><th>baits (confidence)</th><th>most certain preys "
         "(P(enriched))</th></tr>\n";
    const int kShown = 10;
    for (int k = 1; k <= c.clusters; k++) {
        std::string baits;
        for (int b = 0; b < data.nbait; b++)
            if (c.cluster[b] == k)
                baits += (baits.empty() ? "" : ", ") + shortName(data.baitName[b], kNameInText) +
                         fmt(" <small>(%.2f)</small>", c.confidence[b]);
        std::string preys;
        int certain = 0, listed = 0;
        for (const ComplexRow& r : post.complexes[k - 1]) {
            if (r.p < 0.5) break;
            certain += r.p >= 0.9;
            if (listed++ < kShown)
                preys += (preys.empty() ? "" : ", ") + shortName(data.preyName[r.prey], kNameInText) +
                         fmt(" <small>%.2f</small>", r.p);
        }
        if (preys.empty()) preys = "<small>none of P(enriched) 0.5 or more</small>";
        else if (listed > kShown) preys += fmt(" <small>and %d more of 0.5 or more</small>", listed - kShown);
        h += fmt("<tr><td class=\"n\"><a href=\"#heatmap-%d\">%d</a></td><td>%s</td><td>%s<br><small>%d of P(enriched) "
                 "0.9 or more</small></td></tr>\n",
                 k, k, baits.c_str(), preys.c_str(), certain);
    }
    return h + "</table>\n</section>\n";
}

// The answer first, for the folder of one run: the bait clusters of its best state.
std::string clustersSection(const Run& run, const DATA& data, const std::vector<Map>& maps, const Gaussians& gs)
{
    std::string h = "<section id=\"answer\">\n<h2>Bait clusters of the best state</h2>\n"
                    "<p class=\"note\">One run speaks of one chain: how sure a bait is of its cluster, and how likely a "
                    "prey is enriched for a bait (P(enriched)), come from several chains (<code>layergroup-chains</code>) "
                    "and their report.</p>\n<table class=\"clusters\">\n"
                    "<tr><th>bait cluster</th><th>baits (IPs)</th><th>preys with a count above 0</th><th>Gaussians</th></tr>\n";
    for (const Map& m : maps) {
        std::string names;
        for (int b : m.baits)
            names += fmt("%s%s (%d)", names.empty() ? "" : ", ", shortName(data.baitName[b], kNameInText).c_str(), data.n_b2ip[b]);
        std::vector<int> ranks;
        for (int i = 0; i < data.nprey; i++)
            if (detected(run, data, m.baits, i)) ranks.push_back(gs.rank[i][m.k - 1]);
        std::sort(ranks.begin(), ranks.end());
        const int distinct = static_cast<int>(std::unique(ranks.begin(), ranks.end()) - ranks.begin());
        h += fmt("<tr><td class=\"n\"><a href=\"#heatmap-%d\">%d</a></td><td>%s</td><td class=\"n\">%d</td>"
                 "<td class=\"n\">%d</td></tr>\n",
                 m.k, m.k, names.c_str(), m.all, distinct);
    }
    return h + "</table>\n</section>\n";
}

// The summary: input size, sweeps, the best state and how often the archive
// agrees with it, the settings.
std::string summarySection(const DATA& data, const Run& run, const MODEL* settings, size_t nClusters,
                           const ChainsFolder* chains)
{
    const StateLine& best = run.states[0];
    int used = 0;
    for (int i = 0; i < data.nprey; i++) used += data.use[i];
    int same = 0, filled = 0;
    agreement(run, same, filled);
    std::map<int, int> spread;
    for (const Sweep& s : run.trace) spread[s.nclust]++;

    std::string h = "<section id=\"summary\">\n<h2>Summary</h2>\n<div class=\"panel\">\n"
         "<table class=\"summary\">\n";
    h += fmt("<tr><th>Input</th><td>%d preys (%d with a count above 0), %d IPs, %d baits</td></tr>\n", data.nprey, used,
             data.nIP, data.nbait);
    h += fmt("<tr><th>Sampling</th><td>%zu sweeps recorded%s%s</td></tr>\n", run.trace.size(),
             settings ? fmt(", after %d burn-in sweeps", settings->nburn).c_str() : "",
             chains ? " (the chain of the best state)" : "");
    h += fmt("<tr><th>Best log posterior</th><td><b>%s</b></td></tr>\n", signedText(fmt("%.2f", best.logPost)).c_str());
    if (chains)
        h += fmt("<tr><th>Bait clusters</th><td><b>%d</b> in the consensus, %zu in the best state</td></tr>\n",
                 chains->clusters, nClusters);
    else
        h += fmt("<tr><th>Bait clusters</th><td><b>%zu</b> in the best state</td></tr>\n", nClusters);
    std::string over;
    {
        std::vector<std::pair<int, int>> v(spread.begin(), spread.end());
        std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.second > b.second; });
        for (size_t i = 0; i < v.size() && i < 4; i++)
            over += fmt("%s%d in %.0f%%", i ? ", " : "", v[i].first, 100.0 * v[i].second / run.trace.size());
        if (v.size() > 4) over += ", &#8230;";
    }
    h += "<tr><th>Over the sweeps</th><td>" + over + " of the sweeps</td></tr>\n";
    h += fmt("<tr><th>Agreement</th><td><b>%d of %d</b> archived states group the baits as the best state does%s</td></tr>\n",
             same, filled,
             chains ? " (the best states of all chains; how far the chains agree is under Chains)"
                    : "; they are states of one chain, which often stays in one grouping: only several chains "
                      "(layergroup-chains) can show agreement");
    if (settings) {
        const MODEL& m = *settings;
        h += "<tr><th>Settings</th><td><table class=\"settings\">";
        h += fmt("<tr><td>np</td><td>%d</td><td>nb</td><td>%d</td><td>nburn</td><td>%d</td><td>niter</td><td>%d</td></tr>",
                 m.np, m.nb, m.nburn, m.niter);
        h += fmt("<tr><td>lambda</td><td>%g</td><td>nu</td><td>%g</td><td>a</td><td>%g</td><td>b</td><td>%g</td></tr>",
                 m.lambda, m.nu, m.a, m.b);
        h += fmt("<tr><td>alpha</td><td>%g</td><td>rho</td><td>%g</td><td>gamma</td><td>%g</td><td>minvar</td><td>%g</td></tr>",
                 m.dp.alpha, m.hdp.rho, m.hdp.gamma, m.minvar);
        h += "</table></td></tr>\n";
    } else {
        h += "<tr><th>Settings</th><td>no parameter file given (<code>--params</code>)</td></tr>\n";
    }
    h += "</table>\n</div>\n</section>\n";
    return h;
}

// "How to read this", beside the first heat map.
std::string howToRead(const MapKind& kind, int limit, bool capped, long cells)
{
    std::string h = "<aside class=\"howto\" id=\"notes\">\n<h3>How to read this</h3>\n<p>";
    if (kind.posterior)
        h += "Each heat map is one consensus bait cluster: a column per IP, grouped by bait, and a row per prey, those "
             "of highest P(enriched) first (the column <b>P</b>, the mean over the cluster&#8217;s baits), in bands of "
             "P(enriched). " + std::string(kEnrichedRule) + ". ";
    else
        h += "Each heat map is one bait cluster of the best state: a column per IP, grouped by bait, and a row per prey "
             "with a count above 0 in those IPs, grouped by the Gaussian it was sampled in (the same Gaussian in every "
             "bait cluster), the higher mean first, then by its total count. ";
    if (limit > 0)
        h += fmt("A map shows %d preys%s%s; its caption counts the others, and <code>--max-preys N</code> (or "
                 "<code>all</code>) shows more. ",
                 limit, kind.posterior ? "" : ", those most specific to the cluster",
                 capped ? fmt(" (this screen&#8217;s maps would hold %ld cells, more than a browser opens with ease)", cells).c_str() : "");
    if (!kind.posterior && limit > 0) h += std::string("The most specific: ") + kSpecificRule + ". ";
    h += "Counts are those the sampler used: a prey&#8217;s count in an IP of the bait of the same name is lowered to "
         "the prey&#8217;s second largest count when it is its largest; a damped count has a dark outline. Hover over a "
         "cell for its value. Every bait and prey is in <code>";
    h += kind.posterior ? "pairs.tsv</code> and every cluster and prey in <code>complexes.tsv</code>; the network of "
                          "the pairs of P(enriched) 0.9 or more (<code>--min-p</code>) is in <code>network_edges.tsv</code> "
                          "and <code>network_nodes.tsv</code>."
                        : "best_clustering.tsv</code>, and as a network in <code>network_edges.tsv</code> and "
                          "<code>network_nodes.tsv</code>.";
    return h + "</p>\n</aside>\n";
}

}  // namespace

std::string reportHtml(const Options& opt, const DATA& data, const Run& run, const MODEL* settings,
                       const Methods& methods, const ChainsFolder* chains, const Posterior* post)
{
    const StateLine& best = run.states[0];
    MapKind kind;
    kind.posterior = chains && post;
    kind.column = kind.posterior ? "P" : "mean";
    const Gaussians gs = bestGaussians(data, run);

    // The maps' bait clusters, in order, with their baits: the consensus, or the best state.
    std::map<int, std::vector<int>> members;
    for (int b = 0; b < data.nbait; b++) members[kind.posterior ? chains->cluster[b] : best.z[b]].push_back(b);
    std::map<int, std::vector<int>> stateMembers;
    for (int b = 0; b < data.nbait; b++) stateMembers[best.z[b]].push_back(b);

    // A map shows kDefaultPreysShown preys unless --max-preys says otherwise,
    // fewer when the maps would hold more than kMaxHeatMapCells cells.
    long ips = data.nIP;
    const long fitting = std::max(kFewestPreysShown, kMaxHeatMapCells / std::max(1L, ips));
    const bool capped = opt.maxPreys == 0 && fitting < kDefaultPreysShown;
    const int limit = opt.maxPreys < 0   ? 0
                      : opt.maxPreys > 0 ? opt.maxPreys
                                         : static_cast<int>(std::min<long>(kDefaultPreysShown, fitting));

    // Rows of every heat map first: the colour scale spans what is shown.
    std::vector<Map> maps;
    Scale scale;
    scale.top = 1;
    long cells = 0;
    for (auto& e : members) {
        Map m;
        m.k = e.first;
        m.baits = e.second;
        m.groups = kind.posterior ? posteriorRows(*post, data, m.baits, m.k, limit, m.all)
                                  : stateRows(run, data, gs, m.baits, m.k, limit, m.all);
        long mapIps = 0;
        for (int b : m.baits) mapIps += data.n_b2ip[b];
        cells += m.all * mapIps;
        for (const Group& g : m.groups) {
            m.shown += static_cast<int>(g.rows.size());
            for (const Row& r : g.rows) {
                if (!kind.posterior) scale.top = std::max(scale.top, r.mark);
                for (int b : m.baits)
                    for (int ip : data.b2ip[b]) scale.top = std::max(scale.top, data.d[ip][r.prey]);
            }
        }
        maps.push_back(std::move(m));
    }

    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>layergroup report</title>\n<style>";
    h += kStyle;
    h += "</style>\n</head>\n<body>\n<main>\n<header>\n<h1>layergroup report</h1>\n";
    h += fmt("<p>Run folder <code>%s</code> &#183; count table <code>%s</code>%s</p>\n</header>\n",
             htmlText(opt.runDir).c_str(), htmlText(opt.counts).c_str(),
             methods.params.empty() ? "" : (" &#183; parameters <code>" + htmlText(methods.params) + "</code>").c_str());

    // The answer, then the maps that show it, then how the run went, then how it was made.
    h += kind.posterior ? answerSection(data, *chains, *post) : clustersSection(run, data, maps, gs);

    h += "<section id=\"heatmaps\">\n<h2>Counts by bait cluster</h2>\n";
    h += legend(scale, kind);
    h += "<div class=\"maps\">\n";
    for (size_t j = 0; j < maps.size(); j++) {
        h += heatMap(run, data, maps[j], scale, kind);
        if (j == 0) h += howToRead(kind, limit, capped, cells);
    }
    h += "</div>\n</section>\n";

    h += "<div class=\"top\">\n" + summarySection(data, run, settings, stateMembers.size(), chains);
    h += "<section id=\"trace\">\n<h2>Convergence</h2>\n";
    h += tracePlot("trace-logpost", chains ? "Log posterior of the best state's chain" : "Log posterior", run.trace, false,
                   best.logPost, data.nbait);
    h += tracePlot("trace-nclusters", "Number of bait clusters", run.trace, true, NAN, data.nbait);
    h += "</section>\n</div>\n";
    if (chains) h += chainsSection(*chains, data);

    h += methodsHtml(methods);
    h += "</main>\n</body>\n</html>\n";
    return h;
}
