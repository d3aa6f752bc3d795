// The two progress displays of the utilities: a line of named percentages and a bar. Each redraw
// backs over what the display's previous redraw wrote, so a display stays on one line; the
// displays keep their counters and spinners for the process, and one thread draws at a time.
#pragma once

#include <cstdio>
#include <string>

namespace zorb {

// The phase that the operations' progress callbacks show ("Formatting drive" and the like).
void set_progress_label(const char* text);
std::string progress_label();

// " <spinner> [label - ]name: NNN% | name: NNN%..."; names ends at a null name and percents has
// one entry per name.
void print_progress(const char* label, const char* const* names, const int* percents, std::FILE* out = stdout);

// "[label: ][====      ] (NNN%)" and, below 100%, a blank and the bar's spinner.
void print_progress_bar(const char* label, int percent, std::FILE* out = stdout);

// Forgets what both displays wrote and restarts their spinners, for a display begun on a fresh
// line after the previous one was ended with a newline.
void reset_progress_displays();

}  // namespace zorb
