// Log lines per second through the log hub into the rotating log file, in the bridge's own
// configuration ("../work/logs", "wrapper.txt", rotated above 5000000 bytes), against a bare
// write() loop appending the same lines to a file. The page cache's rate for large writes is
// printed as the limit either can reach.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_paired.h"
#include "core_log.h"
#include "core_v2masterlogger.h"
#include "kutl_simplelogger.h"
#include "platform_stddescriptors.h"

namespace {

constexpr std::int32_t kRotateAbove = 5000000;

// A program folder "bin" beside "work/logs", entered for the life of the object, as the bridge
// runs.
class ProgramFolder {
public:
    ProgramFolder() {
        char templ[] = "/tmp/kutl_simplelogger_bench.XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        d_root = templ;
        std::filesystem::create_directories(d_root + "/bin");
        std::filesystem::create_directories(d_root + "/work/logs");
        d_previous = std::filesystem::current_path();
        std::filesystem::current_path(d_root + "/bin");
    }
    ~ProgramFolder() {
        std::filesystem::current_path(d_previous);
        std::filesystem::remove_all(d_root);
    }

private:
    std::string d_root;
    std::filesystem::path d_previous;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a typical bridge line looks like in the file, for the bare loop.
std::string fileLine(int reader) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
    char line[256];
    std::snprintf(line, sizeof(line),
                  "\n%s [INFO] {0} Wrapper::pollStatus - reader %d: mode %s, door %s", stamp,
                  reader, "card_only", "closed");
    return line;
}

void BM_HubIntoRotatingFile(benchmark::State& state) {
    ProgramFolder folder;
    auto* logger = new NS_KUTL::SimpleLogger("../work/logs", "wrapper.txt", kRotateAbove, 1);
    NS_CORE::MasterLogger::instance().setImpl(logger);
    int reader = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        NS_LOG_RAW(NS_CORE::LOG_INFO, "Wrapper::pollStatus - reader %d: mode %s, door %s", reader,
                   "card_only", "closed");
        reader = (reader + 1) % 1000;
    }
    logger->flush();
    const double seconds = secondsSince(start);
    NS_CORE::MasterLogger::instance().setImpl(nullptr);
    state.counters["lines_per_s"] = static_cast<double>(state.iterations()) / seconds;
}

void BM_BareWriteLoop(benchmark::State& state) {
    ProgramFolder folder;
    const int fd = ::open("../work/logs/bare.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) lines.push_back(fileLine(i));
    std::size_t size = 0;
    int reader = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const std::string& line = lines[static_cast<std::size_t>(reader)];
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::abort();
        size += line.size();
        if (size > static_cast<std::size_t>(kRotateAbove)) {  // keep the file as small as the log
            if (::ftruncate(fd, 0) != 0) std::abort();
            size = 0;
        }
        reader = (reader + 1) % 1000;
    }
    const double seconds = secondsSince(start);
    ::close(fd);
    state.counters["lines_per_s"] = static_cast<double>(state.iterations()) / seconds;
}

// Large appends: how fast the page cache takes bytes at all.
void BM_PageCacheWrite(benchmark::State& state) {
    ProgramFolder folder;
    const int fd = ::open("../work/logs/block.bin", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    const std::string block(1 << 20, 'x');
    std::size_t size = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            std::abort();
        size += block.size();
        if (size >= 64u << 20) {
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
            size = 0;
        }
    }
    const double seconds = secondsSince(start);
    ::close(fd);
    state.counters["bytes_per_s"] =
        static_cast<double>(state.iterations()) * static_cast<double>(block.size()) / seconds;
}

BENCHMARK(BM_HubIntoRotatingFile)->UseRealTime();
BENCHMARK(BM_BareWriteLoop)->UseRealTime();
BENCHMARK(BM_PageCacheWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    // The hub is built on this thread, which makes it the one allowed to install back-ends.
    NS_CORE::MasterLogger::instance();
    if (!bench::initializeWithRepetitions(argc, argv)) return 1;
    bench::CounterReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto counters = reporter.counters();
    auto value = [&](const std::string& bench, const char* counter) {
        const auto b = counters.find(bench + "/real_time");
        if (b == counters.end()) return 0.0;
        const auto c = b->second.find(counter);
        return c == b->second.end() ? 0.0 : c->second;
    };
    const double hub = value("BM_HubIntoRotatingFile", "lines_per_s");
    const double bare = value("BM_BareWriteLoop", "lines_per_s");
    const double cache = value("BM_PageCacheWrite", "bytes_per_s");
    const double lineBytes = static_cast<double>(fileLine(500).size());
    std::printf("\nlines through the hub into wrapper.txt: %12.0f lines/s\n", hub);
    std::printf("bare write() loop, same lines:          %12.0f lines/s\n", bare);
    if (bare > 0) std::printf("ratio hub / bare:                        %12.2f\n", hub / bare);
    std::printf(
        "page cache, 1 MiB writes:                %12.0f MB/s = %.0f lines/s of %.0f bytes\n",
        cache / 1e6, lineBytes > 0 ? cache / lineBytes : 0.0, lineBytes);
    benchmark::Shutdown();
    return 0;
}
