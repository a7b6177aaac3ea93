// Shared pieces of the benchmarks that time two variants side by side and print their ratio:
// the thread CPU clock, a reporter that keeps each benchmark's counters (the median's when
// repetitions run), and start-up with five repetitions unless the command line sets them.
#pragma once

#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Nanoseconds of CPU time used by the calling thread: blocks timed this way see the same
// machine load whatever else runs.
inline double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Console output as usual; keeps the user counters of each benchmark for a closing summary.
class CounterReporter : public benchmark::ConsoleReporter {
public:
    CounterReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            Kept& kept = d_kept[run.run_name.str()];
            if (kept.median && !median) continue;
            kept.median = median;
            for (const auto& [name, counter] : run.counters) kept.counters[name] = counter.value;
        }
    }
    // Benchmark name -> counter name -> value.
    std::map<std::string, std::map<std::string, double>> counters() const {
        std::map<std::string, std::map<std::string, double>> out;
        for (const auto& [name, kept] : d_kept) out[name] = kept.counters;
        return out;
    }

private:
    struct Kept {
        bool median = false;
        std::map<std::string, double> counters;
    };
    std::map<std::string, Kept> d_kept;
};

// benchmark::Initialize with five repetitions reported as aggregates unless the command line
// chooses; false when an argument is not understood.
inline bool initializeWithRepetitions(int argc, char** argv) {
    static std::vector<char*> args;
    args.assign(argv, argv + argc);
    bool repetitions = false;
    for (int i = 1; i < argc; ++i)
        repetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    static char kRepetitions[] = "--benchmark_repetitions=5";
    static char kAggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(kRepetitions);
        args.push_back(kAggregates);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace bench
