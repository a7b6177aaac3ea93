// Deferred deletion: an object finished from inside its own callback is handed over here and
// destroyed on the next loop pass, from a zero timer, after the current call chain returned.
#pragma once

#include <memory>
#include <vector>

#include "core_assert.h"
#include "kern_timerinterface.h"

namespace NS_KERN {

class DeleteLater : public TimerInterface {
public:
    class BaseItem {
    public:
        virtual ~BaseItem() = default;
    };

    template <class T>
    class Item : public BaseItem {
    public:
        explicit Item(T* object) : d_object(object) {}
        ~Item() override { delete d_object; }
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;

    private:
        T* d_object;
    };

    DeleteLater() = default;
    // Destroys what is still queued (first added first), including objects that those
    // destructors queue, then the base class drops a pending zero timer.
    ~DeleteLater() override;

    // Takes ownership and queues the object; a null pointer is reported and arms nothing.
    template <class T>
    void add(T* object);

    bool timerExpired(TimerId id) override;

    bool pending() const { return !d_timer.empty(); }
    std::size_t queued() const { return d_items.size(); }

private:
    void append(std::unique_ptr<BaseItem> item);

    std::vector<std::unique_ptr<BaseItem>> d_items;
    TimerHandle d_timer;
    bool* d_destroyed = nullptr;  // set by the destructor while a batch is being deleted
};

template <class T>
void DeleteLater::add(T* object) {
    if (object == nullptr) {
        CHECKF("");
        return;
    }
    // If the item cannot be made the object is still deleted before the failure propagates.
    std::unique_ptr<T> guard(object);
    auto item = std::make_unique<Item<T>>(object);
    guard.release();
    append(std::move(item));
}

}  // namespace NS_KERN
