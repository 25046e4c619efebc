// Changes that arrive while a transaction is being committed wait, and go into the next one
// together: one commit (one sync of the disk) for all of them, however many callers write at
// once. The caller that finds no commit running commits the batch waiting, its own change
// included; the others sleep until theirs is done. Each caller returns only once its change
// was committed (or refused with its batch).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvr::runner {

template <typename Change>
class GroupCommit {
public:
    // Puts change into the next batch and returns once that batch was committed. commit is
    // called with the batch's changes in the order they came (on this thread or another
    // caller's) and gives each its result; it must not call Submit itself.
    template <typename CommitBatch>
    void Submit(Change& change, CommitBatch&& commit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Waiting waiting(&change);
        m_queue.push_back(&waiting);
        while (!waiting.done) {
            if (m_committing) {
                waiting.wake.wait(lock);
                continue;
            }
            m_committing = true;
            std::vector<Waiting*> batch;
            batch.swap(m_queue);
            lock.unlock();
            std::vector<Change*> changes;
            changes.reserve(batch.size());
            for (Waiting* w : batch) {
                changes.push_back(w->change);
            }
            commit(changes);
            lock.lock();
            // Only those whose change is done, and the first of the next batch, which commits
            // it, are woken.
            for (Waiting* w : batch) {
                w->done = true;
                w->wake.notify_one();
            }
            m_committing = false;
            ++m_batches;
            if (!m_queue.empty()) {
                m_queue.front()->wake.notify_one();
            }
        }
    }

    // How many changes wait for the next batch now.
    std::size_t Queued() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

    // How many batches were committed so far.
    std::int64_t Batches() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }

private:
    struct Waiting {
        explicit Waiting(Change* c) : change(c) {}
        Change* change;
        bool done = false;
        std::condition_variable wake;
    };
    mutable std::mutex m_mutex;
    std::vector<Waiting*> m_queue;
    bool m_committing = false;
    std::int64_t m_batches = 0;
};

}  // namespace qvr::runner
