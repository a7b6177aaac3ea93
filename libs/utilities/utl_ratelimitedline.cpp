#include "utl_ratelimitedline.h"

#include <utility>

#include "core_varargs.h"

namespace NS_UTL {

namespace {

// "Log at <stem>:<line> (<context>)", the form of a log-at line, names the site.
std::string siteHead(std::string_view file, int line, std::string_view context) {
    std::string head = NS_CORE::format("Log at %s:%d", std::string(file), line);
    if (!context.empty()) head += NS_CORE::format(" (%s)", std::string(context));
    return head;
}

// A source path's stem, as NS_FILE_STEM gives it.
std::string_view fileStem(std::string_view path) {
    std::string_view base = NS_CORE::baseName(path);
    const std::size_t dot = base.rfind('.');
    return dot == std::string_view::npos ? base : base.substr(0, dot);
}

// A g++ function name as a log context ("CRYPT::AesWrapper::update").
std::string_view functionContext(std::string_view pretty) {
    const auto span = NS_CORE::detail::functionNameSpan(pretty);
    return NS_CORE::stripNsPrefix(pretty.substr(span.first, span.second - span.first));
}

}  // namespace

RateLimitedLine::RateLimitedLine(NS_CORE::LogType type, std::source_location where)
    : d_limit(kBurst, kWindowSeconds, type,
              siteHead(fileStem(where.file_name()), static_cast<int>(where.line()),
                       functionContext(where.function_name()))) {}

RateLimitedLine::RateLimitedLine(NS_CORE::LogType type, const char* file, int line,
                                 std::string_view context)
    : d_limit(kBurst, kWindowSeconds, type, siteHead(file != nullptr ? file : "", line, context)) {}

void RateLimitedLine::resetAll() { NS_CORE::SiteLimit::resetAll(); }

}  // namespace NS_UTL
