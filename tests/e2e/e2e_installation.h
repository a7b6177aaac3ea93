// A fixture for the end-to-end tests: a fresh installation folder "<root>/bin" holding copies
// of the bridge and its library (so that the bridge's log lands in "<root>/work/logs" and
// nothing is shared between tests), the host simulator, the bridge and test peers as
// processes, their standard error in files beside them. Kept for inspection when a test fails.
// The including file defines VESSMAR_PROGRAM, GANTREL_LIBRARY, PEER_PROGRAM, HOSTSIM_PROGRAM
// and HOSTSIM_DEVICES.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "e2e_jsonlines.h"
#include "e2e_process.h"

namespace e2e {

inline int occurrences(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vessmar_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        d_root = pattern;
        std::filesystem::create_directories(d_root / "bin");
        // Copies, not links: the program finds its folder from its own file.
        std::filesystem::copy_file(VESSMAR_PROGRAM, d_root / "bin" / "vessmar");
        std::filesystem::copy_file(
            GANTREL_LIBRARY, d_root / "bin" / std::filesystem::path(GANTREL_LIBRARY).filename());
    }
    void TearDown() override {
        d_peers.clear();
        d_bridge.kill();
        d_host.process.kill();
        if (!HasFailure())
            std::filesystem::remove_all(d_root);
        else
            std::fprintf(stderr, "kept %s for inspection\n", d_root.c_str());
    }

    // On any free port, or on the port given (a host that starts again where it was).
    void startHost(const std::string& devices = HOSTSIM_DEVICES, int port = 0) {
        ASSERT_TRUE(d_host.process.start(
            {HOSTSIM_PROGRAM, "--devices", devices, "--port", std::to_string(port)}, {},
            (d_root / ("hostsim" + std::to_string(d_host_starts++) + ".err")).string()));
        auto first = d_host.process.readLine(JsonLines::kWait);
        ASSERT_TRUE(first) << "host simulator did not start";
        ASSERT_EQ(first->rfind("hostsim: listening on 127.0.0.1:", 0), 0u) << *first;
        d_host_port = std::stoi(first->substr(first->rfind(':') + 1));
    }

    void startBridge(const std::map<std::string, std::string>& env = {}) {
        ASSERT_TRUE(d_bridge.start({(d_root / "bin" / "vessmar").string()}, env,
                                   (d_root / "vessmar.err").string(),
                                   (d_root / "vessmar.out").string()));
    }

    JsonLines& startPeer(std::vector<std::string> args,
                         const std::map<std::string, std::string>& env = {}) {
        auto peer = std::make_unique<JsonLines>();
        // It tries to connect until the bridge listens, however long the bridge's start takes.
        std::vector<std::string> argv = {PEER_PROGRAM, "--stdin", "--retry-ms",
                                         std::to_string(kEventually.count())};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(peer->process.start(argv, env, peerErrPath(d_peers.size())));
        d_peers.push_back(std::move(peer));
        return *d_peers.back();
    }

    std::string peerErrPath(std::size_t i) const {
        return (d_root / ("peer" + std::to_string(i) + ".err")).string();
    }
    std::string peerErr(std::size_t i) const { return readFile(peerErrPath(i)); }
    // Whether peer i says its link is up (the bridge's loop runs then), in time.
    bool peerLinkedUp(std::size_t i) const {
        return eventually([&] { return peerErr(i).find("link up") != std::string::npos; });
    }
    std::string log() const { return readFile((d_root / "work/logs/wrapper.txt").string()); }
    std::string console() const { return readFile((d_root / "vessmar.out").string()); }

    std::filesystem::path d_root;
    JsonLines d_host;
    int d_host_port = 0;
    int d_host_starts = 0;
    Process d_bridge;
    std::vector<std::unique_ptr<JsonLines>> d_peers;
};

}  // namespace e2e
