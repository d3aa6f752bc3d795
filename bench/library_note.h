// Every benchmark program's start and run: the benchmark library's own report, with its context
// lines passed through but for its warning that the library was built for debugging, which reads
// as if this program were. That warning says how the system's benchmark library was built, not
// how this program or the driver were: it is said once, in these words, instead.
#pragma once
#include <benchmark/benchmark.h>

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
            inner_ = std::make_unique<benchmark::ConsoleReporter>();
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

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
};

inline std::string &display_format() {
    static std::string f = "console";
    return f;
}

// benchmark::Initialize, keeping the display format it takes from the command line.
inline void initialize(int *argc, char **argv) {
    const char *flag = "--benchmark_format=";
    for (int i = 1; i < *argc; ++i)
        if (strncmp(argv[i], flag, strlen(flag)) == 0) display_format() = argv[i] + strlen(flag);
    benchmark::Initialize(argc, argv);
}

inline size_t run_specified() {
    noted_reporter r(display_format());
    return benchmark::RunSpecifiedBenchmarks(&r);
}

}  // namespace benchrig
