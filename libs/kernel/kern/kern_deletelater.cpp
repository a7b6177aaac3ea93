#include "kern_deletelater.h"

#include <utility>

namespace NS_KERN {

DeleteLater::~DeleteLater() {
    if (d_destroyed != nullptr) *d_destroyed = true;
    // No later pass will come for this object: objects queued by the destructors of the
    // objects being deleted are deleted in the same sweep.
    while (!d_items.empty()) {
        std::vector<std::unique_ptr<BaseItem>> batch;
        batch.swap(d_items);
        for (auto& item : batch) item.reset();
    }
}

void DeleteLater::append(std::unique_ptr<BaseItem> item) {
    d_items.push_back(std::move(item));  // on failure the item, and with it the object, goes
    if (d_timer.empty()) setZeroTimer(d_timer);
}

bool DeleteLater::timerExpired(TimerId id) {
    if (id != d_timer.id) {
        CHECKF("");
        return false;
    }
    killTimer(d_timer);  // the zero timer fires once per batch
    // The batch is taken out first: objects that their destructors hand over while it is being
    // deleted start a new batch (with a new zero timer) for the next pass.
    std::vector<std::unique_ptr<BaseItem>> batch;
    batch.swap(d_items);
    bool destroyed = false;
    bool* const outer = d_destroyed;
    d_destroyed = &destroyed;
    for (auto& item : batch) item.reset();
    if (!destroyed) d_destroyed = outer;
    return true;
}

}  // namespace NS_KERN
