// SHA-256 digests, as the sha256sum command prints them (64 lower-case hex
// digits), for the records that say which table and settings made a result.
#ifndef LAYERGROUP_CHECKSUM_H
#define LAYERGROUP_CHECKSUM_H

#include <string>
#include <string_view>

// The SHA-256 digest of bytes, in lower-case hex.
std::string sha256Hex(std::string_view bytes);

// SHA-256 fed piece by piece: the same digest as sha256Hex of all pieces joined.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(std::string_view bytes);
    // The digest of everything added; the object is spent afterwards.
    std::string hex();

private:
    void* ctx_;  // the library's digest context
};

// The SHA-256 digest of the regular file at path, read a piece at a time (a
// result file can be gigabytes); fails with "cannot read PATH: reason".
std::string sha256OfFile(const std::string& path);

// Records that carry their own checksum: the text, then a last line
// "sha256<TAB>" + the SHA-256 of every byte before that line + "\n".
std::string sealText(std::string body);
// A sealed text taken apart: its body, and whether the last line is a seal
// and whether it is the body's.
struct Unsealed {
    std::string_view body;                  // the text before the seal (all of it when there is none)
    bool sealed = false;                    // the last line is "sha256<TAB>" and 64 hex digits
    bool intact = false;                    // and those digits are the body's SHA-256
};
Unsealed unseal(std::string_view text);

#endif
