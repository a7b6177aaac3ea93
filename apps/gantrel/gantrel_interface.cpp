/*
 * Defines the boundary classes' constructors and destructor out of line, and the factory, which
 * returns a new Implementation for each call.
 */
#include "gantrel_interface.h"

#include "gantrel_implementation.h"

namespace NS_GANTREL {

CallbackInterface::CallbackInterface() = default;

Interface::Interface() = default;

Interface::~Interface() {}

std::unique_ptr<Interface> Interface::createInterface(CallbackInterface* callback,
                                                      const ConnectionSettings& settings) {
    return std::make_unique<Implementation>(callback, settings);
}

}  // namespace NS_GANTREL
