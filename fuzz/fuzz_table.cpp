// Fuzz target: the count-table reader, then the grouping of IPs by bait that
// consumes what it read. Rejecting an input (Failure) is a normal outcome;
// a crash, a sanitizer report, a leak or a hang is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "layergroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::string text(reinterpret_cast<const char*>(bytes), size);
    DATA data;
    try {
        readData(text, "fuzz.tsv", data);
    } catch (const Failure&) {
        return 0;
    }
    sortBaitIP(data);
    return 0;
}
