// SHA-256 through OpenSSL's libcrypto (EVP interface).
#include "checksum.h"

#include "layergroup.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

Sha256::Sha256() : ctx_(EVP_MD_CTX_new())
{
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::bad_alloc();
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::add(std::string_view bytes)
{
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex()
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n) != 1)
        throw std::runtime_error("SHA-256 final failed");
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (unsigned int i = 0; i < n; i++) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view bytes)
{
    Sha256 h;
    h.add(bytes);
    return h.hex();
}

std::string sha256OfFile(const std::string& path)
{
    // Opened without waiting (a named pipe would block until a writer comes).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("cannot read " + path + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    const bool known = ::fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode))
        fail("cannot read " + path + ": " + (known ? "not a regular file" : std::strerror(errno)));
    Sha256 h;
    std::string buf(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, &buf[0], buf.size());
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read " + path + ": " + std::strerror(errno));
        h.add(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return h.hex();
}

std::string sealText(std::string body)
{
    const std::string digest = sha256Hex(body);
    return body + "sha256\t" + digest + "\n";
}

Unsealed unseal(std::string_view text)
{
    Unsealed u;
    u.body = text;
    const size_t kSeal = 7 + 64 + 1;  // "sha256\t", the digest, "\n"
    if (text.size() < kSeal || text.back() != '\n') return u;
    const std::string_view seal = text.substr(text.size() - kSeal);
    if (seal.substr(0, 7) != "sha256\t" || (text.size() > kSeal && text[text.size() - kSeal - 1] != '\n')) return u;
    const std::string_view digest = seal.substr(7, 64);
    if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return u;
    u.sealed = true;
    u.body = text.substr(0, text.size() - kSeal);
    u.intact = sha256Hex(u.body) == digest;
    return u;
}
