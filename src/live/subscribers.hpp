// The parts every live object shares: the current snapshot, published to readers without a
// lock, and the list of subscribers told of each swap.
// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace varnelle::detail {

// The slot of the calling thread among a SnapshotCell's reader counters: threads are
// dealt the slots in turn, so that readers on different cores count on different lines.
inline std::size_t reader_slot(std::size_t slots) noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t dealt = next.fetch_add(1, std::memory_order_relaxed);
  return dealt % slots;
}

// The current snapshot, published to any number of readers without a lock. A reader
// announces itself in its counter of the current epoch, takes its copy of the shared_ptr
// and leaves; a store swaps in the new holder, moves to the next epoch and frees the old
// holder once the readers counted in the epoch it left are gone. Readers never wait;
// a store waits for at most the readers that were copying when it began. Each epoch has
// several counters, each on a cache line of its own, so that readers on different cores
// do not take the same line from each other. (libstdc++'s std::atomic<std::shared_ptr>
// guards its pointer with a lock bit that ThreadSanitizer cannot see, so a test under it
// could not tell a real race from that.)
template <class T>
class SnapshotCell {
 public:
  using Snapshot = std::shared_ptr<const T>;

  SnapshotCell() = default;
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() { delete current_.load(); }

  // The snapshot held (null before the first store). Never waits.
  Snapshot load() const noexcept {
    const std::size_t slot = reader_slot(slots);
    for (;;) {
      const std::uint64_t epoch = epoch_.load();
      std::atomic<std::uint64_t>& readers = readers_[epoch & 1][slot].count;
      readers.fetch_add(1);
      // A store that moved on in between may already have stopped waiting for this
      // counter: start again in the new epoch.
      if (epoch_.load() != epoch) {
        readers.fetch_sub(1);
        continue;
      }
      const Snapshot* holder = current_.load();
      Snapshot copy = holder ? *holder : Snapshot();
      readers.fetch_sub(1);
      return copy;
    }
  }

  // Publishes `next`. Callers serialise their stores.
  void store(Snapshot next) {
    auto* fresh = new Snapshot(std::move(next));
    Snapshot* old = current_.exchange(fresh);
    const std::uint64_t left = epoch_.fetch_add(1);
    for (const Counter& counter : readers_[left & 1])
      while (counter.count.load() != 0) std::this_thread::yield();
    delete old;
  }

 private:
  static constexpr std::size_t slots = 8;
  struct alignas(64) Counter {
    mutable std::atomic<std::uint64_t> count{0};
  };
  alignas(64) std::atomic<Snapshot*> current_{nullptr};
  std::atomic<std::uint64_t> epoch_{0};
  Counter readers_[2][slots];
};

// Subscribers by handle, called in the order they were added. Each call works on a copy of
// the list taken under the lock and runs outside it, so that a subscriber may subscribe or
// unsubscribe; one removed is not called by any notification that starts afterwards.
template <class Subscriber>
class SubscriberList {
 public:
  // Adds `subscriber`; gives its handle (never 0).
  std::size_t add(Subscriber subscriber) {
    auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t handle = next_handle_++;
    entries_.emplace_back(handle, std::move(shared));
    return handle;
  }

  // Removes the subscriber of `handle`; no effect for an unknown one.
  void remove(std::size_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == handle; });
  }

  // Calls every subscriber with `args`; what one throws goes to `thrown` (with
  // std::current_exception() at hand) and the others are still called.
  template <class OnThrow, class... Args>
  void notify(OnThrow&& thrown, const Args&... args) const {
    std::vector<std::shared_ptr<const Subscriber>> calls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.reserve(entries_.size());
      for (const auto& entry : entries_) calls.push_back(entry.second);
    }
    for (const auto& call : calls) {
      try {
        (*call)(args...);
      } catch (...) {
        thrown();
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::size_t, std::shared_ptr<const Subscriber>>> entries_;
  std::size_t next_handle_ = 1;
};

}  // namespace varnelle::detail
