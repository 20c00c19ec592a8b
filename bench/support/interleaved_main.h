// The main of the micro benchmarks that compare two ways of doing one job: repeated runs in
// random interleaving, only the aggregates reported, so the medians compare fairly on a busy machine.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace benchtiming {

inline int run_interleaved(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=7";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchtiming
