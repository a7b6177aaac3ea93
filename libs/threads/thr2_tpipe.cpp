#include "thr2_tpipe.h"

#include <memory>

namespace NS_THR2 {

// The pipe is a template used by applications only; instantiating it here checks every
// member when the library itself is built.
template class TPipe<std::shared_ptr<void>>;

}  // namespace NS_THR2
