// The count table written whole or not at all, never over a file the user
// did not ask to replace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "import.h"
#include "layergroup.h"
#include "path_parts.h"

namespace {

// Removes the temporary file unless it was put in place.
struct TempFile {
    std::string path;
    int fd = -1;
    bool placed = false;
    ~TempFile()
    {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !placed) ::unlink(path.c_str());
    }
};

// Holds back the signals that end a run from a terminal or a job manager
// while it lives: they act once the table is in place or its temporary file
// gone, never in between.
struct HeldSignals {
    sigset_t old;
    HeldSignals()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
        sigprocmask(SIG_BLOCK, &held, &old);
    }
    ~HeldSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Moves from to to unless something is at to: renameat2's RENAME_NOREPLACE,
// or a hard link where the file system has no such rename. Fails with errno set.
bool moveNoReplace(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from, to) != 0) return false;
    ::unlink(from);
    return true;
}

}  // namespace

void checkOutputPath(const Options& opt)
{
    const std::string& out = opt.out;
    if (out == "-") fail("-o -: give the name of a file; the table is written to a file, whole or not at all");
    if (out.empty() || out.back() == '/') fail("-o " + out + ": give the name of the count table to write, not a folder");
    struct stat st;
    if (::lstat(out.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail("-o " + out + ": it is a folder; give the name of the count table to write");
        for (const std::string& in : opt.inputs) {
            struct stat is;
            if (::stat(in.c_str(), &is) == 0 && ::stat(out.c_str(), &st) == 0 && is.st_dev == st.st_dev &&
                is.st_ino == st.st_ino)
                fail("-o " + out + ": it is the input " + in + "; write the table to another file");
        }
        if (!opt.force) fail(out + " exists: give another name with -o, or --force to replace it");
    }
    const std::string dir = folderOf(out);
    if (::stat(dir.c_str(), &st) != 0) fail("cannot write " + out + ": the folder " + dir + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) fail("cannot write " + out + ": " + dir + " is not a folder");
    if (::access(dir.c_str(), W_OK | X_OK) != 0) fail("cannot write " + out + ": the folder " + dir + ": " + std::strerror(errno));
}

void writeWhole(const std::string& path, const std::string& text, bool replace)
{
    const HeldSignals held;  // released last, once tmp is placed or removed
    TempFile tmp;
    std::string name = folderOf(path) + "/." + baseOf(path) + ".XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // O_EXCL on a fresh name: a file or a link already there is never opened.
    tmp.fd = ::mkstemp(buf.data());
    if (tmp.fd < 0) fail("cannot create a file beside " + path + ": " + std::strerror(errno));
    tmp.path = buf.data();
    // mkstemp makes the file readable by its owner only; a table is as any file the user makes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(tmp.fd, 0666 & ~mask) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(tmp.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write " + path + ": " + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
    if (::fsync(tmp.fd) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
    if (replace) {
        if (std::rename(tmp.path.c_str(), path.c_str()) != 0) fail("cannot replace " + path + ": " + std::strerror(errno));
    } else if (!moveNoReplace(tmp.path.c_str(), path.c_str())) {
        if (errno == EEXIST) fail(path + " exists (it appeared while the table was made): give another name with -o, or --force to replace it");
        fail("cannot create " + path + ": " + std::strerror(errno));
    }
    tmp.placed = true;
}
