// A few threads of the command service's own that carry out the control requests that wait
// for the ledger's disk (a send or a cancel with a ledger file), so that the control loop goes
// on answering the other clients meanwhile and the submissions of several clients share one
// commit of the file. Jobs start in the order posted, on the first thread free. The threads are
// started with the first job, so a runner whose ledger is in memory has none.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvr::runner {

class RequestThreads {
public:
    // name: the threads' name, as the system shows it.
    RequestThreads(std::size_t count, std::string name);
    // Carries out every job posted before, then ends the threads.
    ~RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;

    void Post(std::function<void()> job);

private:
    void Work();

    const std::size_t m_count;
    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_jobs;
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};

}  // namespace qvr::runner
