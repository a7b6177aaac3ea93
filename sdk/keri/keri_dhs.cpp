/*
 * Maps each CollectionType to the text of its enumerator name, and answers an empty string for any
 * value outside the five named ones, such as one cast from an int.
 */
#include "keri_dhs.h"

namespace DHS {

const char* collectionTypeName(CollectionType type) {
    switch (type) {
        case CollectionType::Readers:
            return "Readers";
        case CollectionType::ControlPoints:
            return "ControlPoints";
        case CollectionType::MonitorPoints:
            return "MonitorPoints";
        case CollectionType::Panels:
            return "Panels";
        case CollectionType::Gateways:
            return "Gateways";
    }
    return "";
}

}  // namespace DHS
