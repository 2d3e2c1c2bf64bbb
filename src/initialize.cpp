// The count table reader, the damping of self counts, the count quantiles and
// the starting state of the sampler.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gsl/gsl_math.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_sort.h>

#include "layergroup.h"
#include "sampling.h"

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

std::string readPath(const std::string& path, const std::string& opening, const std::string& after)
{
    // Opened without waiting (a named pipe would block until a writer
    // comes), then kept only when it is a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(opening + path + ": " + std::strerror(errno) + after);
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        const int err = known ? 0 : errno;
        const bool folder = known && S_ISDIR(st.st_mode);
        ::close(fd);
        fail(opening + path + ": " +
             (err ? std::strerror(err) : folder ? "it is a folder, not a file" : "not a regular file (a pipe or a device)") +
             after);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> fp(fdopen(fd, "r"), std::fclose);
    if (!fp) {
        ::close(fd);
        fail(opening + path + ": " + std::strerror(errno) + after);
    }
    return readFile(fp.get(), path);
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

const char* const kHeaderShape = "a first field, then one bait name per IP column, separated by tabs";

// The first white-space separated word of a line.
std::string_view firstWord(std::string_view line)
{
    size_t s = line.find_first_not_of(" \t\r\f\v");
    if (s == std::string_view::npos) return {};
    size_t e = line.find_first_of(" \t\r\f\v", s);
    return line.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s);
}

// Reads the header line into nIP, nbait and baitName; fails on a header that
// names no IP, names one with an empty name, or looks like another format.
void readHeader(LineReader& lines, const std::string& path, DATA& data)
{
    std::string_view line;
    int lineNo = 0;
    if (!lines.next(line, lineNo) || isBlank(line))
        failAt(path, 1, std::string("expected a header line: ") + kHeaderShape);
    std::vector<std::string_view> fields;
    splitTabs(line, fields);
    const bool keyFirst = isParameterKey(firstWord(line));
    if (fields.size() < 2) {
        for (const char* sep : {",", ";"})
            if (line.find(sep) != std::string_view::npos)
                failAt(path, 1, std::string("the header has no tab but has '") + sep +
                                    "': the file looks comma-separated; the table must be tab-separated (save it "
                                    "as tab-separated text)");
        failAt(path, 1, std::string("the header has no IP column: expected ") + kHeaderShape +
                            (keyFirst ? std::string("; the file looks like a parameter file: ") + kSwapHint : ""));
    }
    // A parameter file with tabs reads as a table of one IP column.
    if (fields.size() == 2 && keyFirst)
        failAt(path, 1, "the header starts with '" + std::string(firstWord(line)) +
                            "', a key of the parameter file: " + kSwapHint);
    const int nIP = static_cast<int>(fields.size()) - 1;
    for (int j = 1; j <= nIP; j++) {
        if (!fields[j].empty()) continue;
        if (j == nIP) failAt(path, 1, "the header ends with a tab: expected a bait name after every tab");
        failAt(path, 1, "empty bait name in field " + std::to_string(j + 1) + " of the header");
    }
    data.nIP = nIP;
    data.nbait = nIP;
    data.baitName.assign(fields.begin() + 1, fields.end());
}

// Counts that read as something else than what they hold: those that are
// not numbers and those below 0, each kind with the first one met.
struct OddCounts {
    long notNumber = 0;        // fields that are not a number in full
    long quoted = 0;           // of those, fields that start with a quote
    long decimalComma = 0;     // of those, fields such as 2,5
    long negative = 0;         // counts below 0
    std::string firstNotNumber, firstNegative;  // "line: field, text" of the first of each

    // Notes the field of the given line and column (from 0, the prey name's
    // field) that converted to x, up to `end`.
    void note(const std::string& cell, const char* end, double x, int line, int field, const DATA& data);
    // One warning line per kind met.
    void report(const std::string& path, Log& log) const;
};

bool looksLikeDecimalComma(const std::string& s)
{
    size_t c = s.find(',');
    if (c == std::string::npos || c == 0 || c + 1 == s.size()) return false;
    for (size_t i = 0; i < s.size(); i++)
        if (i != c && !(std::isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-'))) return false;
    return true;
}

void OddCounts::note(const std::string& cell, const char* end, double x, int line, int field, const DATA& data)
{
    const bool none = end == cell.c_str();
    while (*end == ' ' || *end == '\r' || *end == '\f' || *end == '\v') end++;
    const bool number = !none && *end == '\0';
    if (number && !(x < 0)) return;
    auto where = [&] {
        return std::to_string(line) + ": count '" + cell + "' in field " + std::to_string(field + 1) +
               " (an IP of bait " + data.baitName[field - 1] + ")";
    };
    if (!number) {
        if (notNumber++ == 0) firstNotNumber = where();
        if (!cell.empty() && (cell[0] == '"' || cell[0] == '\'')) quoted++;
        if (looksLikeDecimalComma(cell)) decimalComma++;
    }
    if (x < 0 && negative++ == 0) firstNegative = where();
}

void OddCounts::report(const std::string& path, Log& log) const
{
    if (notNumber > 0) {
        std::string what = path + ":" + firstNotNumber + " is not a number; " + std::to_string(notNumber) +
                           " count(s) are not, each read as the number it starts with, or 0";
        if (quoted > 0) what += "; " + std::to_string(quoted) + " look quoted: save the table without quotes";
        if (decimalComma > 0)
            what += "; " + std::to_string(decimalComma) + " use a decimal comma: write 2.5, not 2,5";
        warn(log, what);
    }
    if (negative > 0)
        warn(log, path + ":" + firstNegative + " is below 0; " + std::to_string(negative) +
                      " count(s) are: spectral counts are 0 or more");
}

}  // namespace

void readData(const std::string& text, const std::string& path, DATA& data, Log& log)
{
    LineReader lines(text);
    readHeader(lines, path, data);
    const int nIP = data.nIP;

    // Prey rows: every non-blank line after the header. They are counted
    // first, so that the counts go straight into their matrix: on a screen
    // of thousands of baits a second copy of them would be gigabytes.
    int rowCount = 0;
    {
        LineReader count = lines;
        std::string_view line;
        int no = 1;
        while (count.next(line, no))
            if (!isBlank(line)) rowCount++;
    }
    data.d.resize(nIP, rowCount);
    data.preyName.clear();
    data.preyName.reserve(rowCount);
    std::vector<std::string_view> fields;
    std::string_view line;
    int lineNo = 1;
    std::string cell;
    OddCounts odd;
    while (lines.next(line, lineNo)) {
        if (isBlank(line)) continue;
        splitTabs(line, fields);
        if (static_cast<int>(fields.size()) != nIP + 1) {
            const bool trailingTab = static_cast<int>(fields.size()) == nIP + 2 && fields.back().empty();
            failAt(path, lineNo,
                   "expected " + std::to_string(nIP + 1) + " tab-separated fields (a prey name and " +
                       std::to_string(nIP) + " counts, as the header announces), found " +
                       std::to_string(fields.size()) + (trailingTab ? ": the line ends with a tab; remove it" : ""));
        }
        if (fields[0].empty()) failAt(path, lineNo, "empty prey name in the first field");
        data.preyName.emplace_back(fields[0]);
        for (int j = 0; j < nIP; j++) {
            cell.assign(fields[j + 1]);
            // Converted as atof does: the leading number, 0 when none leads.
            char* end = nullptr;
            double x = std::strtod(cell.c_str(), &end);
            if (!std::isfinite(x))
                failAt(path, lineNo,
                       "count '" + cell + "' in field " + std::to_string(j + 2) + " (an IP of bait " +
                           data.baitName[j] + ") is not a finite number");
            odd.note(cell, end, x, lineNo, j + 1, data);
            data.d[j][data.preyName.size() - 1] = x;
        }
    }
    if (data.preyName.empty()) failAt(path, lineNo + 1, "no prey rows after the header");
    odd.report(path, log);
    const FormulaNames formulas = formulaNames(text, path, "=+-@");
    if (formulas.count > 0)
        warn(log, formulas.first + " starts with '" + formulas.start + "', which a spreadsheet runs as a formula; " +
                      std::to_string(formulas.count) +
                      " name(s) start with =, +, - or @: rename them before the result files go into a spreadsheet");
    const int nprey = static_cast<int>(data.preyName.size());
    data.nprey = nprey;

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

FormulaNames formulaNames(std::string_view text, const std::string& path, std::string_view starts)
{
    FormulaNames out;
    auto shown = [](std::string_view name) {
        const size_t most = 60;
        return "'" + std::string(name.substr(0, most)) + (name.size() > most ? "...'" : "'");
    };
    auto starting = [&](std::string_view name) {
        return !name.empty() && starts.find(name[0]) != std::string_view::npos && out.count++ == 0;
    };
    LineReader lines(text);
    std::string_view line;
    int no = 0;
    if (!lines.next(line, no)) return out;
    std::vector<std::string_view> fields;
    splitTabs(line, fields);
    for (size_t j = 1; j < fields.size(); j++)
        if (starting(fields[j])) {
            out.start = fields[j][0];
            out.first = path + ":1: bait name " + shown(fields[j]) + " in field " + std::to_string(j + 1);
        }
    while (lines.next(line, no)) {
        if (isBlank(line)) continue;
        const std::string_view name = line.substr(0, line.find('\t'));
        if (starting(name)) {
            out.start = name[0];
            out.first = path + ":" + std::to_string(no) + ": prey name " + shown(name);
        }
    }
    return out;
}

void refuseFormulaNames(std::string_view text, const std::string& path)
{
    const FormulaNames f = formulaNames(text, path, "=+@");
    if (f.count == 0) return;
    fail(f.first + " starts with '" + f.start +
         "': a spreadsheet opening a table with this name would run it as a formula; rename it (no gene or protein "
         "name starts with =, + or @)" +
         (f.count > 1 ? ", and the other " + std::to_string(f.count - 1) + " name(s) starting so" : std::string()));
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
