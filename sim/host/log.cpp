#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <deque>
#include <vector>

#include "ctl/hostctl.h"
#include "host/log.h"

namespace {

struct log_sink {
    std::mutex m;
    std::deque<std::string> lines;  // the most recent kKeptLines lines
    std::string partial;
    FILE *file = nullptr;
    bool echo = false;
};

log_sink &sink() {
    static log_sink *s = new log_sink;  // lives for the whole process: log lines come until the end
    return *s;
}

// Enough for any test; a long hostsim run keeps its whole log in the file only.
constexpr size_t kKeptLines = 200000;

void emit_line(log_sink &s, const std::string &line) {
    s.lines.push_back(line);
    if (s.lines.size() > kKeptLines) s.lines.pop_front();
    if (s.file) {
        fputs(line.c_str(), s.file);
        fputc('\n', s.file);
        fflush(s.file);
    }
    if (s.echo) fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

HOST_API void host_log_write(const char *text) {
    log_sink &s = sink();
    std::lock_guard<std::mutex> g(s.m);
    for (const char *p = text; *p; ++p) {
        if (*p == '\n') {
            emit_line(s, s.partial);
            s.partial.clear();
        } else {
            s.partial.push_back(*p);
        }
    }
    // A message without a line end stays a line of its own: the kernel log is message based.
    if (!s.partial.empty()) {
        emit_line(s, s.partial);
        s.partial.clear();
    }
}

HOST_API int host_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    return vsnprintf(buf, size, fmt, ap);
}

HOST_API void host_dump_stack(void) {
    void *frames[64];
    int n = backtrace(frames, 64);
    char **names = backtrace_symbols(frames, n);
    host_log_write("Call Trace:\n");
    for (int i = 1; i < n; ++i) {
        char line[512];
        snprintf(line, sizeof line, " [<%p>] %s\n", frames[i], names ? names[i] : "?");
        host_log_write(line);
    }
    free(names);
}

namespace hostctl {

std::vector<std::string> log_lines() {
    log_sink &s = sink();
    std::lock_guard<std::mutex> g(s.m);
    return std::vector<std::string>(s.lines.begin(), s.lines.end());
}

void log_clear() {
    log_sink &s = sink();
    std::lock_guard<std::mutex> g(s.m);
    s.lines.clear();
}

bool log_to_file(const std::string &path) {
    log_sink &s = sink();
    std::lock_guard<std::mutex> g(s.m);
    if (s.file) fclose(s.file);
    s.file = nullptr;
    if (path.empty()) return true;
    s.file = fopen(path.c_str(), "a");
    return s.file != nullptr;
}

void log_echo(bool on) {
    log_sink &s = sink();
    std::lock_guard<std::mutex> g(s.m);
    s.echo = on;
}

}  // namespace hostctl
