// Starting a child: what the program's own start costs against a bare posix_spawn of the same
// program in the same run. A tool probe and an adb run start this way; the start itself is a
// small part of either, but every run pays it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace {

using namespace quorvel;

const char* const kTrue = "/bin/true";

void BM_BarePosixSpawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kTrue), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, kTrue, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("posix_spawn");
        int st = 0;
        ::waitpid(pid, &st, 0);
    }
}

rt::ChildSpec true_spec(rt::AtEnd at_end) {
    rt::ChildSpec spec;
    spec.program = kTrue;
    spec.at_end = at_end;
    return spec;
}

// Both pipes and the wait, as a tool probe has them.
void BM_RunBlocking(benchmark::State& state) {
    const rt::ChildSpec spec = true_spec(static_cast<rt::AtEnd>(state.range(0)));
    for (auto _ : state) {
        auto out = rt::run_blocking(spec);
        if (!out || !out->status.success()) state.SkipWithError("run_blocking");
    }
}

// The same from a thread of the blocking pool, where the program's probes and uv runs start.
void BM_RunBlockingOffloaded(benchmark::State& state) {
    const rt::ChildSpec spec = true_spec(rt::AtEnd::Interrupt);
    for (auto _ : state) {
        auto job = [&spec] { return rt::run_blocking(spec); };
        auto out = rt::block_on(rt::offload(std::move(job)));
        if (!out || !out->status.success()) state.SkipWithError("run_blocking");
    }
}

// Several threads starting children at once, as the page's start-up checks do.
void BM_RunBlockingFromThreads(benchmark::State& state) {
    const rt::ChildSpec spec = true_spec(rt::AtEnd::Interrupt);
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                for (int k = 0; k < 10; ++k) (void)rt::run_blocking(spec);
            });
        for (auto& t : pool) t.join();
    }
    state.SetItemsProcessed(state.iterations() * threads * 10);
}

}  // namespace

BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond);
// 0: a child the program ends (its own group, ends with the program); 3: one handed to the user.
BENCHMARK(BM_RunBlocking)->Arg(static_cast<int>(rt::AtEnd::Interrupt))->Arg(static_cast<int>(rt::AtEnd::Outlive))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunBlockingOffloaded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunBlockingFromThreads)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
