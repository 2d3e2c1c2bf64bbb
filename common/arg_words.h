// The words of a command line as the companion commands split them: options
// ("--name", "--name=value", "-o"), the asks for help and the version, and
// the other words, positional. What an option means, whether it takes a
// value and what is said of a problem stays with each command.
#ifndef LAYERGROUP_ARG_WORDS_H
#define LAYERGROUP_ARG_WORDS_H

#include <string>

// One word of the command line.
struct ArgWord {
    enum class Kind {
        Positional,  // a word that is no option: "-", a file name, or anything after "--"
        Help,        // "-h" or "--help"
        Version,     // "--version"
        Option,      // any other word of two characters or more that starts with '-'
    };
    Kind kind = Kind::Positional;
    std::string name;      // Option: the word up to its first '=' when it starts with "--", else the word
    std::string value;     // Positional: the word; Option: what follows the '=' (or takeValue's word), else ""
    bool inlined = false;  // Option: written as --name=value
};

// Reads argv[1..argc-1] word by word.
class ArgWords {
public:
    ArgWords(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The next word into w; false when there is none left. "--" itself is no
    // word: every word after it is positional.
    bool next(ArgWord& w);
    // For an option that takes a value and was not written with '=': the
    // next word, whatever it is, becomes w.value. False when there is none.
    bool takeValue(ArgWord& w);

private:
    int argc_;                // argv's length
    char** argv_;             // the words, argv[0] the command
    int at_ = 1;              // the next word to read
    bool rest_ = false;       // past "--": every word is positional
};

#endif
