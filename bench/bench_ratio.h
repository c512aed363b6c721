// A Google Benchmark reporter that, after the usual table, prints every
// benchmark's time as a ratio of a reference benchmark measured in the same
// run (names sharing the reference's argument suffix are compared).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

// Stores each benchmark's adjusted real time under its full name while the normal console table
// prints, then in Finalize divides every stored time by the reference's time at the same argument
// suffix.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string reference) : reference_(std::move(reference)) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Aggregate rows and runs that reported an error are skipped, so each name holds one
        // measured time; a repeated name keeps the last one.
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratios against %s (below 1.0 is faster):\n", reference_.c_str());
        for (const auto &[name, t] : times_) {
            // The suffix starts at the first '/', so "crc32_mpeg2_bench/188" yields "/188" and is
            // paired with "zlib_crc32/188"; a name without '/' gets an empty suffix and is paired
            // with the bare reference name.
            std::string suffix = name.substr(name.find('/') == std::string::npos ? name.size() : name.find('/'));
            auto ref = times_.find(reference_ + suffix);
            // No line is printed when the reference did not run at that size or its time is not
            // positive; the reference itself prints 1.00.
            if (ref == times_.end() || ref->second <= 0)
                continue;
            std::printf("  %-40s %.2f\n", name.c_str(), t / ref->second);
        }
    }

private:
    std::string reference_;
    // std::map keeps names sorted, so the ratios print in name order rather than run order.
    std::map<std::string, double> times_;
};

#define BENCH_MAIN_WITH_REFERENCE(ref)                                         \
    int main(int argc, char **argv)                                            \
    {                                                                          \
        benchmark::Initialize(&argc, argv);                                    \
        RatioReporter reporter(ref);                                           \
        benchmark::RunSpecifiedBenchmarks(&reporter);                          \
        benchmark::Shutdown();                                                 \
        return 0;                                                              \
    }
