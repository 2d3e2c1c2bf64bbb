// The words of a command line; see arg_words.h.
#include "arg_words.h"

bool ArgWords::next(ArgWord& w)
{
    if (at_ >= argc_) return false;
    std::string arg = argv_[at_++];
    w = ArgWord();
    if (!rest_ && arg == "--") {
        rest_ = true;
        return next(w);
    }
    if (rest_ || arg.size() < 2 || arg[0] != '-') {
        w.value = std::move(arg);
        return true;
    }
    if (arg == "-h" || arg == "--help") {
        w.kind = ArgWord::Kind::Help;
        return true;
    }
    if (arg == "--version") {
        w.kind = ArgWord::Kind::Version;
        return true;
    }
    w.kind = ArgWord::Kind::Option;
    const size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
        w.name = arg.substr(0, eq);
        w.value = arg.substr(eq + 1);
        w.inlined = true;
    } else {
        w.name = std::move(arg);
    }
    return true;
}

bool ArgWords::takeValue(ArgWord& w)
{
    if (at_ >= argc_) return false;
    w.value = argv_[at_++];
    return true;
}
