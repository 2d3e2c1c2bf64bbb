// Fuzz target: layergroup-import wide.
#include <cstddef>
#include <cstdint>

#include "import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const std::vector<Options> sets = [] {
        Options refuse, max, sum;
        refuse.mode = max.mode = sum.mode = "wide";
        max.dup = DupPolicy::Max;
        max.mergeReplicates = true;
        sum.dup = DupPolicy::Sum;
        sum.minIps = 2;
        return std::vector<Options>{refuse, max, sum};
    }();
    importfuzz::runAll(sets, importfuzz::writeParts(std::string(reinterpret_cast<const char*>(bytes), size), 1));
    return 0;
}
