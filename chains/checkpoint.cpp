// Checkpoints of one chain: encoding, checks on reading, durable writing.
#include "checkpoint.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum.h"
#include "path_parts.h"
#include "state_bytes.h"
#include "version.h"

using statebytes::Decoder;
using statebytes::Encoder;
using statebytes::Malformed;

namespace {

const char kMagic[] = "layergroup-chains checkpoint";
// 2: the sampler and the mixing moves' counters in the header. 3: the
// sampler's counters ("counters", in the form of its own) in place of the
// mixing moves', and the sampler's own state after the generator's. 4: the
// pair sums after the sampler's state.
const int kFormat = 4;
// sizeof counts the closing NUL of the tag, hence the - 1 wherever its length is taken: 8 - 1 + 64
// + 1 makes a trailer of 72 bytes, which decodeCheckpoint cuts off the end by size alone.
const char kTrailerTag[] = "sha256 ";
// "sha256 " + 64 hex digits + "\n"
constexpr size_t kTrailerBytes = sizeof kTrailerTag - 1 + 64 + 1;

// The machine a state's raw generator bytes belong to (byte order, width of long).
std::string machineKind()
{
    // The first byte in memory of the two-byte number 1 is 1 on a little-endian machine and 0 on a
    // big-endian one.
    const uint16_t one = 1;
    unsigned char low;
    std::memcpy(&low, &one, 1);
    // Gives for instance "little-endian 64-bit". The width of long counts because GSL generators
    // may keep their state in longs, whose raw bytes mean something else at another width.
    return std::string(low ? "little" : "big") + "-endian " + std::to_string(8 * sizeof(long)) + "-bit";
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

// The header's keys, in the order written.
const char* const kKeys[] = {"program",   "machine",     "table",     "settings",    "seed",
                             "generator", "sampler",     "sweep",     "counters",    "trace-bytes",
                             "baits-bytes", "log-bytes", "state-bytes"};
// The place of a key in kKeys is also its index in the values of headerText and in the v[...] of
// decodeCheckpoint; a key added or moved has to be changed in all three.
constexpr int kNumKeys = sizeof kKeys / sizeof kKeys[0];

// Ends by throwing Failure, not Malformed, so a refusal inside the try block of decodeCheckpoint
// passes its catch with the message unchanged.
[[noreturn]] void refuse(const std::string& name, const std::string& why) { fail(name + ": " + why); }

// Takes decimal digits alone: a sign, a space or an empty string gives false. On false, x may hold
// the digits read so far.
bool toNumber(const std::string& s, uint64_t& x)
{
    // UINT64_MAX has 20 digits, so anything longer cannot fit.
    if (s.empty() || s.size() > 20) return false;
    x = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as the product itself would wrap. With x = 1844674407370955161
        // a next digit 5 gives exactly UINT64_MAX and passes, while a 6 makes the bound one
        // smaller and is refused.
        if (x > (UINT64_MAX - digit) / 10) return false;
        x = 10 * x + digit;
    }
    return true;
}

// The header's values by key order, from the text before the empty line;
// `body` is left at the state. Throws Malformed.
std::vector<std::string> headerValues(std::string_view& body)
{
    std::vector<std::string> values;
    for (int k = 0; k < kNumKeys; k++) {
        const size_t end = body.find('\n');
        if (end == std::string_view::npos) throw Malformed{"the header ends early"};
        std::string_view line = body.substr(0, end);
        body.remove_prefix(end + 1);
        const std::string key = std::string(kKeys[k]) + " ";
        if (line != kKeys[k] && line.substr(0, key.size()) != key) throw Malformed{"header line " + std::to_string(k + 2) + " is not '" + kKeys[k] + "'"};
        // A value may be empty, its line the key alone ("counters" of a sampler without counters).
        values.emplace_back(line == kKeys[k] ? std::string_view() : line.substr(key.size()));
    }
    if (body.empty() || body[0] != '\n') throw Malformed{"no empty line after the header"};
    body.remove_prefix(1);
    return values;
}

}  // namespace

// The hashes are over the raw text of the two files, so even an edit that changes no value, such
// as added white space, makes another origin.
ChainOrigin chainOrigin(std::string_view tableText, std::string_view paramText, unsigned long seed,
                        const gsl_rng_type* type, const std::string& sampler)
{
    ChainOrigin o;
    o.tableSha256 = sha256Hex(tableText);
    o.settingsSha256 = sha256Hex(paramText);
    o.seed = seed;
    o.generator = type->name;
    o.version = LAYERGROUP_VERSION;
    o.sampler = sampler;
    return o;
}

// Writes the model, then four raw pieces: the generator's name, its state, the sampler's state and
// the pair sums. decodeCheckpoint reads them back in this order. The name goes in because state
// bytes of one generator type mean nothing to another.
void encodeState(const MODEL& model, const gsl_rng* r, const Sampler* sampler, const PairSums* sums,
                 std::string& state)
{
    // The caller's string is refilled, not appended to: CheckpointWriter passes the same state_
    // for every checkpoint.
    state.clear();
    Encoder e(state);
    statebytes::putModel(e, model);
    e.raw(gsl_rng_name(r), std::strlen(gsl_rng_name(r)));
    e.raw(gsl_rng_state(r), gsl_rng_size(r));
    std::string own;
    // Without a sampler the piece is still written, empty, so that the pair sums stay the fourth
    // piece.
    if (sampler) sampler->saveState(own);
    e.raw(own.data(), own.size());
    own.clear();
    // Without sums, those of a newly made PairSums of the model's size are written, so that the
    // reader finds a piece of the usual form.
    if (sums)
        sums->saveState(own);
    else
        PairSums(static_cast<int>(model.dp.z.size()), model.hdp.y.cols).saveState(own);
    e.raw(own.data(), own.size());
}

namespace {

// The sampler's counters as the header's "counters" line holds them: each
// one's count, or its tried and accepted numbers, in order.
std::string countersText(const std::vector<SamplerCounter>& counters)
{
    // A pair with 10 tried and 4 accepted followed by a plain count of 7 gives "10 4 7". The text
    // has no tags, so it can be read only with the counters of the same sampler at hand.
    std::string out;
    for (const SamplerCounter& c : counters) {
        out += (out.empty() ? "" : " ") + std::to_string(c.tried);
        if (c.pair) out += " " + std::to_string(c.accepted);
    }
    return out;
}

// The counters of a "counters" line into form (the sampler's counters, whose
// tags and kinds say what the line holds); false unless it holds exactly
// their numbers, each accepted one at most its tried one, each count at most
// INT_MAX.
bool parseCounters(const std::string& text, std::vector<SamplerCounter>& form)
{
    std::vector<uint64_t> x;
    // Going on while at == text.size() makes a trailing space yield one more, empty piece, which
    // toNumber refuses; doubled spaces fail the same way. An empty text gives no numbers, which
    // fits a sampler without counters.
    for (size_t at = 0; !text.empty() && at <= text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        uint64_t v;
        // The LONG_MAX bound keeps the casts to long below from changing a value.
        if (!toNumber(text.substr(at, end - at), v) || v > LONG_MAX) return false;
        x.push_back(v);
        at = end + 1;
    }
    size_t want = 0;
    for (const SamplerCounter& c : form) want += c.pair ? 2 : 1;
    if (x.size() != want) return false;
    size_t n = 0;
    // The numbers are written into form as they are checked, so after false it may be partly
    // overwritten and is not to be used.
    for (SamplerCounter& c : form) {
        c.tried = static_cast<long>(x[n++]);
        c.accepted = c.pair ? static_cast<long>(x[n++]) : 0;
        if (c.pair ? c.accepted > c.tried : c.tried > INT_MAX) return false;
    }
    return true;
}

// The text before the state.
std::string headerText(const CheckpointHeader& head, size_t stateBytes)
{
    const ChainOrigin& o = head.origin;
    // In the order of kKeys, which the loop below relies on when it pairs them by index.
    const std::string values[kNumKeys] = {
        o.version, machineKind(), o.tableSha256, o.settingsSha256, std::to_string(o.seed), o.generator,
        o.sampler, std::to_string(head.sweep), countersText(head.counters), std::to_string(head.written.trace),
        std::to_string(head.written.baits), std::to_string(head.written.log), std::to_string(stateBytes)};
    std::string out = std::string(kMagic) + " " + std::to_string(kFormat) + "\n";
    // An empty value leaves the key alone on its line, without a space after it; headerValues
    // accepts that form.
    for (int k = 0; k < kNumKeys; k++) out += std::string(kKeys[k]) + (values[k].empty() ? "" : " ") + values[k] + "\n";
    return out + "\n";
}

// The closing line after header and state.
std::string trailerText(std::string_view header, std::string_view state)
{
    // Hashing the two parts in turn gives the digest of them joined, which is what
    // decodeCheckpoint computes over one view, so a large state need not be copied behind its
    // header.
    Sha256 h;
    h.add(header);
    h.add(state);
    return kTrailerTag + h.hex() + "\n";
}

}  // namespace

// Lists every difference, not just the first, as in "made with another seed (the checkpoint's 5,
// this run's 6); another sampler (...)". Empty when the two origins agree.
std::string originDiffers(const ChainOrigin& got, const ChainOrigin& want, const std::string& whose)
{
    std::string out;
    auto differs = [&](const char* what, const std::string& a, const std::string& b) {
        if (a == b) return;
        out += std::string(out.empty() ? "" : "; ") + what + " (" + whose + " " + a + ", this run's " + b + ")";
    };
    differs("another table", got.tableSha256, want.tableSha256);
    differs("other settings", got.settingsSha256, want.settingsSha256);
    differs("another seed", std::to_string(got.seed), std::to_string(want.seed));
    differs("another generator", got.generator, want.generator);
    differs("another program version", got.version, want.version);
    differs("another sampler", got.sampler, want.sampler);
    return out.empty() ? out : "made with " + out;
}

std::string encodeCheckpoint(const CheckpointHeader& head, const MODEL& model, const gsl_rng* r,
                             const Sampler* sampler, const PairSums* sums)
{
    std::string state;
    // The state is encoded first because the header before it holds its length.
    encodeState(model, r, sampler, sums, state);
    const std::string header = headerText(head, state.size());
    return header + state + trailerText(header, state);
}

// Checks from the outside in: tag, trailer, checksum, format, machine, origin, then the state
// itself and its fit to the data. The caller's model, generator and sums are changed only after
// the last check has passed, so a refusal leaves those three as they were.
CheckpointHeader decodeCheckpoint(std::string_view bytes, const std::string& name, const ChainOrigin& expected,
                                  const DATA& data, MODEL& model, gsl_rng* r, Sampler* sampler, PairSums* sums)
{
    const std::string magic = std::string(kMagic) + " ";
    if (bytes.empty()) refuse(name, "the checkpoint is empty (a write was cut short)");
    // Fewer bytes than the tag, but all of them its beginning: a cut-off checkpoint and not some
    // foreign file.
    if (bytes.size() < magic.size() && magic.compare(0, bytes.size(), bytes) == 0)
        refuse(name, "the checkpoint is truncated");
    if (bytes.substr(0, magic.size()) != magic) refuse(name, "not a checkpoint of layergroup-chains");
    if (bytes.size() < magic.size() + kTrailerBytes) refuse(name, "the checkpoint is truncated");
    const std::string_view trailer = bytes.substr(bytes.size() - kTrailerBytes);
    std::string_view body = bytes.substr(0, bytes.size() - kTrailerBytes);
    // A file cut short has other bytes where the trailer should begin, which tells truncation from
    // the damage found by the checksum below.
    if (trailer.substr(0, sizeof kTrailerTag - 1) != kTrailerTag || trailer.back() != '\n')
        refuse(name, "the checkpoint is truncated (its closing checksum is missing)");
    if (trailer.substr(sizeof kTrailerTag - 1, 64) != sha256Hex(body))
        refuse(name, "the checkpoint is damaged (its checksum does not match its contents)");

    CheckpointHeader head;
    MODEL state;
    std::string rngName;
    std::string_view rngState, samplerState, sumsState;
    // The sampler that takes up the counters and state: the caller's, or one
    // made to check them.
    std::unique_ptr<Sampler> scratch;
    if (!sampler) {
        scratch = makeSampler(expected.sampler);
        if (!scratch) refuse(name, "this program has no sampler '" + expected.sampler + "'");
        sampler = scratch.get();
    }
    try {
        body.remove_prefix(magic.size());
        const size_t eol = body.find('\n');
        // Compared before the header is read, since another format may have other keys and would
        // be reported as a malformed header.
        if (body.substr(0, eol) != std::to_string(kFormat))
            refuse(name, "a checkpoint of format " + std::string(body.substr(0, eol)) + ", which this program (format " +
                             std::to_string(kFormat) + ") does not read");
        body.remove_prefix(eol + 1);
        const std::vector<std::string> v = headerValues(body);
        if (v[1] != machineKind())
            refuse(name, "the checkpoint was written on a " + v[1] + " machine, this one is " + machineKind());
        uint64_t seed, sweep, stateBytes;
        // seed and sweep are narrowed below to unsigned long and int, so they are held to those
        // ranges here.
        if (!toNumber(v[4], seed) || seed > ULONG_MAX || !toNumber(v[7], sweep) || sweep > INT_MAX ||
            !toNumber(v[9], head.written.trace) || !toNumber(v[10], head.written.baits) ||
            !toNumber(v[11], head.written.log) || !toNumber(v[12], stateBytes))
            throw Malformed{"a header value that is not a number"};
        // The order is that of ChainOrigin's members, not of the header: the version comes first
        // in the file (v[0]) but fifth here.
        head.origin = {v[2], v[3], static_cast<unsigned long>(seed), v[5], v[0], v[6]};
        head.sweep = static_cast<int>(sweep);
        const std::string differs = originDiffers(head.origin, expected, "the checkpoint's");
        if (!differs.empty()) refuse(name, differs);
        // The counters are read in the form of this run's sampler, which is the checkpoint's.
        head.counters = sampler->counters();
        size_t numbers = 0;
        for (const SamplerCounter& c : head.counters) numbers += c.pair ? 2 : 1;
        if (!parseCounters(v[8], head.counters))
            throw Malformed{"a 'counters' line that is not the " + std::to_string(numbers) + " counts of the " +
                            head.origin.sampler + " sampler, each accepted one at most its tried one"};
        // Whatever follows the empty line is the state, as the trailer is already off.
        if (stateBytes != body.size()) throw Malformed{"a state of another length than its header says"};

        Decoder d(body);
        statebytes::getModel(d, state);
        rngName = d.raw();
        rngState = d.raw();
        samplerState = d.raw();
        sumsState = d.raw();
        if (!d.done()) throw Malformed{"bytes after the state"};
    } catch (const Malformed& m) {
        refuse(name, "the checkpoint does not hold a chain state this program can read (" + m.what + ")");
    }
    // Header, state and this run's generator must all name one type, because the state bytes are
    // copied over the generator's own memory below.
    if (rngName != head.origin.generator || rngName != gsl_rng_name(r))
        refuse(name, "the checkpoint's generator state is of type " + rngName + ", this run's generator is " +
                         gsl_rng_name(r));
    // Equal sizes keep the memcpy at the end within the generator's memory.
    if (rngState.size() != gsl_rng_size(r))
        refuse(name, "the checkpoint's generator state has " + std::to_string(rngState.size()) +
                         " bytes, this generator keeps " + std::to_string(gsl_rng_size(r)));
    const std::string bad = statebytes::misfit(state, data);
    if (!bad.empty()) refuse(name, "the checkpoint holds " + bad);
    // A sweep equal to the total is allowed: a chain may stop after its last sweep and before its
    // record is written. sweepChain then leaves its loop without sweeping again and finishes the
    // chain.
    if (head.sweep > state.nburn + state.niter)
        refuse(name, "the checkpoint is at sweep " + std::to_string(head.sweep) + " of a chain of " +
                         std::to_string(state.nburn + state.niter));
    // Restored even when the caller asked for no sums, so that unusable ones are refused in either
    // case.
    PairSums pairs;
    if (const std::string why = pairs.restore(sumsState, data.nbait, data.nprey); !why.empty())
        refuse(name, "the checkpoint holds " + why);
    const std::string unfit = sampler->restore(head.counters, samplerState, data);
    if (!unfit.empty()) refuse(name, "the checkpoint's sampler holds " + unfit);
    if (sums) *sums = std::move(pairs);

    // The log and the number of threads belong to this run and not to the checkpoint, so they are
    // carried over before the decoded model replaces the caller's.
    state.log = model.log;
    state.threads = model.threads;
    model = std::move(state);
    // Overwrites the state in place, so the caller's pointer r stays valid and draws on from where
    // the checkpoint was taken.
    std::memcpy(gsl_rng_state(r), rngState.data(), rngState.size());
    return head;
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

namespace {

// write may take fewer bytes than asked, so it is repeated from where it ended; a signal before
// any byte just means another try. A result of 0 counts as failure, as repeating it might never
// end.
bool writeAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

void writeDurably(const std::string& path, std::string_view bytes, WriteStepHook hook)
{
    writeDurably(path, std::vector<std::string_view>{bytes}, hook);
}

// Leaves under path either the old contents or the whole new ones: the bytes go to a temporary
// file, are synced, and only then renamed over path. Renaming before the sync could, after a power
// cut, leave the name on a file whose bytes never reached the disk.
void writeDurably(const std::string& path, const std::vector<std::string_view>& pieces, WriteStepHook hook)
{
    std::string temp;
    auto step = [&](WriteStep s) {
        if (hook) hook(s);
    };
    auto failWith = [&](int fd, const char* what) {
        // Kept first, since close and unlink may change errno before the message is made.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        fail("cannot write " + path + " (" + what + "): " + std::strerror(err));
    };
    // Beside path, hence on the same file system, where rename can replace the old file in one
    // step.
    const int fd = createTempBeside(path, temp, 0644);
    if (fd < 0) failWith(-1, "create");
    step(WriteStep::Opened);
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    // The pieces' bytes from `from` to `to`, counted over all pieces.
    auto writeRange = [&](size_t from, size_t to) {
        size_t at = 0;
        for (std::string_view p : pieces) {
            // The overlap of this piece with the range. For pieces of 10, 90 and 20 bytes the
            // first half, 0 to 60, takes 10 and 50 bytes of the first two; the second half takes
            // the other 40 from offset 50, then the 20.
            const size_t lo = std::max(from, at), hi = std::min(to, at + p.size());
            if (lo < hi && !writeAll(fd, p.data() + (lo - at), hi - lo)) failWith(fd, "write");
            at += p.size();
        }
    };
    // Written in two halves so that the hook can be called with the file half written.
    writeRange(0, total / 2);
    step(WriteStep::HalfWritten);
    writeRange(total / 2, total);
    step(WriteStep::Written);
    if (::fsync(fd) != 0) failWith(fd, "sync");
    if (::close(fd) != 0) failWith(-1, "close");
    step(WriteStep::Synced);
    if (std::rename(temp.c_str(), path.c_str()) != 0) failWith(-1, "rename");
    step(WriteStep::Renamed);
    // The rename is an entry in the folder, and lasts through a power cut once the folder is
    // synced too. From here on a failure removes nothing: the new file already stands under its
    // name.
    const int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail("cannot sync the folder of " + path + ": " + std::strerror(errno));
    const bool synced = ::fsync(dir) == 0;
    const int err = errno;
    ::close(dir);
    if (!synced) fail("cannot sync the folder of " + path + ": " + std::strerror(err));
}

void saveCheckpoint(const std::string& path, const CheckpointHeader& head, const MODEL& model, const gsl_rng* r,
                    const Sampler* sampler, const PairSums* sums)
{
    writeDurably(path, encodeCheckpoint(head, model, r, sampler, sums));
}

CheckpointHeader loadCheckpoint(const std::string& path, const ChainOrigin& expected, const DATA& data,
                                MODEL& model, gsl_rng* r, Sampler* sampler, PairSums* sums)
{
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) fail("cannot read " + path + ": " + std::strerror(errno));
    std::string bytes;
    // The file is closed on every way out, also when reading it throws.
    try {
        bytes = readFile(fp, path);
    } catch (...) {
        std::fclose(fp);
        throw;
    }
    std::fclose(fp);
    return decodeCheckpoint(bytes, path, expected, data, model, r, sampler, sums);
}

uint64_t syncedLength(std::FILE* fp, const std::string& name)
{
    // Bytes still in the stream's buffer are not in the file's length, so they are flushed before
    // fstat. ferror also catches a write that failed earlier.
    if (std::fflush(fp) != 0 || std::ferror(fp)) fail("cannot write " + name + ": " + std::strerror(errno));
    const int fd = fileno(fp);
    // EINVAL and EROFS mean that what is open there cannot be synced, such as a pipe, and do not
    // count as a failed write.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        fail("cannot sync " + name + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0) fail("cannot read the length of " + name + ": " + std::strerror(errno));
    return static_cast<uint64_t>(st.st_size);
}

// Brings a file back to its length at the checkpoint. With 5000 bytes recorded and 5300 found, the
// last 300 came from later sweeps, which the resumed chain does again, so they are cut; left in,
// they would stand twice.
std::FILE* reopenAt(const std::string& path, uint64_t length)
{
    // Opened without following a link, and cut through the descriptor: a
    // link planted at the name changes nothing it points to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("cannot resume " + path + ": " + (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno)));
    auto refuse = [&](const std::string& why) {
        ::close(fd);
        fail("cannot resume " + path + ": " + why);
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) refuse("it is not a regular file");
    // A shorter file has lost output from before the checkpoint, which no resumed sweep writes
    // again; ftruncate would fill the gap with zero bytes.
    if (static_cast<uint64_t>(st.st_size) < length)
        refuse("it holds " + std::to_string(st.st_size) + " bytes, the checkpoint records " + std::to_string(length));
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) refuse(std::strerror(errno));
    // From here the stream owns the descriptor and fclose closes it; if fdopen fails it is still
    // ours, and refuse closes it.
    std::FILE* fp = fdopen(fd, "ab");
    if (!fp) refuse(std::strerror(errno));
    return fp;
}

// As syncedLength but without waiting for the disk: CheckpointWriter::loop syncs the same files
// later, before it writes the checkpoint that records these lengths.
uint64_t flushedLength(std::FILE* fp, const std::string& name)
{
    if (std::fflush(fp) != 0 || std::ferror(fp)) fail("cannot write " + name + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fileno(fp), &st) != 0) fail("cannot read the length of " + name + ": " + std::strerror(errno));
    return static_cast<uint64_t>(st.st_size);
}

// ---------------------------------------------------------------------------
// The writer's thread
// ---------------------------------------------------------------------------

CheckpointWriter::CheckpointWriter(std::string path) : path_(std::move(path)), thread_([this] { loop(); }) {}

// A job already submitted is still written, because loop looks at quit_ only when it has none. An
// error of that last job is not reported, so a caller who needs to know calls wait first.
CheckpointWriter::~CheckpointWriter()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void CheckpointWriter::submit(const CheckpointHeader& head, const MODEL& model, const gsl_rng* r,
                              std::vector<int> syncFds, const Sampler* sampler, const PairSums* sums)
{
    // Waits for the job before, whose buffers are about to be reused, and throws here if that one
    // failed.
    wait();
    // Encoded on the chain's own thread, since the chain changes the model and generator as soon
    // as this returns. The lock is not needed yet: busy_ is false, so the writer's thread leaves
    // state_ alone.
    encodeState(model, r, sampler, sums, state_);
    std::lock_guard<std::mutex> lock(mu_);
    head_ = head;
    fds_ = std::move(syncFds);
    busy_ = true;
    cv_.notify_all();
}

void CheckpointWriter::wait()
{
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !busy_; });
    if (error_.empty()) return;
    // Taken out and cleared, so that one failure is thrown once and a later wait does not repeat
    // it.
    const std::string why = std::move(error_);
    error_.clear();
    fail(why);
}

// False also after a failed write; the error stays until the next wait or submit throws it.
bool CheckpointWriter::busy()
{
    std::lock_guard<std::mutex> lock(mu_);
    return busy_;
}

void CheckpointWriter::loop()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return busy_ || quit_; });
        // Woken with no job means quit_ is set; with both set the job is done first and the next
        // round returns.
        if (!busy_) return;
        // The job's fields are not touched by the chain while busy_ is set.
        lock.unlock();
        std::string why;
        try {
            // The chain's growing files reach the disk before the checkpoint that records their
            // lengths. In the other order a power cut could leave a checkpoint that counts bytes
            // its files lack, which reopenAt refuses.
            for (int fd : fds_)
                if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
                    fail("cannot sync a file of " + folderOf(path_) + ": " + std::strerror(errno));
            const std::string header = headerText(head_, state_.size());
            const std::string trailer = trailerText(header, state_);
            // Passed as three pieces, so that the state is not copied once more to join them.
            writeDurably(path_, {header, state_, trailer});
        } catch (const Failure& e) {
            why = e.what();
        } catch (const std::bad_alloc&) {
            why = "out of memory while writing " + path_;
        }
        lock.lock();
        // Set under one lock with busy_, so whoever wait lets through sees this job's result; an
        // empty text means it was written.
        error_ = why;
        busy_ = false;
        cv_.notify_all();
    }
}
