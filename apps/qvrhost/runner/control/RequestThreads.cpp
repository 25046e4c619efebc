/*
 * Runs posted jobs on a bounded set of threads that share one queue under one mutex; destruction
 * drains the queue before joining.
 */
#include "control/RequestThreads.h"

#include <utility>

#include "host/ThreadName.h"

namespace qvr::runner {

RequestThreads::RequestThreads(std::size_t count, std::string name)
    : m_count(count == 0 ? 1 : count), m_name(std::move(name)) {}

RequestThreads::~RequestThreads() {
    {
        // Set under the lock, so that a thread about to wait cannot miss the notice.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_posted.notify_all();
    for (std::thread& t : m_threads) {
        t.join();
    }
}

void RequestThreads::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        // One thread more per post until the count is reached, even if another is free.
        if (m_threads.size() < m_count) {
            m_threads.emplace_back([this] { Work(); });
        }
    }
    m_posted.notify_one();
}

void RequestThreads::Work() {
    NameThisThread(m_name);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_posted.wait(lock, [&] { return m_ending || !m_jobs.empty(); });
        if (m_jobs.empty()) {
            return;  // ending, and nothing is left to do
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Unlocked while the job runs, so that Post and the other threads go on.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace qvr::runner
