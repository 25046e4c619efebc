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
#include <utility>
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
        SubmitAll({&change}, std::forward<CommitBatch>(commit));
    }

    // As Submit, for several changes of one caller: they go into the same batch, in their
    // order, and are committed (or refused) together.
    template <typename CommitBatch>
    void SubmitAll(std::vector<Change*> changes, CommitBatch&& commit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        Waiting waiting(std::move(changes));
        m_queue.push_back(&waiting);
        m_queuedChanges += waiting.changes.size();
        while (!waiting.done) {
            if (m_committing) {
                waiting.wake.wait(lock);
                continue;
            }
            m_committing = true;
            std::vector<Waiting*> batch;
            batch.swap(m_queue);
            m_queuedChanges = 0;
            lock.unlock();
            std::vector<Change*> all;
            for (Waiting* w : batch) {
                all.insert(all.end(), w->changes.begin(), w->changes.end());
            }
            commit(all);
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
        return m_queuedChanges;
    }

    // How many batches were committed so far.
    std::int64_t Batches() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }

private:
    struct Waiting {
        explicit Waiting(std::vector<Change*> c) : changes(std::move(c)) {}
        std::vector<Change*> changes;
        bool done = false;
        std::condition_variable wake;
    };
    mutable std::mutex m_mutex;
    std::vector<Waiting*> m_queue;
    std::size_t m_queuedChanges = 0;
    bool m_committing = false;
    std::int64_t m_batches = 0;
};

}  // namespace qvr::runner
