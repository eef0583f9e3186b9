#pragma once

// Answers read and stored on threads of their own, so that the run's thread
// only receives: each body is read piece by piece as it arrives, straight
// into the text its slot will hold, never held whole, and the answer is
// checked and stored as soon as its exchange ends.
//
// Each exchange has a lane: its pieces and its end, in the order they came.
// A lane is worked by one pool thread at a time, so an answer's pieces are
// read in order; different lanes go on at once on different threads.
//
// The answers being read hold at most a budget of memory together, and
// each at most a ceiling: an answer that would pass either is not read on,
// its transfer is stopped, and its slot gets a record that says so.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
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

// What the answers being read may hold, in bytes of memory: their text so
// far and what reading it needs.
struct AnswerLimits {
  // All answers being read at once.
  std::uint64_t budget = 0;
  // Any one answer: more than any answer of a batch service comes to.
  std::uint64_t ceiling = 0;
};

// No JSON answer of a batch service comes near this.
inline constexpr std::uint64_t kAnswerCeiling = std::uint64_t{4} << 30;

// Half the memory this process may use (see platform::memoryLimit), and
// kAnswerCeiling.
AnswerLimits defaultAnswerLimits();

class AnswerPool final : public transport::BodySink {
 public:
  // Stores the answers of `requests` (tags are their positions) through
  // `worker`'s throttle, log and slots, on `threads` threads. `onStored`
  // is called after each answer is stored: on a pool thread, or in
  // complete for a body small enough to be stored there.
  AnswerPool(const StoreContext& worker,
             const std::vector<json::Value>& requests, std::size_t threads,
             std::function<void()> onStored,
             AnswerLimits limits = defaultAnswerLimits());
  AnswerPool(const AnswerPool&) = delete;
  AnswerPool& operator=(const AnswerPool&) = delete;
  // Waits for the threads, which end once every lane is done.
  ~AnswerPool() override;

  // Called on the run's thread, in this order for each exchange: expect,
  // then take and abandon as its body arrives, then complete.
  void expect(std::uint64_t tag);
  // False once the answer is too large to read on: its exchange is to stop.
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
  // What the run's thread keeps of an exchange whose body arrives.
  struct Filling {
    Lane* lane = nullptr;
    std::string bytes;  // gathered until there are enough for a lane's turn
    std::uint64_t received = 0;
  };

  void post(std::uint64_t tag, Item item);
  void postFilling(std::uint64_t tag, Filling& filling);
  void work();
  void workLane(std::uint64_t tag, Lane& lane, std::deque<Item>& items,
                const StoreContext& worker,
                std::vector<std::string>& doneChunks);
  // Reads a chunk of the lane's body, and stops the answer when it would
  // pass a limit.
  void read(Lane& lane, std::string_view chunk);
  void store(std::uint64_t tag, Lane& lane, const transport::HttpOutcome& end,
             const StoreContext& worker);
  // A record in the slot of `tag` for an answer that could not be stored.
  void storeUnkept(std::uint64_t tag, const transport::HttpOutcome& end,
                   const StoreContext& worker, const std::exception& exception);
  // With lock_ held, once a thread has worked `lane`: its chunks go back to
  // the spares, and an ended lane gives up its place.
  void afterWork(std::uint64_t tag, Lane& lane, bool ended,
                 std::vector<std::string>& doneChunks);

  StoreContext worker_;
  // The run's own thread stores small answers with these.
  StoreContext runWorker_;
  std::string runScratch_;
  const std::vector<json::Value>& requests_;
  std::function<void()> onStored_;
  const AnswerLimits limits_;

  // The run thread's side of each exchange in flight.
  std::unordered_map<std::uint64_t, Filling> filling_;

  // Memory the answers being read hold: bytes received and not yet read,
  // and what their lanes' readers hold.
  std::atomic<std::uint64_t> held_ = 0;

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
