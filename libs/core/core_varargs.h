// Typed printf-like formatter: every argument is rendered by the rule of its own type;
// a letter that does not fit its argument, or a count mismatch, is reported by CHECKF
// and replaced by a neutral value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace NS_CORE {

// Accepted argument types: signed/unsigned integers of 8..64 bits, char, bool, double,
// void pointers, const char*, std::string, std::string_view.
template <class... Args>
std::string format(std::string_view fmt, const Args&... args);

}  // namespace NS_CORE

#include "core_varargs_impl.h"  // template bodies
