#include "progress/progress.h"

#include <cstdarg>
#include <mutex>

namespace zorb {
namespace {

constexpr char spinner[] = {'/', '-', '\\', '|'};
constexpr int spinner_length = sizeof spinner;
constexpr int bar_width = 20;
constexpr int percent_per_mark = 5;

struct display_state {
    int written = 0;  // characters of the last redraw, backed over by the next
    int spinner_position = 0;

    char next_spinner() {
        const char c = spinner[spinner_position];
        spinner_position = (spinner_position + 1) % spinner_length;
        return c;
    }
};

display_state line_display;
display_state bar_display;

// The label is set by operation threads while the utility's thread draws, so it has a lock of
// its own; the displays themselves are drawn by one thread.
std::mutex label_lock;
std::string& label_text() {
    static std::string text;
    return text;
}

// Counts what each print wrote so that the next redraw backs over exactly that much.
class counted_output {
public:
    explicit counted_output(std::FILE* out) : out_(out) {}
    __attribute__((format(printf, 2, 3))) void print(const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        const int n = std::vfprintf(out_, format, args);
        va_end(args);
        if (n > 0) count_ += n;
    }
    void text(const char* s) {
        for (; *s != '\0'; ++s) put(*s);
    }
    void put(char c) {
        if (std::fputc(c, out_) != EOF) ++count_;
    }
    int count() const { return count_; }

private:
    std::FILE* out_;
    int count_ = 0;
};

void back_over(display_state& display, std::FILE* out) {
    for (int i = 0; i < display.written; ++i) std::fputc('\b', out);
    display.written = 0;
}

}  // namespace

void set_progress_label(const char* text) {
    std::lock_guard guard(label_lock);
    label_text() = text != nullptr ? text : "";
}

std::string progress_label() {
    std::lock_guard guard(label_lock);
    return label_text();
}

void print_progress(const char* label, const char* const* names, const int* percents, std::FILE* out) {
    back_over(line_display, out);
    counted_output line(out);
    line.print(" %c ", line_display.next_spinner());
    if (label != nullptr) line.print("%s - ", label);
    for (int i = 0; names != nullptr && names[i] != nullptr; ++i) {
        if (i > 0) line.text(" | ");
        line.print("%s: %3d%%", names[i], percents[i]);
    }
    line_display.written = line.count();
    std::fflush(out);
}

void print_progress_bar(const char* label, int percent, std::FILE* out) {
    back_over(bar_display, out);
    counted_output bar(out);
    if (label != nullptr) bar.print("%s: ", label);
    const int marks = percent > 0 ? percent / percent_per_mark : 0;
    bar.put('[');
    for (int i = 0; i < marks; ++i) bar.put('=');
    for (int i = marks; i < bar_width; ++i) bar.put(' ');
    bar.print("] (%3d%%)", percent);
    if (percent < 100) bar.print(" %c", bar_display.next_spinner());
    bar_display.written = bar.count();
    std::fflush(out);
}

void reset_progress_displays() {
    line_display = display_state{};
    bar_display = display_state{};
}

}  // namespace zorb
