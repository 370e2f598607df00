/*
 * Numbers events, keeps the newest ones in a queue and lets readers block until something past
 * their last id arrives. Publish appends under mutex_ and wakes the readers waiting in Since, then
 * releases it and runs the subscribers' callbacks under their own lock. Notify and WakeAll end
 * waits that no new event would end.
 */
#include "lease_events.h"

namespace varo::host {

uint64_t LeaseEventLog::Publish(std::string type, std::string data) {
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_++;
        events_.push_back({id, std::move(type), std::move(data)});
        if (events_.size() > kCapacity) events_.pop_front();
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    for (const auto& [key, wake] : subscribers_) wake();
    return id;
}

uint64_t LeaseEventLog::Subscribe(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_.emplace(nextSubscriber_, std::move(wake));
    return nextSubscriber_++;
}

void LeaseEventLog::Unsubscribe(uint64_t id) {
    // Waits out a Publish that is running the callbacks on another thread, so the removed one is
    // not called after this returns.
    std::lock_guard<std::mutex> lock(subscribersMutex_);
    subscribers_.erase(id);
}

std::vector<LeaseEvent> LeaseEventLog::Since(uint64_t lastId, std::chrono::milliseconds wait,
                                             bool& missed, const std::atomic<bool>* stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] {
        return closing_ || next_ - 1 > lastId || lastId >= next_ || (stop && stop->load());
    });
    // The first kept event must follow lastId directly, else something in between is gone;
    // an id past the newest one comes from another run of the host.
    const uint64_t oldest = events_.empty() ? next_ : events_.front().id;
    // With events 5 to 9 kept, next_ is 10: lastId 4 misses nothing, 3 has lost event 4, and 10 is
    // past the newest.
    missed = lastId + 1 < oldest || lastId >= next_;
    std::vector<LeaseEvent> after;
    for (auto it = events_.rbegin(); it != events_.rend() && it->id > lastId; ++it)
        after.push_back(*it);
    return {after.rbegin(), after.rend()};
}

uint64_t LeaseEventLog::LastId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_ - 1;
}

void LeaseEventLog::Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

void LeaseEventLog::WakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
}

}  // namespace varo::host
