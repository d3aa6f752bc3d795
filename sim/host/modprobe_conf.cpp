// The module loader's configuration folder: the "options" lines for a module in etc/modprobe.d.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/hostctl_module.h"

namespace hostctl {
namespace {

// The loader takes '-' and '_' in module names as the same character.
std::string canonical_module(std::string name) {
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The words of a line; a double quote groups blanks into a word and is itself dropped, as the
// kernel does when it splits a module's argument text.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, in_word = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (blank(c) && !quoted) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

}  // namespace

std::vector<std::string> module_options_in_text(const std::string &text, const std::string &module) {
    std::vector<std::string> out;
    const std::string wanted = canonical_module(module);
    std::istringstream in(text);
    std::string line, joined;
    while (std::getline(in, line)) {
        // A backslash at the end of a line carries it on into the next.
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        std::vector<std::string> words = words_of(joined);
        joined.clear();
        if (words.size() < 2 || words[0][0] == '#' || words[0] != "options") continue;
        if (canonical_module(words[1]) != wanted) continue;
        out.insert(out.end(), words.begin() + 2, words.end());
    }
    return out;
}

std::vector<std::string> module_options_from_folder(const std::string &folder, const std::string &module) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0) names.push_back(name);
        }
        closedir(d);
    }
    // The files are read in the order of their names, so a later one's setting wins.
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string &name : names) {
        std::ifstream file(folder + "/" + name);
        std::stringstream text;
        text << file.rdbuf();
        const std::vector<std::string> found = module_options_in_text(text.str(), module);
        out.insert(out.end(), found.begin(), found.end());
    }
    return out;
}

}  // namespace hostctl
