// Runs a program's benchmarks with the console report and then prints, for
// each pair named by the program, the ratio of the measured benchmark to its
// reference from the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace tlbench {

// Results are gathered first and compared last. ReportRuns passes each batch on to the console and
// files its figures under the full benchmark name; Finalize then looks up both names of every
// pair, so a pair may name benchmarks in any order of running. RunWithRatios ties this together
// for a program's main. A name that differs from the report's in any character, a suffix such as
// /real_time included, is printed as not run.
struct Ratio {
    std::string measured; // full benchmark names as the report prints them
    std::string reference;
    bool byRate; // compare items per second instead of time per iteration
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as mean or stddev and failed runs leave no entry, so a benchmark
            // that only failed counts as not run.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            // With repetitions the name stays the same and the last one overwrites the earlier
            // figures.
            Figures& f = figures_[run.benchmark_name()];
            // The adjusted time is per iteration in the benchmark's own unit; in nanoseconds, 2.5
            // ms becomes 2,500,000 and compares with a benchmark reported in microseconds.
            f.nanoseconds = run.GetAdjustedRealTime() * NanosecondsPer(run.time_unit);
            auto rate = run.counters.find("items_per_second");
            f.itemsPerSecond = rate == run.counters.end() ? 0.0 : static_cast<double>(rate->second);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratios (measured / reference, same run):\n");
        for (const Ratio& r : ratios_) {
            auto m = figures_.find(r.measured);
            auto ref = figures_.find(r.reference);
            if (m == figures_.end() || ref == figures_.end()) {
                std::printf("  %s / %s: not run\n", r.measured.c_str(), r.reference.c_str());
                continue;
            }
            double a = r.byRate ? m->second.itemsPerSecond : m->second.nanoseconds;
            double b = r.byRate ? ref->second.itemsPerSecond : ref->second.nanoseconds;
            // Below 1 the measured side is faster by time, above 1 by items/s. A reference of 0,
            // as when no item rate was set, prints 0.00 instead of dividing by it.
            std::printf("  %s / %s (%s): %.2f\n", r.measured.c_str(), r.reference.c_str(),
                        r.byRate ? "items/s" : "time", b != 0.0 ? a / b : 0.0);
        }
        std::fflush(stdout);
    }

private:
    struct Figures {
        double nanoseconds = 0;
        double itemsPerSecond = 0;
    };

    static double NanosecondsPer(benchmark::TimeUnit unit) {
        switch (unit) {
        case benchmark::kSecond:
            return 1e9;
        case benchmark::kMillisecond:
            return 1e6;
        case benchmark::kMicrosecond:
            return 1e3;
        default:
            return 1.0;
        }
    }

    std::vector<Ratio> ratios_;
    std::map<std::string, Figures> figures_;
};

inline int RunWithRatios(int argc, char** argv, std::vector<Ratio> ratios) {
    // Initialize takes the library's own flags out of argv, so whatever remains is a mistyped or
    // unknown argument and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace tlbench
