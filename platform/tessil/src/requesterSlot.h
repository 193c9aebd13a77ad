// The requester of a channel or operation, for the providers: held strongly from hold() (or
// from the start) until the object lets go of it (destroy, or a connect that failed), and
// weakly throughout, so that a call on a destroyed object can still be answered while the
// requester lives elsewhere, without keeping it alive. Any thread: the slot's mutex is held
// only while the reference is handed over, never while a requester is called or let go.
#pragma once

#include <memory>

#include "quarn/lumet/sync.h"

namespace quarn::tessil {

// How a slot starts: holding nothing until hold() (an object that may yet refuse its
// requester), or holding the requester from the start (one that answers from its creation).
enum class SlotStart { weakOnly, held };

template <typename R>
class RequesterSlot {
public:
    explicit RequesterSlot(const std::shared_ptr<R>& requester,
                           SlotStart start = SlotStart::weakOnly)
        : strong(start == SlotStart::held ? requester : nullptr), weak(requester) {}
    void hold(const std::shared_ptr<R>& requester) {
        lumet::Lock guard(mutex);
        strong = requester;
    }
    // The held requester, or empty once dropped.
    std::shared_ptr<R> get() const {
        lumet::Lock guard(mutex);
        return strong;
    }
    // The requester while anyone holds it, for answering calls on a dropped slot.
    std::shared_ptr<R> any() const { return weak.lock(); }
    // Returns the dropped reference so the caller lets go of it outside any lock.
    std::shared_ptr<R> drop() {
        lumet::Lock guard(mutex);
        return std::move(strong);
    }

private:
    mutable lumet::Mutex mutex;
    std::shared_ptr<R> strong QUARN_GUARDED_BY(mutex);
    const std::weak_ptr<R> weak;
};

}  // namespace quarn::tessil
