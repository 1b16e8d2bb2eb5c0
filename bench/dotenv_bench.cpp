// `.env` loading against the size of the file. Parsing: lines that each substitute a variable
// ("Kn=$X") at N and 10 N lines, beside plain assignments ("Kn=v") of the same count. A look-up
// that walked the variables read so far made the substitutions quadratic; linear parsing keeps
// 10 N at about ten times N, and a substitution line near the cost of a plain one. Loading: the
// whole load of N and 10 N new variables (setting them one by one was quadratic too), each in a
// fresh process so that the benchmark's environment stays as it was.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "dotenv.hpp"

extern char** environ;

using namespace quorvel;

namespace {

constexpr std::int64_t kLines = 10000;

std::string lines(std::int64_t n, bool substitute) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += "K" + std::to_string(i) + (substitute ? "=$X\n" : "=v\n");
    return out;
}

void BM_Parse(benchmark::State& state) {
    const std::string text = lines(state.range(0), state.range(1) != 0);
    for (auto _ : state) {
        auto r = dotenv::parse(text);
        if (r.error || std::int64_t(r.vars.size()) != state.range(0)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)
    ->ArgNames({"lines", "substitute"})
    ->Args({kLines, 0})
    ->Args({kLines, 1})
    ->Args({10 * kLines, 0})
    ->Args({10 * kLines, 1})
    ->Unit(benchmark::kMillisecond);

// One load in a fresh run of this program (`--load FOLDER`): a fork of the benchmark would pay
// for copying the pages of its heap as the load touches them.
bool run_load(const std::string& folder) {
    std::string self = "/proc/self/exe", flag = "--load", where = folder;
    char* argv[] = {self.data(), flag.data(), where.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file of `lines` substitution lines, or none at all with 0 (the cost of the run alone).
void BM_Load(benchmark::State& state) {
    char folder[] = "/tmp/quorvel-dotenv-bench-XXXXXX";
    if (!::mkdtemp(folder)) return state.SkipWithError("mkdtemp failed");
    const std::filesystem::path file = std::filesystem::path(folder) / ".env";
    std::ofstream(file) << (state.range(0) ? lines(state.range(0), true) : "NOTHING=\n");
    for (auto _ : state)
        if (!run_load(folder)) state.SkipWithError("load failed");
    std::filesystem::remove_all(folder);
}
// 10 N lines of this form stay under the size limit.
BENCHMARK(BM_Load)
    ->ArgNames({"lines"})
    ->Arg(0)
    ->Arg(kLines)
    ->Arg(10 * kLines)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keeps every run's time per iteration (ns) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto& r : runs)
            if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    std::map<std::string, double> ns;
};

void print_ratios(const std::map<std::string, double>& ns) {
    const auto get = [&](std::int64_t n, int substitute) {
        auto it = ns.find("BM_Parse/lines:" + std::to_string(n) + "/substitute:" + std::to_string(substitute));
        return it == ns.end() ? 0.0 : it->second;
    };
    const double small = get(kLines, 1), large = get(10 * kLines, 1);
    const double plain_small = get(kLines, 0), plain_large = get(10 * kLines, 0);
    std::cout << "\nRatios of this run, N = " << kLines
              << " (linear: about 10 and about 1; quadratic: about 100, and growing with N):\n";
    if (small != 0 && large != 0 && plain_small != 0 && plain_large != 0) {
        std::printf("  %-44s %8.1f\n", "parse, substitution lines, 10N over N", large / small);
        std::printf("  %-44s %8.1f\n", "parse, plain lines, 10N over N", plain_large / plain_small);
        std::printf("  %-44s %8.2f\n", "parse, substitution over plain, N lines", small / plain_small);
        std::printf("  %-44s %8.2f\n", "parse, substitution over plain, 10N lines", large / plain_large);
    }
    const auto at = [&](const std::string& name) { auto it = ns.find(name); return it == ns.end() ? 0.0 : it->second; };
    const double run = at("BM_Load/lines:0/real_time");
    const double load_small = at("BM_Load/lines:" + std::to_string(kLines) + "/real_time") - run;
    const double load_large = at("BM_Load/lines:" + std::to_string(10 * kLines) + "/real_time") - run;
    if (run > 0 && load_small > 0 && load_large > 0)
        std::printf("  %-44s %8.1f  (%.1f ms for 10N)\n", "load, run without lines taken off, 10N over N",
                    load_large / load_small, load_large);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--load") return dotenv::load(argv[2]).file ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.ns);
    benchmark::Shutdown();
}
