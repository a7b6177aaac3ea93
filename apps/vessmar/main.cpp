// The bridge program: prepares the process (encryption policy, working directory, log file),
// runs the event loop with the shutdown listener and the bridge object until something asks it
// to stop, and tears everything down in reverse order.
//
// Exit code: 0 after a stop (the stop datagram, SIGINT, SIGTERM), and after --help or
// --version; 2 when the start cannot work at all (the expected peer fingerprint setting is
// malformed, with one CRIT line saying why) or the command line holds a word the program does
// not know (with the usage on standard error).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "com_udp4io.h"
#include "comif_encryptionpolicy.h"
#include "core_allocator.h"
#include "core_assert.h"
#include "core_consolewriter.h"
#include "core_dir.h"
#include "core_entry.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_rcsname.h"
#include "core_socket.h"
#include "core_varargs.h"
#include "crypt_rsawrapper.h"
#include "kern_kernel.h"
#include "kern_kernelwatchdog.h"
#include "kern_stdkernel.h"
#include "kutl_simplelogger.h"
#include "platform_stddescriptors.h"
#include "utl_safefile.h"
#include "wrapper.h"

namespace {

constexpr std::int32_t kStopPort = 34002;
// Beside the program folder, which becomes the working directory: <root>/bin gives <root>/work.
constexpr const char* kLogFolder = "../work/logs";
constexpr const char* kDumpFolder = "../work/dumps";

constexpr const char* kUsage =
    "usage: vessmar [WORD]...\n"
    "       vessmar --help | -h | --version\n"
    "\n"
    "The access-control bridge. vessmar_warden starts it; it runs until a datagram to\n"
    "127.0.0.1:34002, SIGINT or SIGTERM stops it. It serves the peer on TCP port 34001 and logs\n"
    "to ../work/logs/wrapper.txt beside its program folder; crash dumps go to ../work/dumps,\n"
    "one line each in ../work/logs/dumps.log. VESSMAR_PEER_FINGERPRINT pins the peer's key.\n"
    "\n"
    "Words (each optional):\n"
    "  debug                echo CRIT, WARN, INFO and NORM lines on standard output\n"
    "  d TYPE, d+ TYPE      echo the log type TYPE (for example COM_PLOAD) on standard output\n"
    "  d- TYPE              stop echoing TYPE\n"
    "  di TYPE, dw TYPE, dc TYPE\n"
    "                       write TYPE to the log file at INFO, WARN or CRIT level\n"
    "  no_crash_on_gassert  a failed check never stops the program (it never does here)\n"
    "  jitd                 no crash guard: a debugger sees every failure, no dump is written\n";

// The words the kernel and the entry chain read; nothing else may stand on the command line.
// Answers -1 to go on, or the exit code after --help, --version or a word not understood.
int checkCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] ? argv[i] : "";
        if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (word == "--version") {
            std::printf("vessmar %s\n", NS_CORE::versionText().c_str());
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] ? argv[i] : "";
        if (word == "debug" || word == "no_crash_on_gassert" || word == "jitd") continue;
        const bool takesType = word == "d" || word == "d+" || word == "d-" || word == "di" ||
                               word == "dw" || word == "dc";
        if (takesType && i + 1 < argc) {
            ++i;
            continue;
        }
        if (takesType)
            std::fprintf(stderr, "vessmar: '%s' needs a log type name\n", argv[i]);
        else
            std::fprintf(stderr, "vessmar: unknown argument '%s'\n", argv[i] ? argv[i] : "");
        std::fputs(kUsage, stderr);
        return 2;
    }
    return -1;
}

// What stopped the loop, told once it has ended: a stop is a normal end, though the kernel's own
// line about a stop signal is a CRIT one. Written and read on the loop's thread only.
std::string s_stopped_by;

// The loop, which also notes the stop signal that ends it.
class BridgeKernel : public NS_KERN::StdKernel {
public:
    using StdKernel::StdKernel;
    void handleArrivedSignals(std::uint64_t mask) override {
        StdKernel::handleArrivedSignals(mask);
        if (!s_stopped_by.empty() || isRunning()) return;
        if ((mask & (std::uint64_t{1} << SIGINT)) != 0)
            s_stopped_by = "SIGINT (Ctrl-C)";
        else if ((mask & (std::uint64_t{1} << SIGTERM)) != 0)
            s_stopped_by = "SIGTERM";
        else
            s_stopped_by = "signals " + signalListText(mask);
    }
};

// The stop channel of the supervisor: any datagram to 127.0.0.1:34002 stops the loop.
class ServiceShutdown : public NS_COM::Udp4IoOwner {
public:
    ServiceShutdown() : d_endpoint(std::make_unique<NS_COM::Udp4Io>(this)) {}

    // A failure is logged by the endpoint; the program then runs without a stop channel.
    bool open() { return d_endpoint->initLoopback(0, kStopPort); }

    void handleDatagram(NS_COM::Udp4Io*, const NS_CORE::SocketAddr& sender, GUniqueBuf) override {
        if (NS_CORE::isLogEnabled(NS_CORE::LOG_INFO))
            NS_LOG_RAW(NS_CORE::LOG_INFO, "ServiceShutdown: received from %s", sender.toString());
        if (s_stopped_by.empty()) s_stopped_by = "the stop datagram from " + sender.toString();
        if (NS_KERN::Kernel* kernel = NS_KERN::Kernel::current()) kernel->setStillRunning(false);
    }

private:
    std::unique_ptr<NS_COM::Udp4Io> d_endpoint;
};

int vessmarMain(int argc, char** argv) {
    // The peer key setting is read first: a malformed one must stop the start before anything
    // listens, not leave a bridge that refuses every peer.
    const NS_COMIF::PeerFingerprint peer = NS_COMIF::PeerFingerprint::fromEnvironment();

    NS_CRYPT::RSAWrapper keys;
    if (!peer.isMalformed() && !keys.generateKeys(2048))
        NS_CORE::reportCheck("CHECKF", "comif_encryptionpolicy", 89, 0, "");
    NS_COMIF::EncryptionPolicy::set(
        NS_COMIF::EncryptionPolicy::createDefault(keys).setPeerFingerprint(peer));
    keys.reset();

    std::string folder;
    if (!NS_CORE::Dir::getModuleDir(folder) || !NS_CORE::Dir::setCurrentDir(folder))
        NS_CORE::logAt(NS_CORE::LOG_WARN, "core_dir", 46);
    // The work folders (dumps and dumps.log among them) lie where the log lies: beside the
    // program folder, not inside it.
    NS_CORE::Paths::setPath(NS_CORE::Work, "../work");
    NS_CORE::Paths::setPath(NS_CORE::Temp, "../work/tmp");
    NS_CORE::Paths::setPath(NS_CORE::Logs, kLogFolder);
    NS_CORE::Paths::setPath(NS_CORE::Dumps, kDumpFolder);

    // A fresh tree has no log folder yet. A log file that cannot be opened (a link or a folder
    // in its place, another account's file) is said once on standard error (the journal, for
    // the service), with the file and the reason: its lines then go there.
    {
        const std::string file = std::string(kLogFolder) + "/wrapper.txt";
        std::string why;
        NS_UTL::SafeFile::Fd folder = NS_UTL::SafeFile::openFolder(kLogFolder, true, why);
        if (folder)
            folder = NS_UTL::SafeFile::openAt(folder.get(), "wrapper.txt",
                                              O_WRONLY | O_APPEND | O_CREAT, why);
        if (!folder) {
            std::error_code ignored;
            NS_CORE::ConsoleWriter::standardError().write(NS_CORE::format(
                "vessmar: cannot write the log file '%s': %s\n",
                std::filesystem::absolute(file, ignored).lexically_normal().string(), why));
        }
    }
    // Owned by the hub until the process globals go, after this function returns.
    auto* logger = new NS_KUTL::SimpleLogger(kLogFolder, "wrapper.txt", 5000000, 1);
    NS_CORE::MasterLogger::instance().setImpl(logger);
    // How this run works stays at the top of every log file, however much a peer makes it log.
    logger->keepStartupLines(true);
    NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper starting =====");
    NS_LOG_RAW(NS_CORE::LOG_INFO, "vessmar %s (pid %d)", NS_CORE::versionText(),
               static_cast<int>(::getpid()));

    if (peer.isMalformed()) {
        NS_LOG_RAW(NS_CORE::LOG_CRIT, "%s is malformed (%s) - not starting",
                   NS_COMIF::PeerFingerprint::kVariable, peer.reason());
        NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper closed =====");
        return 2;
    }
    peer.logStartUp();
    logger->keepStartupLines(false);

    {
        BridgeKernel kernel(argc, argv);
        // From the first pass of the loop on, queued lines reach the file within the quiet
        // period, even when nothing is logged on this thread again.
        logger->startFlushTimer();
        NS_KERN::KernelWatchdog::install();
        auto shutdown = std::make_unique<ServiceShutdown>();
        shutdown->open();
        auto wrapper = std::make_unique<Wrapper>();
        kernel.run();
        wrapper.reset();
        shutdown.reset();
        if (!s_stopped_by.empty()) {
            NS_LOG_RAW(NS_CORE::LOG_INFO, "stopped by %s - a normal stop", s_stopped_by);
            // A pipe that nobody reads must not keep the bridge from ending.
            NS_CORE::ConsoleWriter::standardOutput().write(NS_CORE::format(
                "vessmar: stopped by %s, a normal stop (exit code 0)\n", s_stopped_by));
        }
        NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper closed =====");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A stop signal at any moment ends the program as a stop: held from here until the loop
    // takes them (it does once it runs), not taking their default action while the start
    // (the key, about half a second) goes on. Every thread started before the loop inherits
    // them held. The supervisor starts the program with them held already, from its first
    // instruction; started by hand, one in the loader's few milliseconds before this line
    // still ends it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    // A reader of the output that goes away (a closed terminal, `| head`) costs lines, never
    // the process. Children get the default action back from the process starter.
    std::signal(SIGPIPE, SIG_IGN);
    const int early = checkCommandLine(argc, argv);
    if (early >= 0) return early;
    // Photos pass through as blocks of many MiB: see core_allocator.h.
    NS_CORE::setUpAllocator();
    return NS_CORE::winMain(argc, argv, &vessmarMain);
}
