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
#include <string>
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

// The parts of the input, split at each record-separator byte (0x1e), into
// `n` files; missing parts are empty files.
inline std::vector<std::string> writeParts(const std::string& input, size_t n)
{
    std::vector<std::string> paths;
    size_t start = 0;
    for (size_t k = 0; k < n; k++) {
        size_t end = k + 1 < n ? input.find('\x1e', start) : std::string::npos;
        const std::string part = start > input.size() ? std::string() : input.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? input.size() + 1 : end + 1;
        paths.push_back(folder() + "/in" + std::to_string(k + 1));
        spit(paths.back(), part);
    }
    return paths;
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
