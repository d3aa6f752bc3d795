// Every benchmark program's start and run: the benchmark library's own report, with its context
// lines passed through but for its warning that the library was built for debugging, which reads
// as if this program were. That warning says how the system's benchmark library was built, not
// how this program or the driver were: it is said once, in these words, instead.
#pragma once
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace benchrig {

#ifdef NDEBUG
constexpr const char *kBuildNote =
    "note: the system's benchmark library was built for debugging (its own bookkeeping only); this "
    "program and the driver it runs are built optimised";
#else
constexpr const char *kBuildNote =
    "note: the system's benchmark library was built for debugging, and so is this program (a debug "
    "preset): its figures are not the driver's speed";
#endif

class noted_reporter : public benchmark::BenchmarkReporter {
  public:
    explicit noted_reporter(const std::string &format) {
        if (format == "json")
            inner_ = std::make_unique<benchmark::JSONReporter>();
        else if (format == "csv") {
            // Deprecated by the library, and what bench/unit_fio.sh reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            inner_ = std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
        }
        else
            inner_ = std::make_unique<benchmark::ConsoleReporter>(console_options());
    }
    bool ReportContext(const Context &context) override {
        std::ostringstream err;
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&err);
        const bool ok = inner_->ReportContext(context);
        inner_->SetErrorStream(&GetErrorStream());
        std::istringstream lines(err.str());
        std::string line;
        while (std::getline(lines, line))
            GetErrorStream() << (line.find("Library was built as DEBUG") != std::string::npos ? kBuildNote : line)
                             << "\n";
        return ok;
    }
    void ReportRuns(const std::vector<Run> &runs) override { inner_->ReportRuns(runs); }
    void Finalize() override { inner_->Finalize(); }

    // The display flags as the library's own console reporter takes them.
    struct flags {
        std::string format = "console";
        std::string color = "auto";
        bool tabular = false;
    };
    static flags &given() {
        static flags f;
        return f;
    }

  private:
    static benchmark::ConsoleReporter::OutputOptions console_options() {
        const flags &f = given();
        int o = benchmark::ConsoleReporter::OO_None;
        const bool color = f.color == "true" || f.color == "yes" || f.color == "1" ||
                           (f.color == "auto" && isatty(fileno(stdout)) && getenv("TERM") && strcmp(getenv("TERM"), "dumb"));
        if (color) o |= benchmark::ConsoleReporter::OO_Color;
        if (f.tabular) o |= benchmark::ConsoleReporter::OO_Tabular;
        return static_cast<benchmark::ConsoleReporter::OutputOptions>(o);
    }
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

// benchmark::Initialize, keeping the display flags it takes from the command line.
inline void initialize(int *argc, char **argv) {
    auto value = [](const char *arg, const char *flag, std::string *out) {
        const size_t n = strlen(flag);
        if (strncmp(arg, flag, n) != 0) return false;
        *out = arg[n] == '=' ? arg + n + 1 : (arg[n] ? "" : "true");
        return arg[n] == '=' || !arg[n];
    };
    noted_reporter::flags &f = noted_reporter::given();
    for (int i = 1; i < *argc; ++i) {
        std::string v;
        if (value(argv[i], "--benchmark_format", &v)) f.format = v;
        else if (value(argv[i], "--benchmark_color", &v)) f.color = v;
        else if (value(argv[i], "--benchmark_counters_tabular", &v)) f.tabular = v == "true" || v == "1" || v == "yes";
    }
    benchmark::Initialize(argc, argv);
}

inline size_t run_specified() {
    noted_reporter r(noted_reporter::given().format);
    return benchmark::RunSpecifiedBenchmarks(&r);
}

}  // namespace benchrig
