// Fuzz target: layergroup-import saint. The input is the three files one
// after the other, separated by a 0x1e byte: bait, prey, then inter (the
// order they are read in, so that a long input cut short loses records first).
#include <cstddef>
#include <cstdint>

#include "import_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    static const std::vector<Options> sets = importfuzz::optionSets("saint");
    const std::vector<std::string> parts = importfuzz::writeParts({reinterpret_cast<const char*>(bytes), size}, 3);
    // The command's order: INTER BAIT PREY.
    importfuzz::runAll(sets, {parts[2], parts[0], parts[1]});
    return 0;
}
