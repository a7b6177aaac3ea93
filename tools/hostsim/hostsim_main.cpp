// The host simulator as a program.
//
//   hostsim --devices FILE [--port N] [--address A]
//   hostsim --help | -h | --version
//
// Prints "hostsim: listening on A:N" once it accepts connections, then one
// JSON line per request it receives. Reads JSON lines on standard input to
// drive it: {"inject": OBJECT} sends an object (as the SDK protocol writes
// it, e.g. {"type":"DHS_Commands.Message",...}) to every session; an access
// event without "TimeStamp_GMT" gets the host's time, as a real host stamps
// its events. {"link": false|true} reports the host link down or up,
// {"drop": true} ends every session, {"silence": "requests"|"frame"|"none"}
// keeps the sessions open but stops answering requests, or cuts the next frame
// of each session short and sends nothing more on it, or answers again;
// {"pace": {"bytes": N, "ms": M}} sends every frame N bytes at a time, one
// piece every M ms, and {"pace": "none"} sends them whole again;
// {"quit": true} stops. SIGINT and SIGTERM stop it too. Each end of a session
// prints "hostsim: session N ended: <reason>" on standard error.

#include "hostsim_simulator.h"

#include "core_rcsname.h"
#include "keri_protocol.h"
#include "platform_stddescriptors.h"

#include <arpa/inet.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex s_print_mutex;

void printLine(const std::string& line) {
    std::lock_guard lock(s_print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string dumpJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr const char* kUsage =
    "usage: hostsim --devices FILE [--port N] [--address A]\n"
    "       hostsim --help | -h | --version\n"
    "\n"
    "Plays the access-control host for the bridge: serves the devices of FILE (JSON) on\n"
    "A:N (default 127.0.0.1, port 0: any free one) and prints \"hostsim: listening on A:N\",\n"
    "then one JSON line per request. Control lines on standard input: {\"inject\": OBJECT},\n"
    "{\"link\": false|true}, {\"drop\": true}, {\"silence\": \"requests\"|\"frame\"|\"none\"},\n"
    "{\"pace\": {\"bytes\": N, \"ms\": M}|\"none\"}, {\"quit\": true}.\n"
    "\n"
    "{\"silence\": \"requests\"} keeps the sessions open but answers no request;\n"
    "{\"silence\": \"frame\"} sends the next frame of each session only in part and then\n"
    "nothing more on it; {\"silence\": \"none\"} answers again.\n"
    "{\"pace\": {\"bytes\": N, \"ms\": M}} sends every frame N bytes at a time, one piece\n"
    "every M ms (a large photo then takes long; events wait behind it); {\"pace\": \"none\"}\n"
    "sends frames whole again.\n"
    "Each end of a session prints \"hostsim: session N ended: <reason>\" on standard error.\n"
    "\n"
    "{\"inject\": OBJECT} sends OBJECT to every session. An access event is\n"
    "  {\"type\":\"DHS_Commands.Message\", MEMBERS}, each member optional:\n"
    "  \"TimeStamp_GMT\": {\"Milliseconds\": N, \"Kind\": K}  its time: N milliseconds since\n"
    "      1970-01-01 00:00:00 UTC, K 1 (UTC); without it the event has the host's time now\n"
    "  \"ObjectID\": the reader or point it happened at     \"Description\", \"DeviceTypeID\"\n"
    "  \"CardHolderID\": the card holder         \"FirstName\", \"LastName\"\n"
    "  \"MessageDescription\": what happened (\"Access granted\")\n"
    "For example (one line):\n"
    "{\"inject\":{\"type\":\"DHS_Commands.Message\",\"ObjectID\":\"R1\",\"CardHolderID\":\"H1\","
    "\"MessageDescription\":\"Access granted\"}}\n";

// Milliseconds since 1970-01-01 00:00:00 UTC, now.
std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int usage(const char* why) {
    if (why) std::fprintf(stderr, "hostsim: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

void controlLoop(NS_HOSTSIM::Simulator& simulator) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        nlohmann::json control = nlohmann::json::parse(line, nullptr, false);
        try {
            if (!control.is_object()) throw std::runtime_error("not a JSON object");
            if (control.contains("inject")) {
                nlohmann::json& object = control.at("inject");
                // A real host stamps its events with its own time; a line that gives none
                // would otherwise reach the peer dated 1970-01-01.
                if (object.is_object() && object.value("type", "") == "DHS_Commands.Message" &&
                    !object.contains("TimeStamp_GMT"))
                    object["TimeStamp_GMT"] = {{"Milliseconds", nowMilliseconds()},
                                               {"Kind", static_cast<int>(Keri::DateTimeKind::Utc)}};
                simulator.injectEvent(*Keri::Protocol::decodeObject(object));
            } else if (control.contains("link")) {
                simulator.setLink(control.at("link").get<bool>());
            } else if (control.contains("drop")) {
                simulator.dropSessions();
            } else if (control.contains("silence")) {
                const std::string mode = control.at("silence").get<std::string>();
                if (mode == "requests")
                    simulator.setSilence(NS_HOSTSIM::Simulator::Silence::Requests);
                else if (mode == "frame")
                    simulator.setSilence(NS_HOSTSIM::Simulator::Silence::MidFrame);
                else if (mode == "none")
                    simulator.setSilence(NS_HOSTSIM::Simulator::Silence::Speaking);
                else
                    throw std::runtime_error("unknown silence " + mode);
            } else if (control.contains("pace")) {
                const nlohmann::json& pace = control.at("pace");
                if (pace == "none") {
                    simulator.setPace(0, std::chrono::milliseconds(0));
                } else if (!pace.is_object()) {
                    throw std::runtime_error("unknown pace " + pace.dump());
                } else {
                    const auto bytes = pace.at("bytes").get<std::int64_t>();
                    const auto every = pace.at("ms").get<std::int64_t>();
                    if (bytes < 1 || bytes > 16 * 1024 * 1024 || every < 0 || every > 600000)
                        throw std::runtime_error(
                            "pace: bytes from 1 to 16777216, ms from 0 to 600000");
                    simulator.setPace(static_cast<std::size_t>(bytes),
                                      std::chrono::milliseconds(every));
                }
            } else if (control.contains("quit")) {
                ::kill(::getpid(), SIGTERM);
                return;
            } else {
                throw std::runtime_error("unknown control");
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hostsim: control line refused: %s\n", e.what());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    std::string devices_path;
    std::string address = "127.0.0.1";
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("hostsim %s\n", NS_CORE::versionText().c_str());
            return 0;
        }
        if (arg != "--devices" && arg != "--address" && arg != "--port")
            return usage(("unknown option " + arg).c_str());
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--devices") {
            devices_path = value;
        } else if (arg == "--address") {
            in_addr parsed{};
            if (::inet_pton(AF_INET, value.c_str(), &parsed) != 1)
                return usage(("--address: '" + value + "' is not an IPv4 address").c_str());
            address = value;
        } else {
            std::size_t used = 0;
            long number = -1;
            try {
                number = std::stol(value, &used);
            } catch (const std::exception&) {}
            if (used != value.size() || number < 0 || number > 65535)
                return usage(("--port: '" + value + "' is not a port (0 to 65535, 0: any free one)")
                                 .c_str());
            port = static_cast<int>(number);
        }
    }
    if (devices_path.empty()) return usage("--devices is required");

    // Signals are taken by sigwait below, never by a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        NS_HOSTSIM::Simulator simulator(NS_HOSTSIM::Simulator::readDeviceFile(devices_path));
        simulator.setObserver([](const nlohmann::json& record) { printLine(dumpJson(record)); });
        simulator.start(port, address);
        printLine("hostsim: listening on " + address + ":" + std::to_string(simulator.port()));

        // The control thread may be blocked reading when the process ends.
        std::thread(controlLoop, std::ref(simulator)).detach();
        int signal = 0;
        sigwait(&stop_signals, &signal);
        simulator.stop();
        printLine("hostsim: stopped");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostsim: %s\n", e.what());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
