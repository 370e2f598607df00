// Lease and configuration changes as numbered events, for the page's event stream. The lease
// follower publishes; each stream reader asks for what came after the last id it saw and
// waits for more. The log keeps the last kCapacity events: a reader whose last id is older
// than that has missed some and must read the whole list again (Since says so).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace varo::host {

struct LeaseEvent {
    uint64_t id = 0;
    std::string type;  // "added", "renewed", "changed", "removed", "config"
    std::string data;  // one line of JSON
};

class LeaseEventLog {
public:
    static constexpr size_t kCapacity = 10000;

    // The id numbering starts after `firstId` (a restarted host starts past the old ids, so a
    // page that resumes with an id of the previous run is told to resync, not given wrong events).
    explicit LeaseEventLog(uint64_t firstId = 0) : next_(firstId + 1) {}

    uint64_t Publish(std::string type, std::string data);

    // Events after `lastId`, waiting up to `wait` for one when there are none. `missed` is set
    // when events after `lastId` are no longer kept (or `lastId` is from another run).
    // A set `*stop` (checked when woken, see Notify) ends the wait early.
    std::vector<LeaseEvent> Since(uint64_t lastId, std::chrono::milliseconds wait, bool& missed,
                                  const std::atomic<bool>* stop = nullptr);
    // The id of the newest event (0 before the first).
    uint64_t LastId() const;
    // Wakes every waiting reader (at shutdown) for good.
    void WakeAll();
    // Wakes every waiting reader once, so that one whose stop flag was set returns.
    void Notify();

    // `wake` is called after each Publish, on the publishing thread, until Unsubscribe with
    // the id returned here. It must not call back into this log.
    uint64_t Subscribe(std::function<void()> wake);
    void Unsubscribe(uint64_t id);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<LeaseEvent> events_;
    uint64_t next_;
    bool closing_ = false;

    std::mutex subscribersMutex_;  // taken after mutex_ is released, never inside it
    std::map<uint64_t, std::function<void()>> subscribers_;
    uint64_t nextSubscriber_ = 1;
};

}  // namespace varo::host
