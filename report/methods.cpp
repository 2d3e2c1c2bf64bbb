// The methods note at the end of report.html: what a methods section needs to
// repeat the run (program, inputs with their checksums, every setting, the
// generators and seeds of the chains, sweeps, the command lines, date and run
// time), as a paragraph to copy and as the details behind it, each saying
// where it comes from or that it was not known.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "checksum.h"
#include "report.h"
#include "version.h"

namespace {

std::string num(int x) { return std::to_string(x); }

// "a, b and c"
std::string listed(const std::vector<std::string>& v)
{
    // The separator goes before each item: nothing before the first, " and " before the last, a
    // comma between. One item stands alone, and an empty list gives an empty string.
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i == 0 ? "" : i + 1 == v.size() ? " and " : ", ") + v[i];
    return s;
}

// Cuts the fraction of a second off and formats in UTC, so the text does not depend on the time
// zone of the machine that makes the report.
std::string utcTime(double t)
{
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d at %H:%M UTC", &tm);
    return buf;
}

// Below a minute two significant digits are kept, and a zero or negative span shows as 0.01 s.
// Above that the remainder is cut, not rounded: 75 gives "1 min 15 s", and 3725 gives "1 h 2 min",
// its last 5 seconds dropped.
std::string duration(double sec)
{
    char buf[64];
    if (sec < 60) std::snprintf(buf, sizeof buf, "%.2g s", std::max(sec, 0.01));
    else if (sec < 3600) std::snprintf(buf, sizeof buf, "%d min %d s", static_cast<int>(sec) / 60, static_cast<int>(sec) % 60);
    else std::snprintf(buf, sizeof buf, "%d h %d min", static_cast<int>(sec) / 3600, static_cast<int>(sec) % 3600 / 60);
    return buf;
}

// Shared by the paragraph and the Settings row of the table, so the two cannot differ.
std::string settingsText(const MODEL& m)
{
    return "np " + num(m.np) + ", nb " + num(m.nb) + ", lambda " + countText(m.lambda) + ", nu " + countText(m.nu) +
           ", a " + countText(m.a) + ", b " + countText(m.b) + ", alpha " + countText(m.dp.alpha) + ", rho " +
           countText(m.hdp.rho) + ", gamma " + countText(m.hdp.gamma) + ", minvar " + countText(m.minvar) +
           ", nburn " + num(m.nburn) + ", niter " + num(m.niter);
}

// Without a parameter file the burn-in length is unknown. m.sampled, which plainRunMethods sets to
// the number of trace entries, then stands in for niter.
std::string sweepsText(const Methods& m)
{
    if (m.settings) return num(m.settings->nburn) + " burn-in and " + num(m.settings->niter) + " sampling sweeps";
    return num(m.sampled) + " sampling sweeps after a burn-in of unknown length";
}

// Seeds as few words as they allow: runs of three or more consecutive whole
// numbers as "1 to 8", the rest listed: "1 to 8", "3, 5 and 9".
std::string seedsText(const std::vector<std::string>& seeds)
{
    std::vector<std::string> parts;
    // The loop header does not advance i; both branches below do, by the length of the run or by
    // one.
    for (size_t i = 0; i < seeds.size();) {
        size_t j = i;
        char* end = nullptr;
        // Seeds are kept as text. A run can start only at a seed that strtoull reads to its end;
        // the seeds after it are compared as text with first + 1, first + 2 and so on, so "08"
        // does not continue a run from "7".
        const unsigned long long first = std::strtoull(seeds[i].c_str(), &end, 10);
        const bool whole = !seeds[i].empty() && *end == '\0';
        while (whole && j + 1 < seeds.size() && seeds[j + 1] == std::to_string(first + (j + 1 - i))) j++;
        // j is the last seed of the run, so a difference of 2 means three seeds. For 1, 2, 3, 7
        // the first pass ends with j = 2 and gives "1 to 3", the next gives "7", and the result is
        // "1 to 3 and 7". A pair such as 4, 5 is listed as "4 and 5".
        if (j - i >= 2) {
            parts.push_back(seeds[i] + " to " + seeds[j]);
            i = j + 1;
        } else {
            parts.push_back(seeds[i++]);
        }
    }
    return listed(parts);
}

// The generators of the chains in one sentence part: "GSL's mt19937
// generator with seeds 1 to 8", or per chain when their types differ.
std::string generatorText(const Methods& m)
{
    std::vector<std::string> seeds, unknown;
    bool oneType = true;
    for (const Methods::Chain& c : m.chains) {
        if (c.rngType.empty() || c.rngSeed.empty()) unknown.push_back(c.label);
        else seeds.push_back(c.rngSeed);
        // Compared with the first chain, and an empty type counts as a type of its own: one chain
        // without a type among chains that have one leads to the per-chain wording below.
        if (c.rngType != m.chains.front().rngType) oneType = false;
    }
    // Leaves early when no chain has both type and seed. Past this point oneType implies that the
    // first chain's type is not empty, because equal empty types would have made every chain
    // unknown.
    if (!unknown.empty() && seeds.empty())
        return m.chains.size() == 1 ? "a generator type and seed that were not recorded"
                                    : "generator types and seeds that were not recorded";
    std::string s;
    if (oneType) {
        s = "GSL's " + m.chains.front().rngType + " generator with seed" + (seeds.size() > 1 ? "s " : " ") + seedsText(seeds);
    } else {
        std::vector<std::string> each;
        for (const Methods::Chain& c : m.chains)
            if (!c.rngType.empty() && !c.rngSeed.empty()) each.push_back(c.label + " GSL's " + c.rngType + " with seed " + c.rngSeed);
        s = listed(each);
    }
    // Names the chains left out of the seeds above, so a reader does not take the list for
    // complete.
    if (!unknown.empty()) s += " (not recorded for " + listed(unknown) + ")";
    return s;
}

// A negative time means unknown. A single run can give its end without its start, while the
// sentence for pooled chains needs both. Each sentence ends in a space because methodsParagraph
// appends the next one directly.
std::string timeText(const Methods& m)
{
    if (m.finished < 0) return "";
    if (!m.pooled) return "The run ended on " + utcTime(m.finished) + (m.started >= 0 ? " after " + duration(m.finished - m.started) : "") + ". ";
    if (m.started < 0) return "";
    return "The chains started on " + utcTime(m.started) + " and the last finished after " +
           duration(m.finished - m.started) + ". ";
}

}  // namespace

// Describes the run as one chain. For a chain folder or chains folder runReport hands the result
// on to chainsMethods. The returned value keeps the settings pointer, not a copy, so the MODEL
// must outlive it; run must hold at least one state.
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
    // Without settings the digest stays empty, so the checksum of an empty text is not put down as
    // that of a parameter file.
    if (settings) m.paramsSha256 = sha256Hex(paramsText);
    m.settings = settings;
    m.nb = run.nb;
    m.sampled = static_cast<int>(run.trace.size());
    Methods::Chain c;
    // Without a log, type and seed stay empty, which generatorText words as not recorded; source
    // then tells the user how to save them next time.
    if (log) {
        c.rngType = log->rngType;
        c.rngSeed = log->rngSeed;
        c.source = "from the log " + opt.log;
        // typeSet and seedSet tell a value the log names from a default of GSL, so the note can
        // say which of the two was defaulted.
        if (!log->typeSet && !log->seedSet)
            c.source += "; GSL's default type and seed, as the log names no GSL_RNG_TYPE or GSL_RNG_SEED";
        else if (!log->typeSet)
            c.source += "; GSL's default type, as the log names no GSL_RNG_TYPE";
        else if (!log->seedSet)
            c.source += "; GSL's default seed, as the log names no GSL_RNG_SEED";
    } else {
        c.source = "not known: layergroup writes them only to the standard error stream; save it (2>run.log) and "
                   "give it with --log";
    }
    m.chains.push_back(c);
    m.started = run.started;
    m.finished = run.finished;
    m.timeSource = "from bait_lists, written at the start, to Clusters, at the end; not meaningful for a copied run folder";
    // The paragraph presents this value as that of the best state sampled, so the first state has
    // to be the best one.
    m.bestLogPost = run.states[0].logPost;
    return m;
}

// Gives plain text without HTML escapes. methodsHtml escapes the whole paragraph at once, so
// markup added here would show up as characters.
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
    s += chains + " of " + sweepsText(m) + (m.samplerNote.empty() ? "" : ", " + m.samplerNote + ",") +
         " drew its random numbers from " + generatorText(m) + ". ";
    // With several chains "drew its random numbers" becomes "drew their random numbers"; 5 is the
    // length of " its " with both spaces. rfind takes the last match, so this has to run before
    // the closing sentence is added: for pooled chains that one contains "its own background
    // level", which would be changed instead.
    if (m.chains.size() > 1) s.replace(s.rfind(" its "), 5, " their ");
    s += timeText(m);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", m.bestLogPost);
    if (m.pooled)
        s += "Reported are the consensus grouping of the baits over all sampled states of all chains and, for each "
             "bait and prey, the share of sampled states in which the prey sits above its own background level in the "
             "bait's cluster, P(enriched); the best state sampled has log posterior " + std::string(buf) + ".";
    else
        s += "Reported is the best state sampled (log posterior " + std::string(buf) + ").";
    return s;
}

std::string methodsHtml(const Methods& m)
{
    // The body goes in as it is, because callers pass tags in it. Names, paths, commands and notes
    // must therefore go through htmlText before they get here.
    auto row = [](const std::string& head, const std::string& body) {
        return "<tr><th>" + head + "</th><td>" + body + "</td></tr>\n";
    };
    std::string h = "<section id=\"methods\">\n<h2>Methods note</h2>\n<div class=\"panel\">\n"
                    "<p class=\"copy\" id=\"methods-text\">" + htmlText(methodsParagraph(m)) + "</p>\n"
                    "<table class=\"details\">\n";
    h += row("Program", "layergroup " + htmlText(m.version) +
                            " <small>(the version of this report&#8217;s program; the run files record none)</small>");
    h += row("Count table", "<code>" + htmlText(m.table) + "</code>, SHA-256 <code>" + m.tableSha256 + "</code>");
    if (m.settings) {
        h += row("Parameter file", "<code>" + htmlText(m.params) + "</code>, SHA-256 <code>" + m.paramsSha256 + "</code>" +
                                       (m.paramsSource.empty() ? "" : " <small>(" + htmlText(m.paramsSource) + ")</small>"));
        h += row("Settings", htmlText(settingsText(*m.settings)));
    } else {
        // Tells the reader how to fill the gap, since without settings the paragraph can name nb
        // alone.
        h += row("Settings", "not known: give the run&#8217;s parameter file with <code>--params</code>");
    }
    h += row("Sweeps", htmlText(sweepsText(m)) + " per chain; " + num(static_cast<int>(m.chains.size())) +
                           (m.chains.size() == 1 ? " chain" : " chains") +
                           (m.samplerNote.empty() ? "" : ", " + htmlText(m.samplerNote)));
    // The generators and seeds of all chains in one row, with where they come from.
    std::vector<std::string> sources;
    // Equal sources are named once, in the order of the chains, so eight chains with the same
    // source give one remark and not eight. The linear search is enough for a list this short.
    for (const Methods::Chain& c : m.chains)
        if (std::find(sources.begin(), sources.end(), c.source) == sources.end()) sources.push_back(c.source);
    const std::string what = htmlText(generatorText(m));
    h += row(m.chains.size() == 1 ? "Generator" : "Generators", what + " <small>(" + htmlText(listed(sources)) + ")</small>");
    if (!m.commands.empty()) {
        std::string cmds;
        for (const std::string& c : m.commands) cmds += (cmds.empty() ? "" : "<br>") + std::string("<code>") + htmlText(c) + "</code>";
        h += row(m.commands.size() == 1 ? "Command" : "Commands", cmds + " <small>(as run-command.txt records them)</small>");
    }
    h += row("Ended", m.finished >= 0 ? htmlText(utcTime(m.finished)) : "not known");
    // Needs both times, while the row above needs the end alone, so a run of unknown start still
    // shows when it ended.
    h += row("Run time", m.started >= 0 && m.finished >= 0
                             ? "about " + duration(m.finished - m.started) + " <small>(" + htmlText(m.timeSource) + ")</small>"
                             : "not known");
    h += "</table>\n</div>\n</section>\n";
    return h;
}
