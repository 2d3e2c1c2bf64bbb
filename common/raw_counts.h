// The counts of a count table as it gives them, before the damping of self
// counts, for the tables that show both (the report's, pairs.tsv).
#ifndef LAYERGROUP_RAW_COUNTS_H
#define LAYERGROUP_RAW_COUNTS_H

#include <string>
#include <vector>

#include "layergroup.h"

// The counts of a table that readData accepted (its text and what it read),
// before damping: out[m][i] as DATA::d.
Mat<double> rawCounts(const std::string& text, const DATA& data);

// A count that damping changed: IP m, prey i, and the count the table gives.
struct DampedCell {
    int ip;                                 // the IP (column of DATA::d)
    int prey;                               // the prey
    double raw;                             // its count in the table; data.d[ip][prey] holds the damped one
};
// Every count of the table that damping changed, by prey then IP: only rows
// of preys named like a bait are read, so this costs a pass over the text and
// no matrix.
std::vector<DampedCell> dampedCells(const std::string& text, const DATA& data);

#endif
