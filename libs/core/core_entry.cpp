#include "core_entry.h"

#include <cxxabi.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_dir.h"
#include "core_globals.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_stacktrace_win32.h"
#include "core_testinterface.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

namespace {

constexpr const char* kDebugWord = "jitd";
constexpr const char* kAppName = "quellmoor";
constexpr int kGuardedExit = -127;  // the process exit status 129

// The core's static start-up. It runs ahead of the program's other static initialisers, so
// what it builds is torn down last (exit-time clean-ups run in reverse order of registration):
// the log hub first, then the test interface, whose settings (read relative to the directory
// the process started in) fix the check level. Winsock starts afterwards through its own static
// object, so its clean-up runs before the test interface's teardown. Files are never
// newline-translated here, so the binary default file mode needs no counterpart.
struct CoreStartup {
    CoreStartup() {
        MasterLogger::instance();
        Assert::setLevel(TestInterface::instance().assertLevel());
    }
};
__attribute__((init_priority(200))) const CoreStartup s_core_startup;

// UTF-8 of a wide text; code points that cannot be encoded become '?'.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) {
        const auto c = static_cast<std::uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0x10000 && c <= 0x10FFFF) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += '?';
        }
    }
    return out;
}

}  // namespace

bool hasDebugWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], kDebugWord) == 0) return true;
    return false;
}

int winMain(int argc, char** argv, AppMain appMain) {
    std::vector<std::string> words;
    std::string module;
    if (!Dir::getModuleFilename(module) || module.empty())
        module = (argc > 0 && argv && argv[0]) ? argv[0] : "";
    words.push_back(std::move(module));
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");

    std::vector<char*> vector;
    vector.reserve(words.size() + 1);
    for (std::string& word : words) vector.push_back(word.data());
    // Not counted in argc: callers bound their walks by argc, the null only ends a walk that
    // does not.
    vector.push_back(nullptr);
    return installRuntimeHandlers(static_cast<int>(words.size()), vector.data(), appMain);
}

int installRuntimeHandlers(int argc, char** argv, AppMain appMain) {
    if (hasDebugWord(argc, argv)) return runApplication(argc, argv, appMain);
    // The runtime's invalid-parameter handler has no counterpart on this platform: nothing
    // calls onInvalidParameter, so there is nothing to install.
    installCrashGuard();
    try {
        return runApplication(argc, argv, appMain);
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must pass
    } catch (const std::exception& e) {
        writeMinidump((std::string("uncaught exception: ") + e.what()).c_str());
    } catch (...) {
        writeMinidump("uncaught exception");
    }
    return kGuardedExit;
}

int runApplication(int argc, char** argv, AppMain appMain) {
    Globals::setAppName(kAppName);
    Paths::setDefaults();
    // Deleted on the way out, also while an exception passes: checks then go to standard error
    // and the program's log back-end is replaced by the default one.
    const std::unique_ptr<Globals> globals = std::make_unique<DefaultGlobals>(new DefaultLogImpl);
    if (!appMain) {
        CHECKF("no main");
        return -1;
    }
    return appMain(argc, argv);
}

void onInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                        unsigned line, std::uintptr_t) {
    if (!isLogEnabled(LOG_CRIT)) return;
    const std::string e = expression ? narrow(expression) : std::string();
    const std::string f = function ? narrow(function) : std::string();
    const std::string s = file ? narrow(file) : std::string();
    NS_LOG_RAW(LOG_CRIT, "Invalid parameter detected (exp=%s) (func=%s) (file=%s:%d)",
               expression ? e.c_str() : nullptr, function ? f.c_str() : nullptr,
               file ? s.c_str() : nullptr, static_cast<int>(line));
}

}  // namespace NS_CORE
