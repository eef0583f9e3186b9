#include "batch/answer_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/failure.h"
#include "batch/response_checks.h"
#include "json/text_reader.h"
#include "platform/system.h"

namespace jsonbatch::batch {

namespace {

// A lane's turn takes at least this many bytes, when its body is that long:
// fewer hand-overs between the threads, and pieces still small enough to
// stay in the cache between the copy and the reading.
constexpr std::size_t kChunk = std::size_t{64} << 10;
// Bytes received and not yet read: beyond this the run's thread waits for
// the pool, rather than hold a fast service's answers in memory.
constexpr std::size_t kMostQueued = std::size_t{8} << 20;
// Chunks kept for reuse, rather than taken fresh for every answer.
constexpr std::size_t kSpareChunks = 160;
// Lanes kept for reuse: as many as are in flight at once, mostly.
constexpr std::size_t kSpareLanes = 256;

// Why an answer is not read on: the limit it passed, if any.
enum class Overrun : unsigned char { none, pastCeiling, pastBudget };
// Set from one thread and read from another without a lock.
static_assert(std::atomic<Overrun>::is_always_lock_free);

// A limit in the words of a record: whole MiB, or bytes below one.
std::string sizeText(std::uint64_t bytes) {
  if (bytes < (std::uint64_t{1} << 20)) return fmt::format("{} bytes", bytes);
  return fmt::format("{} MiB", bytes >> 20);
}

}  // namespace

std::size_t poolThreadCount() {
  const unsigned cores = platform::usableProcessors();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 16);
}

AnswerLimits defaultAnswerLimits() {
  return {platform::memoryLimit() / 2, kAnswerCeiling};
}

struct AnswerPool::Item {
  enum class Kind { bytes, abandon, end };
  Kind kind = Kind::bytes;
  std::string bytes;
  transport::HttpOutcome outcome;
};

struct AnswerPool::Lane {
  std::deque<Item> items;
  bool queued = false;  // in ready_
  bool busy = false;    // a thread works it now
  // Set by whichever thread finds the answer too large; read by both.
  std::atomic<Overrun> refused = Overrun::none;
  // Touched only by the thread that works the lane: the body read so far,
  // and how much of held_ it accounts for.
  json::TextReader reader{&answerInterest()};
  bool begun = false;
  std::uint64_t counted = 0;
};

namespace {

// The first reason found is the one kept.
void refuse(AnswerPool::Lane& lane, Overrun why) {
  Overrun expected = Overrun::none;
  lane.refused.compare_exchange_strong(expected, why);
}

}  // namespace

AnswerPool::AnswerPool(const StoreContext& worker,
                       const std::vector<json::Value>& requests,
                       std::size_t threads, std::function<void()> onStored,
                       AnswerLimits limits)
    : worker_(worker),
      runWorker_(worker),
      requests_(requests),
      onStored_(std::move(onStored)),
      limits_(limits) {
  runWorker_.scratch = &runScratch_;
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
  }
}

AnswerPool::~AnswerPool() {
  {
    const std::lock_guard<std::mutex> locked(lock_);
    ending_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void AnswerPool::expect(std::uint64_t tag) {
  Lane* lane = nullptr;
  {
    const std::lock_guard<std::mutex> locked(lock_);
    std::unique_ptr<Lane>& slot = lanes_[tag];
    // A lane keeps its reader from one answer to the next, rather than make
    // one for every answer of a job of many small ones.
    if (!spareLanes_.empty()) {
      slot = std::move(spareLanes_.back());
      spareLanes_.pop_back();
    } else {
      slot = std::make_unique<Lane>();
    }
    slot->refused = Overrun::none;
    lane = slot.get();
    ++unstored_;
  }
  filling_[tag].lane = lane;
}

bool AnswerPool::take(std::uint64_t tag, std::string_view piece) {
  const auto found = filling_.find(tag);
  // Only for a tag that was never expected: nothing waits for it.
  if (found == filling_.end()) return false;
  Filling& filling = found->second;
  if (filling.lane->refused.load() != Overrun::none) return false;
  filling.received += piece.size();
  if (filling.received > limits_.ceiling) {
    refuse(*filling.lane, Overrun::pastCeiling);
  } else if (held_.load() + piece.size() > limits_.budget) {
    refuse(*filling.lane, Overrun::pastBudget);
  }
  if (filling.lane->refused.load() != Overrun::none) {
    held_ -= filling.bytes.size();
    filling.bytes.clear();
    return false;
  }
  std::string& bytes = filling.bytes;
  if (bytes.empty() && bytes.capacity() < kChunk) {
    const std::lock_guard<std::mutex> locked(lock_);
    if (!spareChunks_.empty()) {
      bytes = std::move(spareChunks_.back());
      spareChunks_.pop_back();
    }
  }
  if (bytes.capacity() < kChunk) bytes.reserve(kChunk);
  bytes.append(piece);
  held_ += piece.size();
  if (bytes.size() >= kChunk) postFilling(tag, filling);
  return true;
}

void AnswerPool::abandon(std::uint64_t tag) {
  const auto found = filling_.find(tag);
  if (found == filling_.end()) return;
  held_ -= found->second.bytes.size();
  found->second.bytes.clear();
  found->second.received = 0;
  Item item;
  item.kind = Item::Kind::abandon;
  post(tag, std::move(item));
}

void AnswerPool::complete(transport::HttpCompletion completion) {
  const std::uint64_t tag = completion.tag;
  std::deque<Item> items;
  if (const auto filling = filling_.find(tag); filling != filling_.end()) {
    if (!filling->second.bytes.empty()) {
      Item bytes;
      bytes.bytes = std::move(filling->second.bytes);
      items.push_back(std::move(bytes));
    }
    filling_.erase(filling);
  }
  Item end;
  end.kind = Item::Kind::end;
  end.outcome = std::move(completion.outcome);
  items.push_back(std::move(end));

  // A body that never outgrew a chunk is stored here: handing a small
  // answer to another thread costs more than reading it.
  Lane* lane = nullptr;
  {
    const std::lock_guard<std::mutex> locked(lock_);
    const auto found = lanes_.find(tag);
    if (found == lanes_.end()) return;
    Lane& candidate = *found->second;
    if (!candidate.busy && !candidate.queued && candidate.items.empty() &&
        !candidate.begun) {
      candidate.busy = true;
      lane = &candidate;
    }
  }
  if (lane == nullptr) {
    for (Item& item : items) post(tag, std::move(item));
    return;
  }
  std::vector<std::string> doneChunks;
  workLane(tag, *lane, items, runWorker_, doneChunks);
  {
    const std::lock_guard<std::mutex> locked(lock_);
    afterWork(tag, *lane, true, doneChunks);
  }
  if (onStored_) onStored_();
}

std::size_t AnswerPool::unstored() const {
  const std::lock_guard<std::mutex> locked(lock_);
  return unstored_;
}

void AnswerPool::waitForStored(std::size_t seen,
                               std::chrono::milliseconds atMost) {
  std::unique_lock<std::mutex> locked(lock_);
  const auto stored = [&] { return unstored_ < seen; };
  if (atMost >= std::chrono::hours(24)) {
    progress_.wait(locked, stored);
  } else {
    progress_.wait_for(locked, atMost, stored);
  }
}

void AnswerPool::postFilling(std::uint64_t tag, Filling& filling) {
  Item item;
  item.bytes = std::move(filling.bytes);
  filling.bytes = std::string();
  post(tag, std::move(item));
}

void AnswerPool::post(std::uint64_t tag, Item item) {
  std::unique_lock<std::mutex> locked(lock_);
  const auto found = lanes_.find(tag);
  // Only for a tag that was never expected: nothing waits for it.
  if (found == lanes_.end()) return;
  Lane& lane = *found->second;
  queuedBytes_ += item.bytes.size();
  lane.items.push_back(std::move(item));
  if (!lane.queued && !lane.busy) {
    lane.queued = true;
    ready_.push_back(tag);
    work_.notify_one();
  }
  // A service faster than the pool would otherwise fill memory with
  // answers received and not yet read.
  if (queuedBytes_ > kMostQueued) {
    progress_.wait(locked, [&] { return queuedBytes_ <= kMostQueued / 2; });
  }
}

void AnswerPool::work() {
  StoreContext worker = worker_;
  std::string scratch;
  worker.scratch = &scratch;
  std::vector<std::string> doneChunks;
  std::unique_lock<std::mutex> locked(lock_);
  for (;;) {
    work_.wait(locked, [&] { return ending_ || !ready_.empty(); });
    if (ready_.empty()) return;
    const std::uint64_t tag = ready_.front();
    ready_.pop_front();
    Lane& lane = *lanes_.at(tag);
    lane.queued = false;
    lane.busy = true;
    std::deque<Item> items;
    items.swap(lane.items);
    std::size_t bytes = 0;
    for (const Item& item : items) bytes += item.bytes.size();
    locked.unlock();

    const bool ended = !items.empty() && items.back().kind == Item::Kind::end;
    workLane(tag, lane, items, worker, doneChunks);

    locked.lock();
    queuedBytes_ -= bytes;
    afterWork(tag, lane, ended, doneChunks);
    if (ended && onStored_) {
      locked.unlock();
      onStored_();
      locked.lock();
    }
  }
}

void AnswerPool::afterWork(std::uint64_t tag, Lane& lane, bool ended,
                           std::vector<std::string>& doneChunks) {
  for (std::string& chunk : doneChunks) {
    if (spareChunks_.size() >= kSpareChunks) break;
    chunk.clear();
    spareChunks_.push_back(std::move(chunk));
  }
  doneChunks.clear();
  lane.busy = false;
  if (ended) {
    const auto done = lanes_.find(tag);
    if (spareLanes_.size() < kSpareLanes) {
      spareLanes_.push_back(std::move(done->second));
    }
    lanes_.erase(done);
    --unstored_;
  } else if (!lane.items.empty()) {
    lane.queued = true;
    ready_.push_back(tag);
    work_.notify_one();
  }
  progress_.notify_all();
}

void AnswerPool::read(Lane& lane, std::string_view chunk) {
  held_ -= chunk.size();
  if (lane.refused.load() != Overrun::none) return;
  if (!lane.begun) {
    lane.reader.reset();
    lane.begun = true;
  }
  lane.reader.write(chunk);
  const std::uint64_t memory = lane.reader.memory();
  held_ += memory;
  held_ -= lane.counted;
  lane.counted = memory;
  if (memory > limits_.ceiling) {
    refuse(lane, Overrun::pastCeiling);
  } else if (held_.load() > limits_.budget) {
    refuse(lane, Overrun::pastBudget);
  }
  if (lane.refused.load() != Overrun::none) {
    // What was read goes at once, for the other answers to use.
    lane.reader = json::TextReader(&answerInterest());
    held_ -= lane.counted;
    lane.counted = 0;
  }
}

void AnswerPool::store(std::uint64_t tag, Lane& lane,
                       const transport::HttpOutcome& end,
                       const StoreContext& worker) {
  const auto index = static_cast<std::int64_t>(tag);
  const json::Value& element = requests_[static_cast<std::size_t>(tag)];
  if (const Overrun why = lane.refused.load(); why != Overrun::none) {
    // Whatever the transfer came to after it was stopped, the answer is
    // the one that was too large.
    const std::string reason =
        why == Overrun::pastCeiling
            ? fmt::format("answer too large: more than {} of text",
                          sizeText(limits_.ceiling))
            : fmt::format(
                  "answer too large: the answers being read would hold more "
                  "than {}, the memory set aside for them",
                  sizeText(limits_.budget));
    if (end.response) {
      takeFailure(worker, index, element, end.response->statusCode,
                  end.response->statusText, reason, end.response->headers);
    } else {
      takeFailure(worker, index, element, 0, {}, reason);
    }
    return;
  }
  if (end.failed()) {
    takeFailure(worker, index, element, end);
    return;
  }
  const transport::HttpResponse& response = *end.response;
  // A transport that gathers bodies whole hands them over here.
  if (!response.body.empty()) {
    if (!lane.begun) {
      lane.reader.reset();
      lane.begun = true;
    }
    lane.reader.write(response.body);
  }
  if (!lane.begun || lane.reader.size() == 0) {
    takeEmptyAnswer(worker, index, element, response);
    return;
  }
  Result<json::TextDocument> body = lane.reader.finish();
  takeAnswer(worker, index, element, response, body);
  if (body) lane.reader.reuse(std::move(*body));
}

void AnswerPool::storeUnkept(std::uint64_t tag,
                             const transport::HttpOutcome& end,
                             const StoreContext& worker,
                             const std::exception& exception) {
  const auto index = static_cast<std::int64_t>(tag);
  const json::Value& element = requests_[static_cast<std::size_t>(tag)];
  // The words of running out of memory take none to hold.
  std::string_view reason = kUnkeptReason;
  try {
    std::string other;
    if (dynamic_cast<const std::bad_alloc*>(&exception) == nullptr) {
      other = std::string("cannot store the answer: ") + exception.what();
      reason = other;
    }
    if (end.response) {
      takeFailure(worker, index, element, end.response->statusCode,
                  end.response->statusText, reason, end.response->headers);
    } else {
      takeFailure(worker, index, element, 0, {}, reason);
    }
  } catch (const std::exception&) {
    // Not even the record with its element could be kept: one without it
    // is made, now or when the result is written.
    worker.result.fillUnkept(static_cast<std::size_t>(tag), kUnkeptReason);
  }
}

void AnswerPool::workLane(std::uint64_t tag, Lane& lane,
                          std::deque<Item>& items, const StoreContext& worker,
                          std::vector<std::string>& doneChunks) {
  for (Item& item : items) {
    switch (item.kind) {
      case Item::Kind::bytes:
        read(lane, item.bytes);
        doneChunks.push_back(std::move(item.bytes));
        break;
      case Item::Kind::abandon:
        if (lane.begun) lane.reader.reset();
        break;
      case Item::Kind::end: {
        try {
          store(tag, lane, item.outcome, worker);
        } catch (const std::exception& exception) {
          // Memory ran out while the answer was put in its slot: the slot
          // says so, and every other slot is written as always.
          lane.reader = json::TextReader(&answerInterest());
          storeUnkept(tag, item.outcome, worker, exception);
        }
        held_ -= lane.counted;
        lane.counted = 0;
        lane.begun = false;
        break;
      }
    }
  }
}

}  // namespace jsonbatch::batch
