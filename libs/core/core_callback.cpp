#include "core_callback.h"

namespace NS_CORE {

// The guard is a template; this instance is compiled with the library so that its body is
// checked whenever the library is built.
template class Callback<void()>;

}  // namespace NS_CORE
