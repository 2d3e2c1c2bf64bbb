// The fuzz targets of layergroup-import: the input is written to files in a
// private folder and goes through the whole chain that makes the count table
// (makeCountTable), once under each set of options a target lists. A rejected
// input is a normal outcome when its message names one of the files (or an
// option); a table that does not read back, or reads back with other
// dimensions, is a bug, as are crashes, sanitizer reports, leaks and hangs.
#ifndef LAYERGROUP_IMPORT_FUZZ_H
#define LAYERGROUP_IMPORT_FUZZ_H

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "import.h"
#include "layergroup.h"

namespace importfuzz {

// A folder of this process's own, removed at exit (its name is never freed,
// so that the exit handler may still use it).
inline const std::string& folder()
{
    static const std::string* dir = [] {
        char name[] = "/tmp/lgimport-fuzz.XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        std::atexit([] {
            for (const char* f : {"in1", "in2", "in3"}) ::unlink((folder() + "/" + f).c_str());
            ::rmdir(folder().c_str());
        });
        return new std::string(name);
    }();
    return *dir;
}

inline void spit(const std::string& path, const std::string& text)
{
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp || std::fwrite(text.data(), 1, text.size(), fp) != text.size() || std::fclose(fp) != 0) std::abort();
}

// The input split at its first n - 1 record-separator bytes (0x1e) into n
// files; the parts beyond the last separator are empty files.
inline std::vector<std::string> writeParts(std::string_view input, size_t n)
{
    std::vector<std::string> paths;
    std::optional<std::string_view> rest = input;
    for (size_t k = 0; k < n; k++) {
        std::string_view part;
        if (rest) {
            const size_t end = k + 1 < n ? rest->find('\x1e') : std::string_view::npos;
            part = rest->substr(0, end);
            rest = end == std::string_view::npos ? std::nullopt : std::optional(rest->substr(end + 1));
        }
        paths.push_back(folder() + "/in" + std::to_string(k + 1));
        spit(paths.back(), std::string(part));
    }
    return paths;
}

// The options each input is run under: the defaults; the largest of repeats
// kept, with the controls kept (saint) or the replicates merged (wide); the
// repeats added up, --min-ips 2, with the controls merged (saint).
inline std::vector<Options> optionSets(const std::string& mode)
{
    std::vector<Options> sets(3);
    for (Options& o : sets) o.mode = mode;
    sets[1].dup = DupPolicy::Max;
    sets[2].dup = DupPolicy::Sum;
    sets[2].minIps = 2;
    if (mode == "saint") {
        sets[1].controls = Controls::Keep;
        sets[2].controls = Controls::Merge;
    }
    if (mode == "wide") sets[1].mergeReplicates = true;
    return sets;
}

// Runs the chain under each options set; aborts on a bug.
inline void runAll(const std::vector<Options>& sets, const std::vector<std::string>& inputs)
{
    for (Options opt : sets) {
        opt.inputs = inputs;
        opt.out = folder() + "/out.tsv";
        Summary sum;
        int nprey = 0, nIP = 0;
        std::string text;
        try {
            text = makeCountTable(opt, sum, nprey, nIP);
        } catch (const Failure& e) {
            const std::string what = e.what();
            bool named = what.compare(0, 2, "--") == 0;
            for (const std::string& in : inputs) named = named || what.compare(0, in.size(), in) == 0;
            if (!named) {
                std::fprintf(stderr, "fuzz: bad rejection: %s\n", what.c_str());
                std::abort();
            }
            continue;
        }
        DATA back;
        std::string said;
        Log quiet(&said);
        readData(text, opt.out, back, quiet);
        if (back.nprey != nprey || back.nIP != nIP) {
            std::fprintf(stderr, "fuzz: made %d preys x %d IPs, read back %d x %d\n", nprey, nIP, back.nprey, back.nIP);
            std::abort();
        }
    }
}

}  // namespace importfuzz

#endif
