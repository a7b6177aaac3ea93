#pragma once

#include <typeinfo>

namespace NS_KERN {

// The readable name of a type ("NS_KERN::DeleteLater"), demangled once per type and kept for
// the life of the process, because the timer and tick listeners hand out a plain pointer.
// Safe to call from any thread.
const char* readableTypeName(const std::type_info& type);

}  // namespace NS_KERN
