// JSON read and write speed: our reader and writer next to RapidJSON (DOM) and nlohmann-json,
// on a 300-byte event and on a 1 MB device list. Prints MB/s for each and the ratios, with no
// goal: the goals are those of the bridge's own workload (json_workload_bench.cpp). The 1 MB
// figures show how the reader and writer scale to documents far larger than the bridge sees.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "json_jnodeio.h"
#include "platform_stddescriptors.h"

namespace {

using NS_JSON::JNode;
using NS_JSON::JNodeIO;

// An access event as the bridge sends it (about 300 bytes).
std::string makeEvent() {
    return R"({"message_type":2,"time":"2024-05-06 12:34:56.789","object_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",)"
           R"("object_name":"Main entrance reader 01","object_type":"Reader","cardholder_id":"000123456",)"
           R"("first_name":"Annabel","last_name":"Example-Smith","message_description":"Access granted: valid card at door"})";
}

// A reader list of about 1 MB.
std::string makeDeviceList() {
    // Items are appended until the text reaches 1,000,000 bytes. The size is checked before each
    // item, so the result ends a little over that, plus the closing "]}".
    std::string out = R"({"message_type":4,"reader_count":0,"readers":[)";
    for (int i = 0; out.size() < 1000000; ++i) {
        // The comma goes before every item but the first, which keeps the array valid JSON.
        if (i) out += ',';
        char item[160];
        // Inside the raw string the backslash is literal, so each description holds an escaped
        // quote (\") that every reader must unescape and every writer must escape again.
        std::snprintf(
            item, sizeof item,
            R"({"reader_id":"%08d-4B1C-9F2A-%012d","description":"Reader %d, building %c, floor %d, door \"%d\""})",
            i, i * 7, i, 'A' + i % 26, i % 12, i % 40);
        out += item;
    }
    out += "]}";
    return out;
}

// Any value other than 0 selects the list. Both texts are built on the first call, during a
// benchmark's setup before its timed loop, so building them never adds to the measured time.
const std::string& document(int which) {
    static const std::string event = makeEvent();
    static const std::string list = makeDeviceList();
    return which == 0 ? event : list;
}

void parseOurs(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    // A fresh JNode each iteration puts building and freeing the tree into the measured cost, as
    // the rapidjson and nlohmann loops do with their own documents.
    for (auto _ : state) {
        JNode node;
        bool ok = JNodeIO::Load(doc.data(), doc.size(), node);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(node);
    }
    // The bytes are the input size times the iterations. For example, 1,000,000 passes over a
    // 300-byte event count as 300 MB. The library turns this into the bytes_per_second counter
    // that Collector reads.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void parseRapid(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.data(), doc.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void parseNlohmann(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto j = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void writeOurs(benchmark::State& state) {
    JNode node;
    // The tree is loaded once outside the loop, so only Save is timed.
    JNodeIO::Load(document(static_cast<int>(state.range(0))), node);
    std::size_t bytes = 0;
    for (auto _ : state) {
        GUniqueBuf out = JNodeIO::Save(node);
        // Write speed counts the bytes each writer produced. These can differ from the input's
        // size, so each library is rated on its own output.
        bytes += static_cast<std::size_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void writeRapid(benchmark::State& state) {
    rapidjson::Document d;
    const std::string& doc = document(static_cast<int>(state.range(0)));
    d.Parse(doc.data(), doc.size());
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        bytes += buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void writeNlohmann(benchmark::State& state) {
    auto j = nlohmann::json::parse(document(static_cast<int>(state.range(0))));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = j.dump();
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Arg 0 is the event and Arg 1 the list. Runs are named like "parse/ours/0", the key printSummary
// builds to find them.
BENCHMARK(parseOurs)->Name("parse/ours")->Arg(0)->Arg(1);
BENCHMARK(parseRapid)->Name("parse/rapidjson")->Arg(0)->Arg(1);
BENCHMARK(parseNlohmann)->Name("parse/nlohmann")->Arg(0)->Arg(1);
BENCHMARK(writeOurs)->Name("write/ours")->Arg(0)->Arg(1);
BENCHMARK(writeRapid)->Name("write/rapidjson")->Arg(0)->Arg(1);
BENCHMARK(writeNlohmann)->Name("write/nlohmann")->Arg(0)->Arg(1);

// Keeps the MB/s of every run for the closing table.
class Collector : public benchmark::ConsoleReporter {
public:
    // Maps run names such as "write/rapidjson/1" to MB/s, which is bytes_per_second divided by
    // 1e6.
    std::map<std::string, double> mbps;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // With repetitions the mean stands for the runs (it comes after them).
            const bool use = run.run_type == Run::RT_Iteration ||
                             (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean");
            auto it = run.counters.find("bytes_per_second");
            // A later entry with the same name replaces an earlier one. With repetitions, the mean
            // follows its single runs and is what stays.
            if (use && it != run.counters.end()) mbps[run.run_name.str()] = it->second.value / 1e6;
        }
        // Hands the runs on so the usual console table still prints.
        ConsoleReporter::ReportRuns(runs);
    }
};

void printSummary(const Collector& c) {
    std::printf("\n%-6s %-7s %10s %10s %10s %10s %10s\n", "op", "doc", "ours", "rapidjson",
                "nlohmann", "ours/rj", "ours/nl");
    for (const char* op : {"parse", "write"}) {
        for (int doc = 0; doc < 2; ++doc) {
            auto get = [&](const char* lib) {
                auto it = c.mbps.find(std::string(op) + "/" + lib + "/" + std::to_string(doc));
                // A run filtered out on the command line shows as 0.0.
                return it == c.mbps.end() ? 0.0 : it->second;
            };
            const double ours = get("ours"), rj = get("rapidjson"), nl = get("nlohmann");
            // A ratio above 1 means ours is faster; for example, 400 against 200 MB/s prints 2.00.
            // A missing rival prints 0 rather than dividing by zero.
            const double vsRj = rj > 0 ? ours / rj : 0, vsNl = nl > 0 ? ours / nl : 0;
            std::printf("%-6s %-7s %10.1f %10.1f %10.1f %10.2f %10.2f\n", op, doc ? "1MB" : "event",
                        ours, rj, nl, vsRj, vsNl);
        }
    }
    std::printf("(MB/s)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags the library knows from argv, so anything left over is
    // unrecognised and the program exits with 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    // The collector must see every run before printSummary reads its map.
    benchmark::RunSpecifiedBenchmarks(&collector);
    printSummary(collector);
    benchmark::Shutdown();
    return 0;
}
