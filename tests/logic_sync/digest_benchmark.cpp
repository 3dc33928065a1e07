// digestFD throughput on a 64 MiB file against coreutils' sha256sum on the
// same file, in the same run. Prints the throughput ratio at the end
// (digestFD / sha256sum; above 1 means digestFD is faster).
#include "file_transaction.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// Measures how fast digestFD hashes a 64 MiB file against spawning sha256sum on the same file.
// main first writes the file, then runs both benchmarks through a reporter that records each run's
// real time by benchmark name, prints the sha256sum time divided by the digestFD time and removes
// the file. Because both benchmarks process the same bytes per iteration, that time ratio is the
// throughput ratio.
extern char** environ;

namespace {

// 64 << 20 is 67,108,864 bytes, written as 64 chunks of one mebibyte each.
constexpr size_t kFileSize = 64u << 20;
std::string gFile;

void makeFile() {
    char templ[] = "/tmp/velmarine-digest-XXXXXX";
    int fd = mkstemp(templ);
    gFile = templ;
    std::vector<unsigned char> chunk(1 << 20);
    // An xorshift generator with a fixed non-zero seed fills the file with the same bytes on every
    // run; a zero state would stay zero forever.
    uint32_t x = 2463534242u;
    for (size_t written = 0; written < kFileSize; written += chunk.size()) {
        for (auto& b : chunk) {
            x ^= x << 13; x ^= x >> 17; x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        // A short write aborts, since a smaller file would make the bytes-per-iteration figure
        // wrong.
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    close(fd);
}

void BM_DigestFD(benchmark::State& state) {
    for (auto _ : state) {
        int fd = open(gFile.c_str(), O_RDONLY);
        // The file is opened inside the timed loop, so open and close count toward digestFD's time
        // just as sha256sum pays for opening the file itself.
        auto digest = velmarine::logic_sync::digestFD(fd);
        close(fd);
        if (!digest) state.SkipWithError("digest failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_Sha256sum(benchmark::State& state) {
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output of sha256sum goes to /dev/null so its hash line does not mix with the
        // benchmark report.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        std::string file = gFile;
        char name[] = "sha256sum";
        // argv needs non-const strings, hence the local copies of the name and the path.
        char* argv[] = {name, file.data(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
        int status = 0;
        // Waiting for the child makes each iteration cover the whole sha256sum run, including its
        // start-up.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

// Real time is used because sha256sum runs in a child process whose CPU time the parent's CPU
// timer does not count.
BENCHMARK(BM_DigestFD)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    makeFile();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys carry the suffixes that the registration options add to the names; a missing key
    // reads as 0 and the ratio is not printed.
    const double ours = reporter.seconds["BM_DigestFD/min_time:2.000/real_time"];
    const double theirs = reporter.seconds["BM_Sha256sum/min_time:2.000/real_time"];
    if (ours > 0 && theirs > 0)
        std::printf("digestFD throughput / sha256sum throughput on 64 MiB: %.3f (goal >= 0.9)\n", theirs / ours);
    unlink(gFile.c_str());
    benchmark::Shutdown();
    return 0;
}
