// A chain's state as bytes: every field of ChainState bit for bit
// (integers little-endian, reals as their IEEE-754 bits), for the
// checkpoints of layergroup-chains and for samplers that keep states of
// their own (a tempered chain's rungs, Sampler::saveState). The run-time
// machinery of MODEL is left out: no bit of a state depends on it.
#ifndef LAYERGROUP_SAMPLER_STATE_BYTES_H
#define LAYERGROUP_SAMPLER_STATE_BYTES_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "layergroup.h"

namespace statebytes {

class Encoder {
public:
    explicit Encoder(std::string& to) : out(to) {}
    std::string& out;  // the bytes so far

    void u64(uint64_t x)
    {
        for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
    }
    void i32(int x)
    {
        const uint32_t u = static_cast<uint32_t>(x);
        for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    }
    void f64(double x)
    {
        uint64_t u;
        std::memcpy(&u, &x, sizeof u);
        u64(u);
    }
    void one(int x) { i32(x); }
    void one(double x) { f64(x); }
    template <class T>
    void vec(const std::vector<T>& v)
    {
        u64(v.size());
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // The host's bytes are the file's: a large state is copied whole.
        if (!v.empty()) out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
#else
        for (T x : v) one(x);
#endif
    }
    template <class T, size_t N>
    void arr(const std::array<T, N>& v)
    {
        for (T x : v) one(x);
    }
    template <class T>
    void mat(const Mat<T>& m)
    {
        i32(m.rows);
        i32(m.cols);
        vec(m.v);
    }
    void raw(const void* p, size_t n)
    {
        u64(n);
        out.append(static_cast<const char*>(p), n);
    }
};

// Thrown by the decoder on bytes that do not hold a state.
struct Malformed {
    std::string what;  // what did not fit
};

class Decoder {
public:
    explicit Decoder(std::string_view in) : in_(in) {}
    bool done() const { return at_ == in_.size(); }

    uint64_t u64()
    {
        need(8);
        uint64_t x = 0;
        for (int i = 0; i < 8; i++) x |= static_cast<uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 8;
        return x;
    }
    int i32()
    {
        need(4);
        uint32_t u = 0;
        for (int i = 0; i < 4; i++) u |= static_cast<uint32_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 4;
        int x;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }
    double f64()
    {
        uint64_t u = u64();
        double x;
        std::memcpy(&x, &u, sizeof x);
        return x;
    }
    void one(int& x) { x = i32(); }
    void one(double& x) { x = f64(); }
    template <class T>
    void vec(std::vector<T>& v)
    {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8, "a vector of 32-bit integers or 64-bit reals");
        const uint64_t n = count(sizeof(T));
        v.resize(n);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (n) std::memcpy(v.data(), in_.data() + at_, n * sizeof(T));
        at_ += n * sizeof(T);
#else
        for (T& x : v) one(x);
#endif
    }
    template <class T, size_t N>
    void arr(std::array<T, N>& v)
    {
        for (T& x : v) one(x);
    }
    template <class T>
    void mat(Mat<T>& m)
    {
        m.rows = i32();
        m.cols = i32();
        vec(m.v);
        if (m.rows < 0 || m.cols < 0 || m.v.size() != static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols))
            throw Malformed{"a matrix whose entries do not match its size"};
    }
    std::string_view raw()
    {
        const uint64_t n = count(1);
        std::string_view s = in_.substr(at_, n);
        at_ += n;
        return s;
    }

private:
    void need(size_t n)
    {
        if (in_.size() - at_ < n) throw Malformed{"the state ends early"};
    }
    // A length read before as many items of `width` bytes.
    uint64_t count(size_t width)
    {
        const uint64_t n = u64();
        if (n > (in_.size() - at_) / width) throw Malformed{"a length beyond the end of the state"};
        return n;
    }

    std::string_view in_;  // the state's bytes
    size_t at_ = 0;        // bytes read so far
};

// Appends every field of model's ChainState to e.
void putModel(Encoder& e, const MODEL& model);
// Reads what putModel wrote into model's ChainState (its machinery as it
// was); throws Malformed on bytes that do not hold a state.
void getModel(Decoder& d, MODEL& model);
// Why the state cannot drive a chain on data, or "" when it can: every size
// as the sampler makes it, every cluster number in range.
std::string misfit(const MODEL& model, const DATA& data);

}  // namespace statebytes

#endif
