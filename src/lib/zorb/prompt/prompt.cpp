#include "prompt/prompt.h"

#include <cstring>

namespace zorb {
namespace {

constexpr char default_question[] = "Do you wish to continue [y/n]? ";
constexpr int answer_length = 127;

// Reads one answer line, keeping its first characters. The rest of a longer line is dropped
// rather than left to be read as the next answer. False at the end of the input.
bool read_answer(std::FILE* in, char (&answer)[answer_length + 1]) {
    if (std::fgets(answer, sizeof answer, in) == nullptr) return false;
    if (std::strchr(answer, '\n') == nullptr) {
        for (int c; (c = std::fgetc(in)) != EOF && c != '\n';) {
        }
    }
    return true;
}

}  // namespace

int confirm_prompt(const char* header, const char* question, std::FILE* in, std::FILE* out) {
    if (header != nullptr) std::fputs(header, out);
    for (;;) {
        std::fputs(question != nullptr ? question : default_question, out);
        std::fflush(out);
        char answer[answer_length + 1];
        if (!read_answer(in, answer)) return 0;
        if (answer[0] == 'y' || answer[0] == 'Y') return 1;
        if (answer[0] == 'n' || answer[0] == 'N') return 0;
    }
}

}  // namespace zorb
