// The utilities' name for the limit of a log line's site that a peer can drive at will; the
// limit and the NS_LOG_..._LIMITED macros live beside NS_CORE::SiteLimit (core_sitelimit.h).
#pragma once

#include "core_sitelimit.h"

namespace NS_UTL {

using RateLimitedLine = NS_CORE::RateLimitedLine;

}  // namespace NS_UTL
