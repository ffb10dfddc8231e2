#include "send_workers.h"

#include "camera_log.h"
#include "fanout_scheduling.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <sched.h>
#include <sys/prctl.h>
#include <thread>

namespace {

std::atomic<int> g_forcedWorkers{0};

} // namespace

// One worker: its viewers, the frames waiting for it, and the client it is sending to.
// The queue has a lock of its own, apart from the viewers': the worker takes the viewers'
// lock again after each viewer it sends to, and a profile thread handing over a frame
// must not wait behind that round (it answers requests between frames).
struct SendWorker {
    std::mutex queueMutex;
    std::condition_variable wake; // a frame came, or the end
    std::deque<std::shared_ptr<const DeliveryFrame>> queue;
    bool stop = false;

    std::mutex clientsMutex;
    std::condition_variable idle; // the send to `busy` is over
    // Its viewers; a detached one leaves a null entry, dropped by the worker between frames
    // (so that the worker's place in the list stays right while it sends).
    std::vector<ClientNode *> clients;
    std::atomic<std::size_t> viewers{0}; // entries that are not null; changed under clientsMutex
    ClientNode *busy = nullptr;
    std::thread thread;

    void run(int profile_index, int number);
    // The next frame to send; null once stopped with nothing left to send.
    std::shared_ptr<const DeliveryFrame> next_frame();
};

std::shared_ptr<const DeliveryFrame> SendWorker::next_frame()
{
    std::unique_lock lock(queueMutex);
    wake.wait(lock, [&] { return stop || !queue.empty(); });
    if (queue.empty())
        return nullptr;
    std::shared_ptr<const DeliveryFrame> frame = std::move(queue.front());
    queue.pop_front();
    return frame;
}

void SendWorker::run(int profile_index, int number)
{
    char name[16];
    std::snprintf(name, sizeof name, "send-%d-%d", profile_index, number);
    prctl(PR_SET_NAME, name, 0, 0, 0);
    fanout_send_worker_bulk(); // it starts at normal priority, whatever its profile thread's
    while (std::shared_ptr<const DeliveryFrame> frame = next_frame()) {
        std::unique_lock lock(clientsMutex);
        std::erase(clients, nullptr);
        // A key frame goes first to the viewers that wait for one (a viewer takes a frame
        // once: the second round passes them by).
        for (int round = frame->key ? 0 : 1; round < 2; ++round) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                ClientNode *client = clients[i];
                if (client == nullptr)
                    continue;
                busy = client;
                lock.unlock();
                if (round == 1 || waits_for_key_frame(client))
                    deliver_frame(client, *frame);
                lock.lock();
                busy = nullptr;
                idle.notify_all();
            }
        }
    }
}

int send_worker_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

int send_workers_wanted(int viewers, int cores, int current)
{
    if (int forced = g_forcedWorkers.load(); forced > 0)
        return forced;
    if (cores < 2)
        return 0;
    if (current > 0 && viewers < kViewersPerWorker / 2)
        return 0;
    int want = std::min(cores, (viewers + kViewersPerWorker - 1) / kViewersPerWorker);
    if (current > 0)
        return std::max(want, current);
    return want >= 2 ? want : 0;
}

void send_workers_force(int count) { g_forcedWorkers = std::max(0, count); }

SendWorkers::SendWorkers(int profile_index) : profileIndex_(profile_index) {}

SendWorkers::~SendWorkers() { stop_all(nullptr); }

void SendWorkers::resize(int count, ClientNode *clients)
{
    if (count <= 0) {
        if (!workers_.empty())
            stop_all(clients);
        return;
    }
    if (static_cast<int>(workers_.size()) >= count)
        return;
    while (static_cast<int>(workers_.size()) < count) {
        auto worker = std::make_unique<SendWorker>();
        SendWorker *raw = worker.get();
        int number = static_cast<int>(workers_.size());
        raw->thread = std::thread([raw, this, number] { raw->run(profileIndex_, number); });
        workers_.push_back(std::move(worker));
    }
    VLOG(0, "profile %d: %d send workers\n", profileIndex_, count);
}

void SendWorkers::attach(ClientNode *client)
{
    SendWorker *least = nullptr;
    for (auto &worker : workers_) {
        if (least == nullptr || worker->viewers < least->viewers)
            least = worker.get();
    }
    if (least == nullptr)
        return;
    std::lock_guard lock(least->clientsMutex);
    least->clients.push_back(client);
    ++least->viewers;
    client->sendWorker = least;
}

void SendWorkers::detach(ClientNode *client)
{
    SendWorker *worker = client->sendWorker;
    if (worker == nullptr)
        return;
    std::unique_lock lock(worker->clientsMutex);
    auto at = std::find(worker->clients.begin(), worker->clients.end(), client);
    if (at != worker->clients.end()) {
        *at = nullptr;
        --worker->viewers;
    }
    worker->idle.wait(lock, [&] { return worker->busy != client; });
    client->sendWorker = nullptr;
}

void SendWorkers::post(const std::shared_ptr<const DeliveryFrame> &frame)
{
    for (auto &worker : workers_) {
        const std::size_t viewers = worker->viewers;
        if (viewers == 0)
            continue; // nobody to send to: a later viewer starts at its next frame
        {
            std::lock_guard lock(worker->queueMutex);
            if (worker->queue.size() >= kWorkerQueueDepth) {
                VLOG(1, "profile %d: a send worker fell behind, frame %llu skipped for its %zu viewers\n",
                     profileIndex_, static_cast<unsigned long long>(frame->number), viewers);
                continue;
            }
            worker->queue.push_back(frame);
        }
        worker->wake.notify_one();
    }
}

void SendWorkers::stop_all(ClientNode *clients)
{
    for (auto &worker : workers_) {
        {
            std::lock_guard lock(worker->queueMutex);
            worker->stop = true;
        }
        worker->wake.notify_one();
    }
    for (auto &worker : workers_) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
    for (ClientNode *c = clients; c != nullptr; c = c->next)
        c->sendWorker = nullptr;
    if (!workers_.empty())
        VLOG(0, "profile %d: send workers ended, the profile thread sends\n", profileIndex_);
    workers_.clear();
}
