// The steps between the options and the text written: read, shape,
// describe, render, and read back as the other commands read it.
#include "import.h"
#include "layergroup.h"

namespace {

Table readTable(const Options& opt, Summary& sum)
{
    if (opt.mode == "saint") return readSaint(opt, sum);
    if (opt.mode == "long") return readLongTable(opt, sum);
    return readWideTable(opt, sum);
}

// The controls, the replicates, the baits and the preys, as the options say.
void shapeTable(const Options& opt, Table& t, Summary& sum)
{
    if (opt.mode == "saint") shapeControls(t, opt.controls, opt.controlName, opt.inputs[1], sum);
    if (opt.mergeReplicates) mergeReplicates(t, sum);
    else if (opt.mode == "wide") warnRenamedReplicates(t, opt.inputs[0], sum);
    if (!opt.baits.empty()) selectBaits(t, opt.baits, sum);
    keepPreys(t, opt.minIps, sum);
}

// The table reads as the other commands read it; anything else is a fault of this command.
void checkReadsBack(const std::string& text, const std::string& out)
{
    DATA check;
    std::string said;
    Log quiet(&said);
    try {
        readData(text, out, check, quiet);
    } catch (const Failure& e) {
        fail(std::string("the table made does not read back (") + e.what() + "): nothing written; please report this");
    }
}

}  // namespace

std::string makeCountTable(const Options& opt, Summary& sum, int& nprey, int& nIP)
{
    Table t = readTable(opt, sum);
    shapeTable(opt, t, sum);
    describeTable(t, opt.inputs[0], sum);
    const std::string text = renderTable(t);
    nprey = t.nprey();
    nIP = t.nIP();
    t = Table();  // the text holds it all now; the check reads it into a table of its own
    checkReadsBack(text, opt.out);
    return text;
}
