/*
 * Guard failures report under the kind "CHECKF" with their message. Failed conditions report the
 * condition text as the kind, with an empty message.
 */
#include "core_owner.h"

namespace NS_CORE::detail {

void reportGuardFailure(const char* file, int line, const std::string& message) {
    reportCheck("CHECKF", file, line, 0, message.c_str());
}

void reportGuardCondition(const char* file, int line, const char* condition) {
    reportCheck(condition, file, line, 1, "");
}

}  // namespace NS_CORE::detail
