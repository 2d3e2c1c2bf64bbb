// Fuzz target: layergroup-import wide.
#include <cstddef>
#include <cstdint>

#include "import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const std::vector<Options> sets = importfuzz::optionSets("wide");
    importfuzz::runAll(sets, importfuzz::writeParts({reinterpret_cast<const char*>(bytes), size}, 1));
    return 0;
}
