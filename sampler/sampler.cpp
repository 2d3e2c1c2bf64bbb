// The ordinary sweep as a sampler, and the samplers by name.
#include "sampler.h"

#include "mixing.h"
#include "tempering.h"

const char* const kOrdinarySampler = "ordinary";

void Sampler::start(const MODEL&, const DATA&) {}

void Sampler::saveState(std::string&) const {}

namespace {

// The sweep of layergroup itself (runSweep): no counters, nothing held.
class OrdinarySampler final : public Sampler {
public:
    const char* name() const override { return kOrdinarySampler; }
    void sweep(MODEL& model, const DATA& data, gsl_rng* r, RunOutput& out, int sweep) override
    {
        runSweep(model, data, r, out, sweep);
    }
    std::string summary() const override { return ""; }
    std::vector<SamplerCounter> counters() const override { return {}; }
    std::string restore(const std::vector<SamplerCounter>& counters, std::string_view state, const DATA&) override
    {
        if (!counters.empty()) return "counters the ordinary sweep does not keep";
        if (!state.empty()) return "a state the ordinary sweep does not keep";
        return "";
    }
};

}  // namespace

std::string samplerNames()
{
    return std::string(kOrdinarySampler) + ", mixing, " + kTemperedPrefix + "R (R rungs, 1 to " +
           std::to_string(kMaxRungs) + ")";
}

std::unique_ptr<Sampler> makeSampler(std::string_view name, const SamplerSetup& setup)
{
    if (name == kOrdinarySampler) return std::make_unique<OrdinarySampler>();
    if (name == "mixing") return makeMixingSampler();
    if (const int rungs = temperedRungs(name)) return makeTemperedSampler(rungs, setup);
    return nullptr;
}
