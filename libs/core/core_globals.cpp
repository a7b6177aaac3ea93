#include "core_globals.h"

#include <mutex>
#include <utility>

#include "core_assert.h"

namespace NS_CORE {

namespace {
// Set before main runs and only read afterwards; the lock keeps a stray late reader defined.
std::mutex& appNameMutex() {
    static std::mutex m;
    return m;
}
std::string& appNameText() {
    static std::string name;
    return name;
}
}  // namespace

Globals::Globals(LogImpl* impl) { MasterLogger::instance().setImpl(impl); }

Globals::~Globals() {
    // The handler first: a check failing while the back-end goes must not reach it.
    Assert::setFailureHandler(&Assert::failPlain);
    MasterLogger::instance().setImpl(nullptr);
}

std::string Globals::appName() {
    std::lock_guard<std::mutex> lock(appNameMutex());
    return appNameText();
}

void Globals::setAppName(std::string name) {
    std::lock_guard<std::mutex> lock(appNameMutex());
    appNameText() = std::move(name);
}

}  // namespace NS_CORE
