// Process globals: the log back-end for the time a program's main runs, and the application name.
#pragma once

#include <string>

#include "core_v2masterlogger.h"

namespace NS_CORE {

class Globals {
public:
    // Installs impl (owned; null gives a DefaultLogImpl) as the log back-end.
    explicit Globals(LogImpl* impl);
    // Failed checks go to standard error and log lines nowhere from here on.
    virtual ~Globals();
    Globals(const Globals&) = delete;
    Globals& operator=(const Globals&) = delete;

    static std::string appName();
    static void setAppName(std::string name);
};

class DefaultGlobals : public Globals {
public:
    using Globals::Globals;
};

}  // namespace NS_CORE
