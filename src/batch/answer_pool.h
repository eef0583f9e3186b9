#pragma once

// Answers decoded and stored on threads of their own, so that the run's
// thread only receives: each body is read by the JSON reader piece by piece
// as it arrives, never held whole, and the answer is checked and written
// into its slot as soon as its exchange ends.
//
// Each exchange has a lane: its pieces and its end, in the order they came.
// A lane is worked by one pool thread at a time, so an answer's pieces are
// read in order; different lanes go on at once on different threads.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "batch/request_worker.h"
#include "json/value.h"
#include "transport/transport.h"

namespace jsonbatch::batch {

// One thread per core the run's own thread leaves spare, at least one.
std::size_t poolThreadCount();

class AnswerPool final : public transport::BodySink {
 public:
  // Stores the answers of `requests` (tags are their positions) through
  // `worker`'s throttle, log and slots, on `threads` threads. `onStored`
  // is called after each answer is stored: on a pool thread, or in
  // complete for a body small enough to be stored there.
  AnswerPool(const Worker& worker, const std::vector<json::Value>& requests,
             std::size_t threads, std::function<void()> onStored);
  AnswerPool(const AnswerPool&) = delete;
  AnswerPool& operator=(const AnswerPool&) = delete;
  // Waits for the threads, which end once every lane is done.
  ~AnswerPool() override;

  // Called on the run's thread, in this order for each exchange: expect,
  // then take and abandon as its body arrives, then complete.
  void expect(std::uint64_t tag);
  bool take(std::uint64_t tag, std::string_view piece) override;
  void abandon(std::uint64_t tag) override;
  // The exchange has ended; its answer, or its failure, is stored soon, or
  // at once when its whole body came in one chunk.
  void complete(transport::HttpCompletion completion);

  // Exchanges expected and not yet stored: the run's count of what is in
  // flight, since an answer still being read holds its place in the limit.
  // It goes down only after the slot is filled, or the throttle signalled.
  std::size_t unstored() const;

  // Returns once unstored() is below `seen`, or `atMost` has passed.
  void waitForStored(std::size_t seen, std::chrono::milliseconds atMost);

  struct Lane;
  struct Item;

 private:
  void post(std::uint64_t tag, Item item);
  void postFilling(std::uint64_t tag);
  void work(std::size_t thread);
  void workLane(std::uint64_t tag, Lane& lane, std::deque<Item>& items,
                const Worker& worker, std::vector<std::string>& doneChunks);
  // With lock_ held, once a thread has worked `lane`: its chunks go back to
  // the spares, and an ended lane gives up its place.
  void afterWork(std::uint64_t tag, Lane& lane, bool ended,
                 std::vector<std::string>& doneChunks);

  Worker worker_;
  // The run's own thread stores small answers with these.
  Worker runWorker_;
  std::string runScratch_;
  const std::vector<json::Value>& requests_;
  std::function<void()> onStored_;

  // The run thread's side: each exchange's bytes gather here until there
  // are enough to be worth a lane's turn.
  std::unordered_map<std::uint64_t, std::string> filling_;

  mutable std::mutex lock_;
  std::condition_variable work_;      // a lane is ready, or the pool ends
  std::condition_variable progress_;  // stored, or bytes taken off queues
  std::unordered_map<std::uint64_t, std::unique_ptr<Lane>> lanes_;
  std::deque<std::uint64_t> ready_;
  std::vector<std::string> spareChunks_;
  std::vector<std::unique_ptr<Lane>> spareLanes_;
  std::size_t queuedBytes_ = 0;
  std::size_t unstored_ = 0;
  bool ending_ = false;

  std::vector<std::thread> threads_;
};

}  // namespace jsonbatch::batch
