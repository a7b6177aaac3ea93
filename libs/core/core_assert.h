// Checks (CHECKF and condition checks) and the process-wide failure handler slot.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace NS_CORE {

// kind may be null; answers true when the process must stop.
using AssertFailureHandler = bool (*)(const char* kind, const char* file, int line, int level,
                                      const std::string& message);

class Assert {
public:
    static void setLevel(int level);  // clamped to 0..1
    static int level();
    static void setFailureHandler(AssertFailureHandler handler);
    static AssertFailureHandler failureHandler();
    // Writes "GASSERT failed at <file>:<line> (<message>)" to standard error; answers false.
    static bool failPlain(const char* kind, const char* file, int line, int level,
                          const std::string& message);
    // The slot's content from program load until the process globals go: logs the failure on
    // CRIT, drops sites that the exclusion list names and hands the rest to the diagnostics
    // test interface; answers its abort-on-assert bit (never set, so always false).
    static bool failDefault(const char* kind, const char* file, int line, int level,
                            const std::string& message);
    // Its twin for alerts (non-fatal warnings): no exclusions, answers the abort-on-alert bit.
    static bool alertDefault(const char* kind, const char* file, int line, int level,
                             const std::string& message);
};

// Dispatch: calls the handler when level <= Assert::level(); a true answer stops the process
// (abort, so the exit status says it failed).
void reportCheckMessage(const char* kind, const char* file, int line, int level,
                        const std::string& message);
void reportCheck(const char* kind, const char* file, int line, int level, const char* message);
void reportCheckInt(const char* kind, const char* file, int line, int level, int value);
void reportCheckfInt(const char* kind, const char* file, int line, unsigned value);

// Records every check reported while it is alive (on any thread) instead of passing it to the
// handler it replaced; the previous handler is restored when it goes. Captures nest.
class AssertCapture {
public:
    struct Report {
        std::string kind;  // "(null)" when the site gave none
        std::string file;
        int line;
        int level;
        std::string message;
    };

    AssertCapture();
    ~AssertCapture();
    AssertCapture(const AssertCapture&) = delete;
    AssertCapture& operator=(const AssertCapture&) = delete;

    std::vector<Report> reports() const;
    std::size_t count() const;
    void clear();
    // The answer the recording handler gives: true asks the site to stop the process.
    void setAnswer(bool stop);

private:
    static bool record(const char* kind, const char* file, int line, int level,
                       const std::string& message);

    mutable std::mutex d_mutex;
    std::vector<Report> d_reports;
    bool d_answer = false;
    AssertFailureHandler d_previous;
    AssertCapture* d_outer;
};

namespace detail {
template <std::size_t N>
struct FileStem {
    char text[N]{};
};
// Base name of a source path without directory and extension ("libs/core/core_varargs.cpp"
// gives "core_varargs"), computed at compile time into static storage.
template <std::size_t N>
consteval FileStem<N> makeFileStem(const char (&path)[N]) {
    FileStem<N> out{};
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (path[i] == '/' || path[i] == '\\') start = i + 1;
    }
    std::size_t end = N - 1;
    for (std::size_t i = start; i + 1 < N; ++i) {
        if (path[i] == '.') end = i;
    }
    for (std::size_t i = start; i < end; ++i) out.text[i - start] = path[i];
    return out;
}
inline const char* messageText(const char* m) { return m ? m : ""; }
inline const char* messageText(const std::string& m) { return m.c_str(); }
inline const char* messageText(std::string_view m) = delete;  // not NUL-terminated
}  // namespace detail

}  // namespace NS_CORE

// The calling source file's stem ("core_varargs"), a NUL-terminated static text.
#define NS_FILE_STEM                                                                     \
    ([]() -> const char* {                                                               \
        static constexpr auto ns_file_stem_ = ::NS_CORE::detail::makeFileStem(__FILE__); \
        return ns_file_stem_.text;                                                       \
    }())

// CHECKF(message): always reported (level 0); message is a const char* or std::string.
#define CHECKF(msg) \
    ::NS_CORE::reportCheck("CHECKF", NS_FILE_STEM, __LINE__, 0, ::NS_CORE::detail::messageText(msg))

// GCHECK(cond): at check level 1 evaluates cond and reports its source text when it fails.
// Yields true when the condition held or was not evaluated, false when it failed.
#define GCHECK(cond) GCHECK_MSG(cond, "")

#define GCHECK_MSG(cond, msg)                                            \
    ((::NS_CORE::Assert::level() < 1 || static_cast<bool>(cond))         \
         ? true                                                          \
         : (::NS_CORE::reportCheck(#cond, NS_FILE_STEM, __LINE__, 1,     \
                                   ::NS_CORE::detail::messageText(msg)), \
            false))
