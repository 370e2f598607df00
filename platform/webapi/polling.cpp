// Polled background tasks. PollingTemplate runs a handler as a task of its own: the task
// gets a name made of the caller's prefix and a process-wide counter, its own copy of the
// request and a fresh response, and runs on a worker thread. The caller polls the task's
// status at a short interval until the task reports done, then copies the task's answer
// into its own response and joins the worker. The caller's thread therefore never runs
// the handler itself, and the handler sees exactly the parameters of the original call,
// and the caller's call context (the caller waits for the task, so the context outlives it).
#include <varo/webapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

std::atomic<unsigned long> gTaskCounter{0};
thread_local std::string tCurrentTask;
thread_local VARO::CallContext* tCallContext = nullptr;

class PolledTask {
public:
    PolledTask(std::string name, const VARO::APIRequest& request)
        : name_(std::move(name)), request_(request), context_(VARO::CurrentCallContext()) {}

    void Run(APIHandler handler) {
        tCurrentTask = name_;
        VARO::SetCurrentCallContext(context_);
        RunHandler(handler, &request_, &response_);
        VARO::SetCurrentCallContext(nullptr);
        tCurrentTask.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    // One poll: true once the task has finished; waits at most `interval` for it.
    bool Poll(std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, interval, [this] { return done_; });
    }

    const std::string& name() const { return name_; }
    const VARO::APIResponse& response() const { return response_; }

private:
    const std::string name_;
    VARO::APIRequest request_;
    VARO::APIResponse response_;
    VARO::CallContext* const context_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

}  // namespace

void PollingTemplate(const std::string& prefix, VARO::APIRequest* request,
                     VARO::APIResponse* response, APIHandler handler) {
    PolledTask task(prefix + std::to_string(++gTaskCounter), *request);
    std::thread worker;
    try {
        worker = std::thread(&PolledTask::Run, &task, handler);
    } catch (const std::system_error& e) {
        Json::Value data(Json::objectValue);
        data["desc"] = "cannot start task " + task.name() + ": " + e.what();
        response->SetError(VARO::kHostErrorUnhandled, data);
        return;
    }
    while (!task.Poll(kPollInterval)) {
    }
    worker.join();
    *response = task.response();
}

std::string CurrentPollingTask() { return tCurrentTask; }

namespace VARO {

CallContext::~CallContext() = default;

CallContext* CurrentCallContext() { return tCallContext; }

CallContext* SetCurrentCallContext(CallContext* context) {
    CallContext* const previous = tCallContext;
    tCallContext = context;
    return previous;
}

}  // namespace VARO
