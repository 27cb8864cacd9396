/*
 * Counts taken slots and links waiting holders in an intrusive list, oldest first. Take counts a
 * slot before Hold links its holder; Busy and Wait then move the holder out and back in at the
 * tail, leaving the count alone.
 */
#include "Net/ListenerSlots.hpp"

#include <utility>

namespace Tovra::Bridge::Net {

ListenerSlots::Admission ListenerSlots::Take() {
    if (count_ < capacity_) {
        ++count_;
        return Admission::Taken;
    }
    // An empty line at the cap, as with capacity 2 and both holders busy, leaves nobody to
    // displace.
    if (first_ == nullptr) {
        return Admission::Refused;
    }
    // The slot passes from the one that waited longest to the newcomer: the count stays.
    Holder& displaced = *first_;
    unlink(displaced);
    // Cleared before the callback, so a Leave from inside it or from the destructor cannot give
    // back the newcomer's slot.
    displaced.slots_ = nullptr;
    displaced.Displaced();
    return Admission::Displaced;
}

void ListenerSlots::Hold(Holder& holder) {
    holder.slots_ = this;
    append(holder);
}

void ListenerSlots::append(Holder& holder) {
    holder.waiting_ = true;
    holder.previous_ = last_;
    holder.next_ = nullptr;
    if (last_ != nullptr) {
        last_->next_ = &holder;
    } else {
        first_ = &holder;
    }
    last_ = &holder;
}

void ListenerSlots::unlink(Holder& holder) {
    if (holder.previous_ != nullptr) {
        holder.previous_->next_ = holder.next_;
    } else {
        first_ = holder.next_;
    }
    if (holder.next_ != nullptr) {
        holder.next_->previous_ = holder.previous_;
    } else {
        last_ = holder.previous_;
    }
    holder.previous_ = nullptr;
    holder.next_ = nullptr;
    holder.waiting_ = false;
}

void ListenerSlots::Holder::Wait() {
    if (slots_ != nullptr && !waiting_) {
        slots_->append(*this);
    }
}

void ListenerSlots::Holder::Busy() {
    if (slots_ != nullptr && waiting_) {
        slots_->unlink(*this);
    }
}

void ListenerSlots::Holder::Leave() {
    if (slots_ == nullptr) {
        return;
    }
    if (waiting_) {
        slots_->unlink(*this);
    }
    // A busy holder is counted too, so this runs whether or not it waited; clearing slots_ makes a
    // second Leave harmless.
    --std::exchange(slots_, nullptr)->count_;
}

} // namespace Tovra::Bridge::Net
