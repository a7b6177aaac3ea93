// The JSON work the bridge really does, side by side with RapidJSON and nlohmann-json in one
// run: it reads a peer's command (and settings, the same size) and an event-sized object, and
// it writes events and device lists of up to a few thousand entries. Each iteration runs the
// same block through the three libraries on the thread's CPU clock, so that all three see the
// same machine load.
//
// Goals: reader at least 0.5 of RapidJSON's speed and 2x nlohmann's on the event and on the
// command; writer at least 0.8 of RapidJSON's writer on the event and on the device list.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <sys/resource.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_paired.h"
#include "json_jnodeio.h"
#include "platform_stddescriptors.h"

namespace {

using NS_JSON::JNode;
using NS_JSON::JNodeIO;
using NS_JSON::JObjectW;

// An access event as the bridge sends it (about 300 bytes).
const std::string& eventText() {
    static const std::string s_text =
        R"({"message_type":2,"time":"2024-05-06 12:34:56.789","object_id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",)"
        R"("object_name":"Main entrance reader 01","object_type":"Reader","cardholder_id":"000123456",)"
        R"("first_name":"Annabel","last_name":"Example-Smith","message_description":"Access granted: valid card at door"})";
    return s_text;
}

// A reader command from the peer.
const std::string& commandText() {
    static const std::string s_text =
        R"({"command":"temp_unlock","reader_id":"{6F9619FF-8B86-D011-B42D-00C04FC96401}"})";
    return s_text;
}

// A reader list of 2,000 readers as the bridge builds it: message type, count and one object
// of two texts per reader.
JNode makeDeviceList() {
    JNode node;
    JObjectW w(node);
    w.set("message_type", 4).set("reader_count", 0);
    JNode& readers = w.setArray("readers", 2000);
    char id[64];
    char description[96];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(id, sizeof id, "{6F9619FF-8B86-D011-B42D-%012d}", i);
        std::snprintf(description, sizeof description, "Reader %d, building %c, floor %d", i,
                      'A' + i % 26, i % 12);
        JNode reader;
        JObjectW(reader)
            .set("reader_id", std::string(id))
            .set("description", std::string(description));
        readers.append(std::move(reader));
    }
    return node;
}

const std::string& deviceListText() {
    static const std::string s_text = [] {
        GUniqueBuf out = JNodeIO::Save(makeDeviceList());
        return std::string(out.chars(), static_cast<std::size_t>(out.size()));
    }();
    return s_text;
}

// One library's side of a paired benchmark; false on failure.
struct Side {
    virtual ~Side() = default;
    virtual bool run() = 0;
};

struct ParseOurs : Side {
    const std::string& text;
    explicit ParseOurs(const std::string& t) : text(t) {}
    bool run() override {
        JNode node;
        const bool ok = JNodeIO::Load(text.data(), text.size(), node);
        benchmark::DoNotOptimize(node);
        return ok;
    }
};

struct ParseRapid : Side {
    const std::string& text;
    explicit ParseRapid(const std::string& t) : text(t) {}
    bool run() override {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d);
        return !d.HasParseError();
    }
};

struct ParseNlohmann : Side {
    const std::string& text;
    explicit ParseNlohmann(const std::string& t) : text(t) {}
    bool run() override {
        auto j = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(j);
        return !j.is_discarded();
    }
};

struct WriteOurs : Side {
    JNode node;
    explicit WriteOurs(const std::string& t) { JNodeIO::Load(t, node); }
    bool run() override {
        GUniqueBuf out = JNodeIO::Save(node);
        benchmark::DoNotOptimize(out.data());
        return out.size() > 0;
    }
};

struct WriteRapid : Side {
    rapidjson::Document d;
    explicit WriteRapid(const std::string& t) { d.Parse(t.data(), t.size()); }
    bool run() override {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
        return buffer.GetSize() > 0;
    }
};

struct WriteNlohmann : Side {
    nlohmann::json j;
    explicit WriteNlohmann(const std::string& t) : j(nlohmann::json::parse(t)) {}
    bool run() override {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out.data());
        return !out.empty();
    }
};

double minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Runs a block through each side in turn per iteration; counters hold the nanoseconds and the
// page faults per operation of each side and the throughput ratios of ours against the two
// others. With nlohmannApart, nlohmann's blocks run after the paired loop instead of between
// the others: its dump of the device list gives dozens of pages back to the system and takes
// them again on every call, and interleaved with it the other two writers start paying page
// faults as well (tens of microseconds each on a loaded virtual machine), so that the ratio
// of ours to RapidJSON's swings between runs with the heap's state. The bridge never writes
// beside nlohmann, so the writers are compared without it.
void runPaired(benchmark::State& state, Side& ours, Side& rapid, Side& nlohmann, int block,
               std::size_t bytes, bool nlohmannApart) {
    Side* sides[3] = {&ours, &rapid, &nlohmann};
    const int interleaved = nlohmannApart ? 2 : 3;
    double ns[3] = {0, 0, 0};
    double faults[3] = {0, 0, 0};
    auto runBlock = [&](int s) {
        const double f0 = minorFaults();
        const double t0 = bench::threadCpuNs();
        for (int i = 0; i < block; ++i) {
            if (!sides[s]->run()) return false;
        }
        ns[s] += bench::threadCpuNs() - t0;
        faults[s] += minorFaults() - f0;
        return true;
    };
    std::int64_t ops = 0;
    for (auto _ : state) {
        for (int s = 0; s < interleaved; ++s) {
            if (!runBlock(s)) {
                state.SkipWithError("operation failed");
                return;
            }
        }
        ops += block;
    }
    if (nlohmannApart) {
        for (std::int64_t done = 0; done < ops; done += block) {
            if (!runBlock(2)) {
                state.SkipWithError("operation failed");
                return;
            }
        }
    }
    state.SetBytesProcessed(ops * interleaved * static_cast<std::int64_t>(bytes));
    const double n = static_cast<double>(ops);
    state.counters["ours_ns"] = ns[0] / n;
    state.counters["rapidjson_ns"] = ns[1] / n;
    state.counters["nlohmann_ns"] = ns[2] / n;
    state.counters["vs_rapidjson"] = ns[1] / ns[0];
    state.counters["vs_nlohmann"] = ns[2] / ns[0];
    state.counters["ours_faults"] = faults[0] / n;
    state.counters["rapidjson_faults"] = faults[1] / n;
    state.counters["nlohmann_faults"] = faults[2] / n;
}

template <class Ours, class Rapid, class Nlohmann>
void paired(benchmark::State& state, const std::string& text, int block, bool nlohmannApart) {
    Ours ours(text);
    Rapid rapid(text);
    Nlohmann nlohmann(text);
    runPaired(state, ours, rapid, nlohmann, block, text.size(), nlohmannApart);
}

void BM_ReadEvent(benchmark::State& state) {
    paired<ParseOurs, ParseRapid, ParseNlohmann>(state, eventText(), 256, false);
}
void BM_ReadCommand(benchmark::State& state) {
    paired<ParseOurs, ParseRapid, ParseNlohmann>(state, commandText(), 256, false);
}
void BM_WriteEvent(benchmark::State& state) {
    paired<WriteOurs, WriteRapid, WriteNlohmann>(state, eventText(), 256, true);
}
void BM_WriteDeviceList2000(benchmark::State& state) {
    paired<WriteOurs, WriteRapid, WriteNlohmann>(state, deviceListText(), 4, true);
}

BENCHMARK(BM_ReadEvent);
BENCHMARK(BM_ReadCommand);
BENCHMARK(BM_WriteEvent);
BENCHMARK(BM_WriteDeviceList2000);

void printSummary(const bench::CounterReporter& reporter) {
    std::printf("\n%-24s %9s %9s %9s %8s %8s  %-13s %s\n", "workload (ns per op)", "ours",
                "rapidjson", "nlohmann", "vs rj", "vs nl", "goal", "page faults per op");
    for (const auto& [name, c] : reporter.counters()) {
        const bool read = name.rfind("BM_Read", 0) == 0;
        const double rj = c.at("vs_rapidjson"), nl = c.at("vs_nlohmann");
        const bool met = read ? (rj >= 0.5 && nl >= 2.0) : rj >= 0.8;
        std::printf("%-24s %9.0f %9.0f %9.0f %8.2f %8.2f  %-13s %-7s %.1f/%.1f/%.1f\n",
                    name.c_str(), c.at("ours_ns"), c.at("rapidjson_ns"), c.at("nlohmann_ns"), rj,
                    nl, read ? "rj>=0.5,nl>=2" : "rj>=0.8", met ? "met" : "NOT met",
                    c.at("ours_faults"), c.at("rapidjson_faults"), c.at("nlohmann_faults"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    return bench::runPaired(argc, argv, printSummary);
}
