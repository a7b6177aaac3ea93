// The shared library exports the boundary classes and the factory, and
// nothing else of ours.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Runs nm on the library named by GANTREL_LIBRARY and returns the demangled names of its defined
// dynamic symbols. When the pipe cannot be opened the set is empty, and the comparison in the test
// fails.
std::set<std::string> exportedSymbols() {
    std::set<std::string> out;
    std::string command = "nm -D --defined-only --demangle '" GANTREL_LIBRARY "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        // "<address> <type> <name>"
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::size_t first = text.find(' ');
        std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        // Takes everything after the second space, so a demangled name with spaces, such as a
        // vtable name, stays whole; a line without two spaces is skipped.
        if (second != std::string::npos) out.insert(text.substr(second + 1));
    }
    EXPECT_EQ(::pclose(pipe), 0) << "nm failed";
    return out;
}

// Names the toolchain may add to any shared object.
bool fromToolchain(const std::string& name) {
    static const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end", "__bss_start"};
    // rfind with position 0 tests only for a prefix, so these names are sanitizer runtime symbols.
    return linker.count(name) || name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
           name.rfind("__tsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0 ||
           name.rfind("__lsan", 0) == 0;
}

TEST(GantrelExports, exactlyTheBoundary) {
    const std::set<std::string> expected = {
        "NS_GANTREL::CallbackInterface::CallbackInterface()",
        "NS_GANTREL::Interface::Interface()",
        "NS_GANTREL::Interface::~Interface()",
        "vtable for NS_GANTREL::CallbackInterface",
        "vtable for NS_GANTREL::Interface",
        "NS_GANTREL::Interface::createInterface(NS_GANTREL::CallbackInterface*, "
        "NS_GANTREL::ConnectionSettings const&)",
    };
    std::set<std::string> ours;
    for (const std::string& name : exportedSymbols())
        if (!fromToolchain(name)) ours.insert(name);
    // Exact set equality: an export that is missing, or any extra one of ours, fails the test.
    EXPECT_EQ(ours, expected);
}

}  // namespace
