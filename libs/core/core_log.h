// Log call macros. Every macro tests the type's mask bit first and builds no text when it is clear.
//
//   NS_LOG(type, fmt, args...)         context = this function's qualified name less "NS_"
//                                      ("UTL::FileUtils::renameFile"), then " - " and the text
//   NS_LOG_CTX(type, context, fmt, args...)  an explicit context text
//   NS_LOG_RAW(type, fmt, args...)     no context
//   NS_LOG_OBJ(type, cls, instance, method, fmt, args...)  "cls(instance)::method - text"
//   NS_LOG_AT(type)                    "Log at <file stem>:<line>"
// With a format and no arguments the text is written unchanged (no conversion processing).
#pragma once

#include "core_assert.h"
#include "core_threadlogger.h"

namespace NS_CORE {
// format(fmt, args...) with arguments; the text unchanged without.
template <class... Args>
std::string formatOrText(std::string_view fmt, const Args&... args);
}  // namespace NS_CORE

// NS_LOG_CONTEXT: std::string_view (static storage) of the enclosing function's qualified name
// without return type, parameters and leading "NS_", computed at compile time from
// __PRETTY_FUNCTION__.
#define NS_LOG_CONTEXT /* defined by the implementation */

#define NS_LOG(type, ...)                                                                         \
    do {                                                                                          \
        if (::NS_CORE::isLogEnabled(type))                                                        \
            ::NS_CORE::ThreadLogger::current().logfWithContext((type), NS_LOG_CONTEXT, __VA_ARGS__); \
    } while (0)

#define NS_LOG_CTX(type, context, ...)                                                            \
    do {                                                                                          \
        if (::NS_CORE::isLogEnabled(type))                                                        \
            ::NS_CORE::ThreadLogger::current().logfWithContext((type), (context), __VA_ARGS__);   \
    } while (0)

#define NS_LOG_RAW(type, ...)                                                                     \
    do {                                                                                          \
        if (::NS_CORE::isLogEnabled(type)) ::NS_CORE::ThreadLogger::current().logf((type), __VA_ARGS__); \
    } while (0)

#define NS_LOG_OBJ(type, cls, instance, method, ...)                                              \
    do {                                                                                          \
        if (::NS_CORE::isLogEnabled(type))                                                        \
            ::NS_CORE::ThreadLogger::current().logWithObject((type), (cls), (instance), (method), \
                                                             ::NS_CORE::formatOrText(__VA_ARGS__)); \
    } while (0)

#define NS_LOG_AT(type)                                                                           \
    do {                                                                                          \
        if (::NS_CORE::isLogEnabled(type)) ::NS_CORE::logAt((type), NS_FILE_STEM, __LINE__);      \
    } while (0)
