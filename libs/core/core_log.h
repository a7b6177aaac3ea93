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

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core_assert.h"
#include "core_threadlogger.h"

namespace NS_CORE {
// format(fmt, args...) with arguments; the text unchanged without.
template <class... Args>
std::string formatOrText(std::string_view fmt, const Args&... args) {
    if constexpr (sizeof...(Args) == 0)
        return std::string(fmt);
    else
        return format(fmt, args...);
}

namespace detail {

// Where the qualified name ends in a g++ function name: the '(' of the parameter list, found
// outside template arguments and past any operator spelling ("operator()", "operator<<",
// "operator bool"). Returns [begin, end) of the name.
constexpr std::pair<std::size_t, std::size_t> functionNameSpan(std::string_view pretty) {
    std::size_t begin = 0;
    int angle = 0;
    std::size_t i = 0;
    while (i < pretty.size()) {
        const char c = pretty[i];
        if (c == '<') {
            ++angle;
        } else if (c == '>') {
            if (angle > 0) --angle;
        } else if (angle == 0 && c == ' ') {
            begin = i + 1;  // what came before was the return type or "static"
        } else if (angle == 0 && c == '(') {
            return {begin, i};
        } else if (angle == 0 && pretty.substr(i).starts_with("operator") &&
                   (i == 0 || pretty[i - 1] == ':' || pretty[i - 1] == ' ')) {
            i += 8;
            if (pretty.substr(i).starts_with("()")) i += 2;
            while (i < pretty.size() && pretty[i] != '(') ++i;
            return {begin, i};
        }
        ++i;
    }
    return {begin, pretty.size()};
}

template <std::size_t N>
struct ContextText {
    char text[N]{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return std::string_view(text, size); }
};

// The log context of a function: its qualified name without return type, parameters and a
// leading "NS_" ("static bool NS_UTL::FileUtils::renameFile(const string&)" gives
// "UTL::FileUtils::renameFile"). Inside a lambda g++ names the enclosing function first, so the
// lambda logs with the context of the function that holds it.
template <std::size_t N>
consteval ContextText<N> makeLogContext(const char (&pretty)[N]) {
    const std::string_view all(pretty, N - 1);
    const auto span = functionNameSpan(all);
    const std::string_view name = stripNsPrefix(all.substr(span.first, span.second - span.first));
    ContextText<N> out{};
    for (std::size_t i = 0; i < name.size(); ++i) out.text[i] = name[i];
    out.size = name.size();
    return out;
}

}  // namespace detail
}  // namespace NS_CORE

// NS_LOG_CONTEXT: std::string_view (static storage) of the enclosing function's qualified name
// without return type, parameters and leading "NS_", computed at compile time.
#define NS_LOG_CONTEXT                                              \
    ([]() -> std::string_view {                                     \
        static constexpr auto ns_log_context_ =                     \
            ::NS_CORE::detail::makeLogContext(__PRETTY_FUNCTION__); \
        return ns_log_context_.view();                              \
    }())

#define NS_LOG(type, ...)                                                              \
    do {                                                                               \
        if (::NS_CORE::isLogEnabled(type))                                             \
            ::NS_CORE::ThreadLogger::current().logfWithContext((type), NS_LOG_CONTEXT, \
                                                               __VA_ARGS__);           \
    } while (0)

#define NS_LOG_CTX(type, context, ...)                                                          \
    do {                                                                                        \
        if (::NS_CORE::isLogEnabled(type))                                                      \
            ::NS_CORE::ThreadLogger::current().logfWithContext((type), (context), __VA_ARGS__); \
    } while (0)

#define NS_LOG_RAW(type, ...)                                             \
    do {                                                                  \
        if (::NS_CORE::isLogEnabled(type))                                \
            ::NS_CORE::ThreadLogger::current().logf((type), __VA_ARGS__); \
    } while (0)

#define NS_LOG_OBJ(type, cls, instance, method, ...)                                        \
    do {                                                                                    \
        if (::NS_CORE::isLogEnabled(type))                                                  \
            ::NS_CORE::ThreadLogger::current().logWithObject(                               \
                (type), (cls), (instance), (method), ::NS_CORE::formatOrText(__VA_ARGS__)); \
    } while (0)

#define NS_LOG_AT(type)                                                                      \
    do {                                                                                     \
        if (::NS_CORE::isLogEnabled(type)) ::NS_CORE::logAt((type), NS_FILE_STEM, __LINE__); \
    } while (0)
