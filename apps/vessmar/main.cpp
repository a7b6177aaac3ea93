// The bridge program: prepares the process (encryption policy, working directory, log file),
// runs the event loop with the shutdown listener and the bridge object until something asks it
// to stop, and tears everything down in reverse order.
//
// Exit code: 0 after a stop (the stop datagram, SIGINT, SIGTERM); 2 when the start cannot work
// at all (the expected peer fingerprint setting is malformed), with one CRIT line saying why.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "com_udp4io.h"
#include "comif_encryptionpolicy.h"
#include "core_assert.h"
#include "core_dir.h"
#include "core_entry.h"
#include "core_log.h"
#include "core_socket.h"
#include "crypt_rsawrapper.h"
#include "kern_kernel.h"
#include "kern_kernelwatchdog.h"
#include "kern_stdkernel.h"
#include "kutl_simplelogger.h"
#include "wrapper.h"

namespace {

constexpr std::int32_t kStopPort = 34002;
constexpr const char* kLogFolder = "../work/logs";

// The stop channel of the supervisor: any datagram to 127.0.0.1:34002 stops the loop.
class ServiceShutdown : public NS_COM::Udp4IoOwner {
public:
    ServiceShutdown() : d_endpoint(std::make_unique<NS_COM::Udp4Io>(this)) {}

    // A failure is logged by the endpoint; the program then runs without a stop channel.
    bool open() { return d_endpoint->initLoopback(0, kStopPort); }

    void handleDatagram(NS_COM::Udp4Io*, const NS_CORE::SocketAddr& sender, GUniqueBuf) override {
        if (NS_CORE::isLogEnabled(NS_CORE::LOG_INFO))
            NS_LOG_RAW(NS_CORE::LOG_INFO, "ServiceShutdown: received from %s", sender.toString());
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

    // A fresh tree has no log folder yet; without it every line would be lost.
    std::error_code ignored;
    std::filesystem::create_directories(kLogFolder, ignored);
    NS_CORE::MasterLogger::instance().setImpl(
        new NS_KUTL::SimpleLogger(kLogFolder, "wrapper.txt", 5000000, 1));
    NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper starting =====");

    if (peer.isMalformed()) {
        NS_LOG_RAW(NS_CORE::LOG_CRIT, "%s is malformed (%s) - not starting",
                   NS_COMIF::PeerFingerprint::kVariable, peer.reason());
        NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper closed =====");
        return 2;
    }
    peer.logStartUp();

    {
        NS_KERN::StdKernel kernel(argc, argv);
        NS_KERN::KernelWatchdog::install();
        auto shutdown = std::make_unique<ServiceShutdown>();
        shutdown->open();
        auto wrapper = std::make_unique<Wrapper>();
        kernel.run();
        wrapper.reset();
        shutdown.reset();
        NS_LOG_RAW(NS_CORE::LOG_INFO, "===== Wrapper closed =====");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return NS_CORE::winMain(argc, argv, &vessmarMain); }
