// The methods note at the top of report.html: what a methods section needs to
// repeat the run (program, inputs with their checksums, every setting, the
// generator and its seed per chain, sweeps, date and run time), as a paragraph
// to copy and as the details behind it, each saying where it was not known.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "checksum.h"
#include "report.h"
#include "version.h"

namespace {

std::string num(int x) { return std::to_string(x); }

// "a, b and c"
std::string listed(const std::vector<std::string>& v)
{
    std::string s;
    // The joiner depends on the place of the item: nothing before the first, " and " before the
    // last, a comma otherwise. The test for the first comes first, so a single item stays bare;
    // two give "a and b", and an empty list gives empty text.
    for (size_t i = 0; i < v.size(); i++) s += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + v[i];
    return s;
}

// Takes seconds since 1970 and drops the fraction. Callers test for the -1 that marks an unknown
// time first, since here it would print as a moment in 1969.
std::string utcTime(double t)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d at %H:%M UTC", &tm);
    return buf;
}

// Picks the units by size and cuts off the rest without rounding: 125.9 gives "2 min 5 s", and
// 3725 gives "1 h 2 min", as 3725 % 3600 is 125 and 125 / 60 is 2.
std::string duration(double sec)
{
    char buf[64];
    // Two significant digits. Spans under 0.01, negative ones included, are raised to 0.01, so the
    // note never shows zero or a minus sign.
    if (sec < 60) std::snprintf(buf, sizeof buf, "%.2g s", std::max(sec, 0.01));
    else if (sec < 3600) std::snprintf(buf, sizeof buf, "%d min %d s", static_cast<int>(sec) / 60, static_cast<int>(sec) % 60);
    else std::snprintf(buf, sizeof buf, "%d h %d min", static_cast<int>(sec) / 3600, static_cast<int>(sec) % 3600 / 60);
    return buf;
}

// Used by both the paragraph and the table, so the two can't list different settings. The
// fractional settings go through countText, which prints 0.1 and not 0.100000.
std::string settingsText(const MODEL& m)
{
    return "np " + num(m.np) + ", nb " + num(m.nb) + ", lambda " + countText(m.lambda) + ", nu " + countText(m.nu) +
           ", a " + countText(m.a) + ", b " + countText(m.b) + ", alpha " + countText(m.dp.alpha) + ", rho " +
           countText(m.hdp.rho) + ", gamma " + countText(m.hdp.gamma) + ", minvar " + countText(m.minvar) +
           ", nburn " + num(m.nburn) + ", niter " + num(m.niter);
}

// The burn-in length is known only from the parameter file. Without it, the number of sampling
// sweeps is the length of the trace.
std::string sweepsText(const Methods& m)
{
    if (m.settings) return num(m.settings->nburn) + " burn-in and " + num(m.settings->niter) + " sampling sweeps";
    return num(m.sampled) + " sampling sweeps after a burn-in of unknown length";
}

// The generators of the chains in one sentence part: "GSL's mt19937
// generator with seed 7", or per chain when their types differ.
std::string generatorText(const Methods& m)
{
    // A chain counts as known only when it has both type and seed; otherwise its label goes to the
    // unknown list. The chains must not be empty, because front() is read below.
    std::vector<std::string> seeds, unknown;
    bool oneType = true;
    for (const Methods::Chain& c : m.chains) {
        if (c.rngType.empty() || c.rngSeed.empty()) unknown.push_back(c.label);
        else seeds.push_back(c.rngSeed);
        // Compared for unknown chains too: an empty type beside a recorded one makes the types
        // differ, which leads to the wording per chain.
        if (c.rngType != m.chains.front().rngType) oneType = false;
    }
    // With nothing known the labels aren't needed, which also keeps the empty label of a plain run
    // out of the text.
    if (!unknown.empty() && seeds.empty())
        return m.chains.size() == 1 ? "a generator type and seed that were not recorded"
                                    : "generator types and seeds that were not recorded";
    std::string s;
    if (oneType) {
        // The first chain's type can stand for all: at least one seed is known here, so its chain
        // has a type, and all types are equal. Seeds 7 and 8 give "with seeds 7 and 8".
        s = "GSL's " + m.chains.front().rngType + " generator with seed" + (seeds.size() > 1 ? "s " : " ") + listed(seeds);
    } else {
        std::vector<std::string> each;
        for (const Methods::Chain& c : m.chains)
            if (!c.rngType.empty() && !c.rngSeed.empty()) each.push_back(c.label + " GSL's " + c.rngType + " with seed " + c.rngSeed);
        s = listed(each);
    }
    if (!unknown.empty()) s += " (not recorded for " + listed(unknown) + ")";
    return s;
}

}  // namespace

// Fills the note with a single chain whose label stays empty. For a folder of several chains,
// runReport passes the result on to chainsMethods.
Methods plainRunMethods(const Options& opt, const std::string& tableText, const std::string& paramsText,
                        const DATA& data, const Run& run, const MODEL* settings, const RunLog* log)
{
    Methods m;
    m.version = LAYERGROUP_VERSION;
    m.table = opt.counts;
    m.tableSha256 = sha256Hex(tableText);
    m.nprey = data.nprey;
    m.nIP = data.nIP;
    m.nbait = data.nbait;
    m.params = opt.params;
    // Hashed only when a parameter file was read; otherwise paramsText is empty and its checksum
    // would describe no file.
    if (settings) m.paramsSha256 = sha256Hex(paramsText);
    // Borrowed, not copied: the caller's MODEL must outlive the note.
    m.settings = settings;
    m.nb = run.nb;
    m.sampled = static_cast<int>(run.trace.size());
    Methods::Chain c;
    if (log) {
        c.rngType = log->rngType;
        c.rngSeed = log->rngSeed;
        c.source = "from the log " + opt.log;
        // Type and seed can be defaulted independently, so the source says which of the two the
        // log did not name.
        if (!log->typeSet && !log->seedSet)
            c.source += "; GSL's default type and seed, as the log names no GSL_RNG_TYPE or GSL_RNG_SEED";
        else if (!log->typeSet)
            c.source += "; GSL's default type, as the log names no GSL_RNG_TYPE";
        else if (!log->seedSet)
            c.source += "; GSL's default seed, as the log names no GSL_RNG_SEED";
    } else {
        // Type and seed stay empty here, and the text functions read that as not known.
        c.source = "not known: layergroup writes them only to the standard error stream; save it (2>run.log) and "
                   "give it with --log";
    }
    m.chains.push_back(c);
    m.started = run.started;
    m.finished = run.finished;
    // The states are ordered best first, so the first is the reported one; there must be at least
    // one.
    m.bestLogPost = run.states[0].logPost;
    return m;
}

// Builds plain text without any escaping; methodsHtml escapes the finished paragraph as a whole.
std::string methodsParagraph(const Methods& m)
{
    std::string s = "Baits and preys were clustered with layergroup " + m.version + " from the spectral counts of " +
                    num(m.nprey) + " preys in " + num(m.nIP) + " IPs of " + num(m.nbait) + " baits (file " + m.table +
                    ", SHA-256 " + m.tableSha256 + "). ";
    if (m.settings)
        s += "Settings: " + settingsText(*m.settings) + " (file " + m.params + ", SHA-256 " + m.paramsSha256 + "). ";
    else
        s += "The settings were not recorded beside the run (nb " + num(m.nb) + "). ";
    const std::string chains = m.chains.size() == 1 ? "One chain" : num(static_cast<int>(m.chains.size())) + " chains";
    s += chains + " of " + sweepsText(m) + " drew its random numbers from " + generatorText(m) + ". ";
    // Searches from the end because the file names earlier in the text could also contain " its ".
    // The 5 is the length of that word with both its spaces.
    if (m.chains.size() > 1) s.replace(s.rfind(" its "), 5, " their ");
    // Times below 0 mean unknown. Without an end the whole sentence is dropped; without a start
    // only the run time is.
    if (m.finished >= 0) {
        s += "The run ended on " + utcTime(m.finished);
        s += m.started >= 0 ? " after " + duration(m.finished - m.started) + ". " : ". ";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", m.bestLogPost);
    s += "Reported is the best state sampled (log posterior " + std::string(buf) + ").";
    return s;
}

std::string methodsHtml(const Methods& m)
{
    // Inserts both texts as they are, so that cells can hold tags. Whoever calls it must pass
    // names and other free text through htmlText first.
    auto row = [](const std::string& head, const std::string& body) {
        return "<tr><th>" + head + "</th><td>" + body + "</td></tr>\n";
    };
    std::string h = "<section id=\"methods\">\n<h2>Methods note</h2>\n<div class=\"panel\">\n"
                    "<p class=\"copy\" id=\"methods-text\">" + htmlText(methodsParagraph(m)) + "</p>\n"
                    "<table class=\"details\">\n";
    h += row("Program", "layergroup " + htmlText(m.version) +
                            " <small>(the version of this report&#8217;s program; the run files record none)</small>");
    h += row("Count table", "<code>" + htmlText(m.table) + "</code>, SHA-256 <code>" + m.tableSha256 + "</code>");
    // The same pointer decides here and in the paragraph, so both treat the settings as known or
    // both as unknown.
    if (m.settings) {
        h += row("Parameter file", "<code>" + htmlText(m.params) + "</code>, SHA-256 <code>" + m.paramsSha256 + "</code>");
        h += row("Settings", htmlText(settingsText(*m.settings)));
    } else {
        h += row("Settings", "not known: give the run&#8217;s parameter file with <code>--params</code>");
    }
    h += row("Sweeps", htmlText(sweepsText(m)) + " per chain; " + num(static_cast<int>(m.chains.size())) +
                           (m.chains.size() == 1 ? " chain" : " chains"));
    // One row per chain. An empty label, as in a plain run, leaves the heading at "Generator"
    // alone.
    for (const Methods::Chain& c : m.chains) {
        std::string what = c.rngType.empty() ? "not known" : "type <b>" + htmlText(c.rngType) + "</b>, seed <b>" + htmlText(c.rngSeed) + "</b>";
        h += row("Generator" + (c.label.empty() ? "" : " of " + htmlText(c.label)), what + " <small>(" + htmlText(c.source) + ")</small>");
    }
    h += row("Ended", m.finished >= 0 ? htmlText(utcTime(m.finished)) + " <small>(the time of the file Clusters)</small>"
                                      : "not known");
    h += row("Run time", m.started >= 0 ? "about " + duration(m.finished - m.started) +
                                              " <small>(from bait_lists, written at the start, to Clusters, at the end; "
                                              "not meaningful for a copied run folder)</small>"
                                        : "not known");
    h += "</table>\n</div>\n</section>\n";
    return h;
}
