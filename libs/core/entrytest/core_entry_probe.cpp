// A program built on the entry chain. Its words say what its main does:
//   return N       return N
//   throw          throw a standard exception; throw-other throws an int
//   args           print argc, then every argument on a line of its own
//   state          print what runApplication set up
//   check-in-main  fail a check while main runs
//   backend        install a log back-end that writes to backend.txt and says on standard
//                  error when it is deleted
//   check-after    fail a check (and log a line) after the entry chain has returned
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core_assert.h"
#include "core_entry.h"
#include "core_globals.h"
#include "core_log.h"
#include "core_paths.h"
#include "core_v2masterlogger.h"
#include "platform_stddescriptors.h"

namespace {

class FileBackEnd : public NS_CORE::LogImpl {
public:
    FileBackEnd() : d_file(std::fopen("backend.txt", "ab")) {}
    ~FileBackEnd() override {
        if (d_file) std::fclose(d_file);
        std::fputs("back-end deleted\n", stderr);
        std::fflush(stderr);
    }
    void log(std::uint32_t, std::uint32_t, const NS_CORE::LogTypeEntry* entry, std::uint8_t,
             const char* text, std::int32_t length) override {
        if (!d_file) return;
        std::fprintf(d_file, "[%s] %.*s\n", entry->name, static_cast<int>(length), text);
        std::fflush(d_file);
    }

private:
    std::FILE* d_file;
};

void checkAfterExit() {
    NS_LOG_RAW(NS_CORE::LOG_CRIT, "late line");
    CHECKF("after teardown");
}

int appMain(int argc, char** argv) {
    int result = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "return" && i + 1 < argc) {
            result = std::atoi(argv[++i]);
        } else if (word == "throw") {
            throw std::runtime_error("probe failure");
        } else if (word == "throw-other") {
            throw 7;
        } else if (word == "args") {
            std::printf("argc=%d\n", argc);
            for (int n = 0; n < argc; ++n) std::printf("argv[%d]=%s\n", n, argv[n]);
            std::printf("argv[argc]=%s\n", argv[argc] == nullptr ? "null" : "set");
        } else if (word == "state") {
            std::printf("app=%s\n", NS_CORE::Globals::appName().c_str());
            std::printf("dumps=%s\n", NS_CORE::Paths::path(NS_CORE::Dumps).c_str());
            std::printf("level=%d\n", NS_CORE::Assert::level());
            std::printf("handler=%s\n",
                        NS_CORE::Assert::failureHandler() == &NS_CORE::Assert::failDefault
                            ? "default"
                            : "other");
        } else if (word == "check-in-main") {
            CHECKF("in main");
        } else if (word == "backend") {
            NS_CORE::MasterLogger::instance().setImpl(new FileBackEnd);
            NS_LOG_RAW(NS_CORE::LOG_WARN, "line in main");
        } else if (word == "check-after") {
            std::atexit(&checkAfterExit);
        }
    }
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any descriptor is made: a closed standard one would take its number.
    NS_PLATFORM::openStandardDescriptors();
    return NS_CORE::winMain(argc, argv, &appMain);
}
