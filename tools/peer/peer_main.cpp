// The test peer as a program: plays the video-management server against a running bridge.
//
//   peer [--address A] [--port N] [--bind A] [--retry-ms N]
//        [--settings JSON] [--reader JSON] [--control JSON] [--payload TYPE JSON] ...
//        [--stdin] [--key FILE | --no-key] [--expect-fingerprint FP]
//        [--heartbeat-ms N] [--exit-after-ms N] [--exit-after-messages N]
//   peer --make-key FILE [--force]
//   peer --fingerprint FILE
//   peer --help | -h | --version
//
// Defaults: 127.0.0.1, port 34001, and without --key a fresh 2048-bit key made at every run (so
// a bridge that pins a key's fingerprint accepts only a peer started with --key FILE of that
// key; --make-key FILE writes one, readable by its owner only, and replaces an existing FILE only
// with --force, whole or not at all; --fingerprint FILE prints the fingerprint of the key in
// FILE). The payload options are sent in the
// order given, once the bridge's hello has arrived. With --stdin, each line of standard input
// is one more action: "settings JSON", "reader JSON", "control JSON", "payload TYPE JSON",
// "heartbeat", "close" (drop the connection) or "quit".
//
// Standard output: one JSON line per payload received,
//   {"type":2,"recv_us":<wall clock, microseconds>,"message":<part 1 as JSON>,
//    "data2_size":N,"data2_base64":"..."}
// (part 1 that is not JSON appears as the text "data1_text"; "data2_*" and "data3_*" only when
// that part has bytes; photo bytes therefore arrive whole, in base64). Diagnostics go to
// standard error. The key file is PEM encrypted under the pass phrase in the environment
// variable VESSMAR_PEER_KEY_PASS.
//
// Exit code: 0 after "quit", "close", an --exit-after condition, SIGINT or SIGTERM, --help or
// --version; 1 whenever the link fails or goes down before that, when --make-key writes no
// key, and when standard output cannot be written in full (a full disk: the fingerprint to pin
// never reached its file); 2 for a usage error (an unknown option, a value that is not one among
// them, an address that is not an IPv4 address, or --key with --no-key) and for a
// --key FILE that does not load (one line says why).

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <absl/strings/escaping.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_constbuf.h"
#include "core_rcsname.h"
#include "crypt_rsawrapper.h"
#include "json_jnode.h"
#include "json_jnodeio.h"
#include "peer_client.h"
#include "platform_stddescriptors.h"

namespace {

std::atomic<bool> s_stop{false};
// The first error met writing standard output (0: none).
int s_outputError = 0;

void onSignal(int) { s_stop = true; }

constexpr const char* kUsage =
    "usage: peer [--address A] [--port N] [--bind A] [--retry-ms N] [--settings JSON]\n"
    "            [--reader JSON] [--control JSON] [--payload TYPE JSON]... [--stdin]\n"
    "            [--key FILE | --no-key] [--expect-fingerprint FP] [--heartbeat-ms N]\n"
    "            [--exit-after-ms N] [--exit-after-messages N]\n"
    "       peer --make-key FILE [--force] | --fingerprint FILE\n"
    "       peer --help | -h | --version\n"
    "\n"
    "Plays the video-management server against a running bridge (default 127.0.0.1:34001):\n"
    "sends the given settings, reader, control and payload messages once the bridge's hello\n"
    "has arrived, and prints every message received as one JSON line on standard output.\n"
    "With --stdin each input line is one more action: \"settings JSON\", \"reader JSON\",\n"
    "\"control JSON\", \"payload TYPE JSON\", \"heartbeat\", \"close\" or \"quit\".\n"
    "\n"
    "Without --key the peer makes a new key at every run: a bridge that pins a fingerprint\n"
    "(VESSMAR_PEER_FINGERPRINT) refuses it the next time. To be let in every time, make a key\n"
    "once with --make-key FILE (written readable by its owner only; it prints the fingerprint\n"
    "to pin), and start the peer with --key FILE. Key files are PEM, encrypted under the pass\n"
    "phrase in VESSMAR_PEER_KEY_PASS. An existing FILE is left as it is (its key may be the\n"
    "pinned one) unless --force is given; a key file is replaced whole or not at all.\n"
    "--fingerprint FILE prints the fingerprint of the key in FILE again.\n";

int usage(const char* why) {
    std::fprintf(stderr, "peer: %s\n", why);
    std::fputs(kUsage, stderr);
    return 2;
}

// The options that take one value.
bool takesValue(const std::string& arg) {
    for (const char* known : {"--address", "--bind", "--key", "--expect-fingerprint", "--settings",
                              "--reader", "--control", "--port", "--retry-ms", "--heartbeat-ms",
                              "--exit-after-ms", "--exit-after-messages"})
        if (arg == known) return true;
    return false;
}

struct Action {
    enum Kind { Send, Heartbeat, Close, Quit } kind = Send;
    std::uint32_t type = 0;
    std::string data;
};

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t wallUs() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Flushes standard output; false (and the error kept) once anything written there was lost.
bool flushOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    if (s_outputError == 0) s_outputError = errno != 0 ? errno : EIO;
    return false;
}

// What standard output carries (the fingerprint to pin, the lines a test reads) counts only
// when it was written in full: a full disk shows at the flush or at the close, and turns the
// exit code into 1 with one line on standard error. afterLoss says what still holds.
int finishOutput(int code, const std::string& afterLoss = "") {
    flushOutput();
    errno = 0;
    if (std::fclose(stdout) != 0 && s_outputError == 0) s_outputError = errno != 0 ? errno : EIO;
    if (s_outputError == 0) return code;
    std::fprintf(stderr, "peer: cannot write standard output: %s%s\n", std::strerror(s_outputError),
                 afterLoss.c_str());
    return code == 0 ? 1 : code;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

void printPayload(const NS_PEER::Payload& payload) {
    std::string line =
        "{\"type\":" + std::to_string(payload.type) + ",\"recv_us\":" + std::to_string(wallUs());
    NS_JSON::JNode node;
    if (!payload.data1.empty() && NS_JSON::JNodeIO::Load(payload.data1, node))
        line += ",\"message\":" + payload.data1;
    else
        line += ",\"data1_text\":" + jsonString(payload.data1);
    auto part = [&](const char* name, const std::string& data) {
        if (data.empty()) return;
        line += std::string(",\"") + name + "_size\":" + std::to_string(data.size());
        line += std::string(",\"") + name + "_base64\":\"" + absl::Base64Escape(data) + "\"";
    };
    part("data2", payload.data2);
    part("data3", payload.data3);
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    flushOutput();
}

// "settings JSON", "reader JSON", "control JSON", "payload TYPE JSON", "heartbeat", "close",
// "quit"; false for anything else.
bool parseLine(const std::string& line, Action& action) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    auto rest = [&] {
        std::string text;
        std::getline(in, text);
        const std::size_t start = text.find_first_not_of(" \t");
        return start == std::string::npos ? std::string() : text.substr(start);
    };
    if (word == "settings" || word == "reader" || word == "control") {
        action.kind = Action::Send;
        action.type = word == "settings" ? 1 : word == "reader" ? 3 : 4;
        action.data = rest();
        return true;
    }
    if (word == "payload") {
        long type = -1;
        if (!(in >> type) || type < 0 || type > 255) return false;
        action.kind = Action::Send;
        action.type = static_cast<std::uint32_t>(type);
        action.data = rest();
        return true;
    }
    if (word == "heartbeat") {
        action.kind = Action::Heartbeat;
        return true;
    }
    if (word == "close") {
        action.kind = Action::Close;
        return true;
    }
    if (word == "quit") {
        action.kind = Action::Quit;
        return true;
    }
    return false;
}

std::string keyPassPhrase() {
    const char* phrase = std::getenv("VESSMAR_PEER_KEY_PASS");
    return phrase ? phrase : "";
}

// Writes the whole buffer; false with errno set when it cannot.
bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A key file may hold the key a bridge pins, so it is replaced whole or not at all: the new key
// goes to a file of its own in the same folder, synced, and takes the name only then (without
// replace, only while no file has it). A failure leaves the old key, or no file, never a part.
int makeKey(const std::string& path, bool replace) {
    const std::string phrase = keyPassPhrase();
    if (phrase.empty()) return usage("--make-key needs VESSMAR_PEER_KEY_PASS");
    auto refuseExisting = [&path] {
        std::fprintf(stderr,
                     "peer: the key file '%s' exists and is left as it is (a bridge may pin its "
                     "key); give --force to replace it\n",
                     path.c_str());
        return 1;
    };
    struct stat existing {};
    if (!replace && ::lstat(path.c_str(), &existing) == 0) return refuseExisting();
    auto cannotWrite = [&path](int error) {
        std::fprintf(stderr, "peer: cannot write the key file '%s': %s\n", path.c_str(),
                     std::strerror(error));
        return 1;
    };
    // A file size limit (a full disk, as it were) is a failed write, not the end of the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string part = (slash == std::string::npos ? "" : folder) + "." + base + ".part-XXXXXX";
    // Created for its owner only (mkstemp's 0600): a private key.
    const int fd = ::mkostemp(part.data(), O_CLOEXEC);
    if (fd < 0) return cannotWrite(errno);
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(part.c_str());
        return cannotWrite(error);
    };
    NS_CRYPT::RSAWrapper key;
    if (!key.generateKeys(2048)) {
        ::close(fd);
        ::unlink(part.c_str());
        std::fprintf(stderr, "peer: key generation failed\n");
        return 1;
    }
    GUniqueBuf pem = key.privateKeyPem(phrase);
    if (!writeAll(fd, pem.chars(), static_cast<std::size_t>(pem.size())) || ::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(part.c_str());
        return cannotWrite(error);
    }
    int placed = 0;
    if (replace) {
        placed = ::rename(part.c_str(), path.c_str());
    } else {
        placed = ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        // A file system without that rename: a hard link is as atomic a create-if-absent.
        if (placed != 0 && (errno == EINVAL || errno == ENOSYS) &&
            (placed = ::link(part.c_str(), path.c_str())) == 0)
            ::unlink(part.c_str());
    }
    if (placed != 0) {
        const int error = errno;
        ::unlink(part.c_str());
        return error == EEXIST ? refuseExisting() : cannotWrite(error);
    }
    // The new name on disk too, before the fingerprint is handed out to be pinned.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    std::printf("%s\n", key.fingerprint().c_str());
    return finishOutput(0, " (the key file '" + path +
                               "' is written whole; peer --fingerprint FILE prints its "
                               "fingerprint)");
}

// The key of --key FILE; false after one line on standard error that says what is wrong.
bool loadKey(const std::string& path, NS_CRYPT::RSAWrapper& key) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "peer: cannot read the key file '%s': %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "peer: cannot read the key file '%s'\n", path.c_str());
        return false;
    }
    if (pem.find("-----BEGIN") == std::string::npos) {
        std::fprintf(stderr, "peer: the key file '%s' holds no PEM key\n", path.c_str());
        return false;
    }
    if (keyPassPhrase().empty()) {
        std::fprintf(stderr,
                     "peer: the key file '%s' is encrypted: set its pass phrase in "
                     "VESSMAR_PEER_KEY_PASS\n",
                     path.c_str());
        return false;
    }
    if (!key.loadPrivateKey(GConstBuf(pem.data(), static_cast<std::int32_t>(pem.size())),
                            keyPassPhrase())) {
        std::fprintf(stderr,
                     "peer: the key file '%s' does not open with the pass phrase in "
                     "VESSMAR_PEER_KEY_PASS (a wrong pass phrase, or not an RSA private key)\n",
                     path.c_str());
        return false;
    }
    return true;
}

// --fingerprint FILE: the fingerprint to pin, of a key made earlier.
int printFingerprint(const std::string& path) {
    NS_CRYPT::RSAWrapper key;
    if (!loadKey(path, key)) return 2;
    std::printf("%s\n", key.fingerprint().c_str());
    return finishOutput(0);
}

bool intArg(const char* text, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    std::string address = "127.0.0.1", bindAddress, keyFile, expectFingerprint;
    long port = 34001, retryMs = 5000, heartbeatMs = 20000, exitAfterMs = -1,
         exitAfterMessages = -1;
    bool useStdin = false, noKey = false, force = false;
    const char* makeKeyFile = nullptr;
    const char* fingerprintFile = nullptr;
    std::vector<Action> startActions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return finishOutput(0);
        } else if (arg == "--version") {
            std::printf("peer %s\n", NS_CORE::versionText().c_str());
            return finishOutput(0);
        } else if (arg == "--stdin") {
            useStdin = true;
        } else if (arg == "--no-key") {
            noKey = true;
        } else if (arg == "--force") {
            force = true;
        } else if (arg == "--make-key") {
            if (!(makeKeyFile = next())) return usage("--make-key needs a file");
        } else if (arg == "--fingerprint") {
            if (!(fingerprintFile = next())) return usage("--fingerprint needs a file");
        } else if (arg == "--payload") {
            const char* type = next();
            const char* data = next();
            long t = -1;
            if (!type || !data || !intArg(type, t) || t < 0 || t > 255)
                return usage("--payload needs TYPE (0-255) and JSON");
            startActions.push_back({Action::Send, static_cast<std::uint32_t>(t), data});
        } else if (!takesValue(arg)) {
            return usage(("unknown option " + arg).c_str());
        } else if (!(value = next())) {
            return usage(("missing value after " + arg).c_str());
        } else if (arg == "--address" || arg == "--bind") {
            // A word that is no address would only fail every connect until --retry-ms ends.
            in_addr parsed{};
            if (::inet_pton(AF_INET, value, &parsed) != 1)
                return usage(
                    (arg + ": '" + value + "' is not an IPv4 address (such as 127.0.0.1)").c_str());
            (arg == "--address" ? address : bindAddress) = value;
        } else if (arg == "--key") {
            keyFile = value;
        } else if (arg == "--expect-fingerprint") {
            expectFingerprint = value;
        } else if (arg == "--settings" || arg == "--reader" || arg == "--control") {
            startActions.push_back({Action::Send,
                                    arg == "--settings" ? 1u
                                    : arg == "--reader" ? 3u
                                                        : 4u,
                                    value});
        } else {
            long number = 0;
            const std::string quoted = arg + ": '" + value + "' is not ";
            if (arg == "--port") {
                if (!intArg(value, number) || number < 1 || number > 65535)
                    return usage((quoted + "a port (1 to 65535)").c_str());
                port = number;
            } else if (!intArg(value, number)) {
                return usage((quoted + "a number").c_str());
            } else if (arg == "--retry-ms")
                retryMs = number;
            else if (arg == "--heartbeat-ms")
                heartbeatMs = number;
            else if (arg == "--exit-after-ms")
                exitAfterMs = number;
            else
                exitAfterMessages = number;
        }
    }

    if (force && makeKeyFile == nullptr) return usage("--force goes with --make-key FILE");
    if (noKey && !keyFile.empty()) return usage("--key FILE and --no-key exclude each other");
    if (makeKeyFile != nullptr && fingerprintFile != nullptr)
        return usage("--make-key and --fingerprint exclude each other");
    if (makeKeyFile != nullptr) return makeKey(makeKeyFile, force);
    if (fingerprintFile != nullptr) return printFingerprint(fingerprintFile);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    NS_PEER::PeerClient::Options options;
    std::string ownFingerprint;
    if (!noKey) {
        auto key = std::make_shared<NS_CRYPT::RSAWrapper>();
        if (!keyFile.empty()) {
            if (!loadKey(keyFile, *key)) return 2;
        } else if (!key->generateKeys(2048)) {
            return usage("key generation failed");
        }
        ownFingerprint = key->fingerprint();
        std::fprintf(stderr, "peer: own key fingerprint %s%s\n", ownFingerprint.c_str(),
                     keyFile.empty() ? " (a new key made for this run)" : "");
        options.key = std::move(key);
    }
    options.expectedFingerprint = expectFingerprint;
    NS_PEER::PeerClient peer(options);

    const std::int64_t connectDeadline = nowMs() + retryMs;
    while (!peer.connect(address, static_cast<int>(port), bindAddress)) {
        if (s_stop || nowMs() >= connectDeadline) {
            std::fprintf(stderr, "peer: %s\n", peer.error().c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "peer: connected to %s:%ld\n", address.c_str(), port);

    bool announcedMode = false, linkUp = false, stdinOpen = useStdin;
    std::size_t nextStartAction = 0;
    std::int64_t upAt = 0, periodStart = nowMs();
    std::uint64_t sentAtPeriodStart = 0;
    long messages = 0;
    std::string stdinBuffer;
    int exitCode = 0;
    // The link went down before anything asked the peer to end: exit code 1, with the reason.
    auto linkLost = [&] {
        std::fprintf(stderr, "peer: link down: %s\n", peer.error().c_str());
        // All the peer knows is that the bridge ended the handshake once it had this peer's key
        // (or its lack of one): the bridge's own line says why, and whether it pins a key at all.
        if (!linkUp && peer.mode() == NS_PEER::PeerClient::Mode::Encrypted && peer.closedByBridge())
            std::fprintf(
                stderr,
                "peer: the bridge closed the link during the handshake, after this peer sent %s%s: "
                "it refused the key, or let the connection go; the bridge's wrapper.txt says "
                "which:\n"
                "peer:   \"rejecting mismatched fingerprint\": it pins another peer key "
                "(VESSMAR_PEER_FINGERPRINT); start the peer with --key FILE of the pinned key\n"
                "peer:   \"refusing peer key\": it refuses this key itself (it takes RSA keys of "
                "1024 to 4096 bits with an exponent of at most 2^32)\n"
                "peer:   \"dropping pending connection from\" or \"handshake time-out of pending "
                "connection from\" this peer's address: it let the connection go (a flood of "
                "connections, a slow link); try again\n",
                ownFingerprint.empty() ? "no key" : "its key ", ownFingerprint.c_str());
        exitCode = 1;
    };
    while (!s_stop) {
        pollfd fds[2] = {
            {peer.fd(), static_cast<short>(POLLIN | (peer.wantsWrite() ? POLLOUT : 0)), 0},
            {stdinOpen ? 0 : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        if (!peer.pump()) {
            linkLost();
            break;
        }
        if (!announcedMode && peer.mode() != NS_PEER::PeerClient::Mode::Unknown) {
            announcedMode = true;
            std::fprintf(stderr, "peer: mode %s\n", NS_PEER::PeerClient::modeName(peer.mode()));
        }
        if (!linkUp && peer.isUp()) {
            linkUp = true;
            upAt = nowMs();
            std::fprintf(
                stderr,
                "peer: link up (bridge version %u, host address %s, bridge key "
                "fingerprint %s)\n",
                peer.remoteVersion(), peer.remoteHelloAddress().c_str(),
                peer.remoteFingerprint().empty() ? "none" : peer.remoteFingerprint().c_str());
        }
        while (!peer.inbox().empty()) {
            printPayload(peer.inbox().front());
            if (peer.inbox().front().type == 2) ++messages;
            peer.inbox().pop_front();
        }
        if (exitAfterMessages >= 0 && messages >= exitAfterMessages) break;
        if (exitAfterMs >= 0 && linkUp && nowMs() - upAt >= exitAfterMs) break;

        std::vector<Action> actions;
        if (linkUp)
            while (nextStartAction < startActions.size())
                actions.push_back(startActions[nextStartAction++]);
        if (stdinOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buffer[4096];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
                stdinOpen = false;
            } else {
                stdinBuffer.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // Lines from standard input wait for the link, like the command-line actions.
        for (std::size_t eol; linkUp && (eol = stdinBuffer.find('\n')) != std::string::npos;) {
            std::string line = stdinBuffer.substr(0, eol);
            stdinBuffer.erase(0, eol + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Action action;
            if (parseLine(line, action))
                actions.push_back(action);
            else
                std::fprintf(stderr, "peer: line not understood: %s\n", line.c_str());
        }
        bool quit = false;
        bool sendFailed = false;
        for (const Action& action : actions) {
            if (action.kind == Action::Quit) {
                quit = true;
                break;
            }
            if (action.kind == Action::Close) {
                std::fprintf(stderr, "peer: closing the connection\n");
                peer.close();
                quit = true;
                break;
            }
            const bool ok = action.kind == Action::Heartbeat
                                ? peer.sendHeartbeat()
                                : peer.sendPayload(action.type, action.data);
            if (!ok) {
                sendFailed = true;
                break;
            }
            if (action.kind == Action::Send)
                std::fprintf(stderr, "peer: sent payload type %u (%zu bytes)\n", action.type,
                             action.data.size());
        }
        if (quit) break;
        // A send fails only once the link is down: that is no end the peer was asked for.
        if (sendFailed) {
            linkLost();
            break;
        }

        // Keep-alive: a heartbeat after every period in which nothing was written.
        if (heartbeatMs > 0 && nowMs() - periodStart >= heartbeatMs) {
            if (peer.bytesSent() == sentAtPeriodStart && linkUp) peer.sendHeartbeat();
            periodStart = nowMs();
            sentAtPeriodStart = peer.bytesSent();
        }
    }
    // Let what was queued leave before the socket closes.
    for (int i = 0; i < 20 && peer.wantsWrite() && peer.pump(); ++i) {
        pollfd out = {peer.fd(), POLLOUT, 0};
        ::poll(&out, 1, 50);
    }
    peer.close();
    std::fprintf(stderr, "peer: done (%ld messages)\n", messages);
    return finishOutput(exitCode);
}
