// Growing files, leftovers of killed processes, and the checks of --resume.
#include "resume.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record.h"
#include "version.h"

const char* const kCheckpointName = "checkpoint";

ChainOrigin originOf(const Inputs& in, const Generator& gen, unsigned long seed, const std::string& sampler)
{
    ChainOrigin o;
    o.tableSha256 = in.tableSha;
    o.settingsSha256 = in.settingsSha;
    o.seed = seed;
    o.generator = gen.type->name;
    o.version = LAYERGROUP_VERSION;
    o.sampler = sampler;
    return o;
}

// ---------------------------------------------------------------------------
// Growing files
// ---------------------------------------------------------------------------

namespace {

std::string partName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, start) + "." + path.substr(start) + ".part";
}

// The length of a regular file, -1 when there is none, -2 when the name is
// taken by something else (a symbolic link included: never followed).
long long lengthOf(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return -2;
    return static_cast<long long>(st.st_size);
}

}  // namespace

GrowingFile::GrowingFile(const std::string& path) : path_(path), part_(partName(path)) {}

GrowingFile::~GrowingFile()
{
    if (fp_) std::fclose(fp_);
}

void GrowingFile::create()
{
    // Made anew, so that nothing planted under the hidden name is written through.
    if (::unlink(part_.c_str()) != 0 && errno != ENOENT) fail("cannot create " + path_ + ": " + std::strerror(errno));
    const int fd = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 || !(fp_ = fdopen(fd, "w"))) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        fail("cannot create " + path_ + ": " + std::strerror(err));
    }
}

void GrowingFile::resume(uint64_t length)
{
    if (lengthOf(part_) == -1 && lengthOf(path_) >= 0 && std::rename(path_.c_str(), part_.c_str()) != 0)
        fail("cannot resume " + path_ + ": " + std::strerror(errno));
    fp_ = reopenAt(part_, length);
}

void GrowingFile::commit()
{
    std::FILE* f = fp_;
    fp_ = nullptr;
    bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0) bad = true;
    if (bad) fail("cannot write " + path_ + ": " + std::strerror(errno));
    if (std::rename(part_.c_str(), path_.c_str()) != 0) fail("cannot replace " + path_ + ": " + std::strerror(errno));
}

long long GrowingFile::resumable(const std::string& path)
{
    const long long part = lengthOf(partName(path));
    return part != -1 ? part : lengthOf(path);
}

// ---------------------------------------------------------------------------
// Leftovers
// ---------------------------------------------------------------------------

namespace {

void removeTempsIn(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp") != std::string::npos) names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) ::unlink(joinPath(dir, name).c_str());
}

}  // namespace

void removeLeftovers(const std::string& chainDir)
{
    removeTempsIn(chainDir);
    removeTempsIn(joinPath(chainDir, "OPTclusters"));
}

// ---------------------------------------------------------------------------
// The checks of --resume
// ---------------------------------------------------------------------------

namespace {

// Why the finished chain's record does not belong to this run, or "".
std::string recordDiffers(const std::string& path, const ChainOrigin& want)
{
    const ChainRecord rec = readRecordFile(path);
    const ChainOrigin got{rec.tableSha, rec.settingsSha, rec.seed, rec.generator, rec.version, rec.sampler};
    const std::string why = originDiffers(got, want, "its record's");
    return why.empty() ? why : "it finished, " + why;
}

// What --resume does with chain k, or a Failure with the reason.
ResumeFrom planChain(const Inputs& in, const Generator& gen, const std::string& cdir, unsigned long seed,
                     const std::string& sampler)
{
    const ChainOrigin want = originOf(in, gen, seed, sampler);
    const std::string record = joinPath(cdir, kRecordName), checkpoint = joinPath(cdir, kCheckpointName);
    struct stat st;
    if (::stat(record.c_str(), &st) == 0) {
        const std::string why = recordDiffers(record, want);
        if (!why.empty()) fail(why);
        return ResumeFrom::Finished;
    }
    if (::stat(checkpoint.c_str(), &st) != 0) return ResumeFrom::Start;
    MODEL scratch;
    std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> rng(gsl_rng_alloc(gen.type), gsl_rng_free);
    const CheckpointHeader h = loadCheckpoint(checkpoint, want, in.data, scratch, rng.get());
    const std::pair<const char*, uint64_t> files[] = {
        {"MCMCparameters", h.written.trace}, {"baits.tsv", h.written.baits}, {"log", h.written.log}};
    for (const auto& f : files) {
        const std::string path = joinPath(cdir, f.first);
        const long long have = f.first == std::string("MCMCparameters") ? lengthOf(path) : GrowingFile::resumable(path);
        if (have == -2)
            fail(path + (f.first == std::string("MCMCparameters") ? "" : " (or the hidden file it grows in)") +
                 " is not a regular file (a symbolic link?); the checkpoint at sweep " + std::to_string(h.sweep) +
                 " needs the chain's own file there");
        if (have < 0) fail(path + " is missing; the checkpoint at sweep " + std::to_string(h.sweep) + " needs it");
        if (static_cast<uint64_t>(have) < f.second)
            fail(path + " holds " + std::to_string(have) + " bytes, fewer than the " + std::to_string(f.second) +
                 " its checkpoint records");
    }
    return ResumeFrom::Checkpoint;
}

}  // namespace

std::vector<ResumeFrom> planResume(const Inputs& in, const Generator& gen, const std::string& dir, int first,
                                   int last, unsigned long seed, const std::string& sampler)
{
    std::vector<ResumeFrom> plan;
    std::string refused;
    for (int k = first; k <= last; k++) {
        try {
            plan.push_back(planChain(in, gen, chainDir(dir, k), seed + static_cast<unsigned long>(k - 1), sampler));
        } catch (const Failure& e) {
            refused += "\nchain " + std::to_string(k) + ": " + e.what();
        }
    }
    if (!refused.empty())
        fail("cannot resume; nothing was changed:" + refused +
             "\nresume with the table, settings, GSL_RNG_TYPE, --seed and sampler options (--mixing, --tempering --rungs R or neither) the chains were started with, or run the "
             "refused chains again, starting over (--only K --force)");
    return plan;
}
