/*
 * Checks the yes/no prompt by feeding it scripted answers and comparing both its result and the
 * exact text it wrote. The first test passes its own streams, with a pipe as input, and runs a
 * table of answers. The second runs the prompt in a child process whose standard input and output
 * are redirected, since the short form of the call takes no streams.
 */
#include "prompt/prompt.h"

#include "captured_output.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The read end of a pipe that holds the answers and then ends, as a stream.
std::FILE* answers_stream(const std::string& answers) {
    // The answers are written before anyone reads, which works because they are short enough for
    // the pipe's buffer. Closing the write end lets the reader reach end of input, and the
    // returned stream owns the read end, so fclose releases it.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(fds[1]);
    return fdopen(fds[0], "r");
}

const char* const ask = "Do you wish to continue [y/n]? ";

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

TEST(ConfirmPrompt, AnswersThroughAPipe) {
    const std::string long_x(127, 'x');
    const struct {
        const char* name;
        const char* header;
        const char* question;
        std::string answers;
        int result;
        int asked;
    } cases[] = {
        {"yes", nullptr, nullptr, "y\n", 1, 1},
        {"Yes with a header", "All data on zpn0 will be lost.\n", nullptr, "Yes please\n", 1, 1},
        {"no", nullptr, nullptr, "n\n", 0, 1},
        {"No", nullptr, nullptr, "No\n", 0, 1},
        {"maybe then Y", nullptr, nullptr, "maybe\nY\n", 1, 2},
        {"empty lines ask again", nullptr, nullptr, "\n\n \nn\n", 0, 4},
        {"end of input is no", nullptr, nullptr, "", 0, 1},
        {"junk then end of input", nullptr, nullptr, "maybe\n", 0, 2},
        {"own question, answer without newline", nullptr, "Erase zpn0 [y/n]? ", "y", 1, 1},
        // An answer of the longest length is one answer, its newline included.
        {"longest answer", nullptr, nullptr, long_x + "\ny\n", 1, 2},
        // The tail of an overlong line is not taken as another answer.
        {"overlong line", nullptr, nullptr, long_x + "yes\nn\n", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* in = answers_stream(c.answers);
        ASSERT_NE(in, nullptr);
        // Neither outcome is -1, so a call that left the result unset would fail the check.
        int result = -1;
        const std::string shown =
            captured_output([&](std::FILE* out) { result = zorb::confirm_prompt(c.header, c.question, in, out); });
        std::fclose(in);
        EXPECT_EQ(result, c.result);
        // The header appears once, the question once per answer read, including the attempt that
        // meets end of input.
        EXPECT_EQ(shown, std::string(c.header ? c.header : "") + repeated(c.question ? c.question : ask, c.asked));
    }
}

// A utility asks on its own standard input and output.
TEST(ConfirmPrompt, AsksOnStandardStreams) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child drops its copy of the write end, otherwise its own open descriptor would keep
        // end of input from ever arriving.
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        dup2(fileno(out), STDOUT_FILENO);
        const int answer = zorb::confirm_prompt(nullptr, nullptr);
        // _exit skips the test framework's exit work and does not flush stdio, so the file holds
        // only what was already flushed when the prompt returned.
        _exit(answer == 1 ? 0 : 1);
    }
    close(fds[0]);
    const std::string answers = "what\ny\n";
    ASSERT_EQ(write(fds[1], answers.data(), answers.size()), static_cast<ssize_t>(answers.size()));
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Parent and child share one file offset, which the child's writes have moved to the end of
    // the text.
    std::rewind(out);
    std::string shown;
    for (int c; (c = std::fgetc(out)) != EOF;) shown += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(shown, repeated(ask, 2));
}

}  // namespace
