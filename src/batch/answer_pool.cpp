#include "batch/answer_pool.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/failure.h"
#include "json/reader.h"

namespace jsonbatch::batch {

namespace {

// A lane's turn takes at least this many bytes, when its body is that long:
// fewer hand-overs between the threads, and pieces still small enough to
// stay in the cache between the copy and the reading.
constexpr std::size_t kChunk = std::size_t{64} << 10;
// Bytes received and not yet read: beyond this the run's thread waits for
// the pool, rather than hold a fast service's answers in memory.
constexpr std::size_t kMostQueued = std::size_t{32} << 20;
// Chunks kept for reuse, rather than taken fresh for every answer.
constexpr std::size_t kSpareChunks = 64;
// Lanes kept for reuse: as many as are in flight at once, mostly.
constexpr std::size_t kSpareLanes = 256;

}  // namespace

std::size_t poolThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 16);
}

struct AnswerPool::Item {
  enum class Kind { bytes, abandon, end };
  Kind kind = Kind::bytes;
  std::string bytes;
  transport::HttpOutcome outcome;
};

namespace {

// What a lane keeps for the trees of its answers: an answer needs several
// times its size, and memory taken fresh for each one is memory the system
// zeroes page by page. Less than a run's single worker keeps, since every
// lane in flight keeps its own.
constexpr std::size_t kLargestKept = std::size_t{16} << 20;

}  // namespace

struct AnswerPool::Lane {
  std::deque<Item> items;
  bool queued = false;  // in ready_
  bool busy = false;    // a thread works it now
  // The body read so far: touched only by the thread that works the lane.
  DecodeMemory memory{kLargestKept};
  std::optional<json::JsonStream> stream;

  // Starts reading a body afresh.
  void begin() {
    end();
    if (!stream) stream.emplace();
    stream->reset(memory.begin());
  }
  bool begun() const { return memory.inUse(); }
  // The answer's tree goes at once, after the stream has let go of it.
  void end() {
    if (stream) stream->reset();
    memory.finish();
  }
};

AnswerPool::AnswerPool(const Worker& worker,
                       const std::vector<json::Value>& requests,
                       std::size_t threads, std::function<void()> onStored)
    : worker_(worker),
      runWorker_(worker),
      requests_(requests),
      onStored_(std::move(onStored)) {
  runWorker_.scratch = &runScratch_;
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] { work(i); });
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
  const std::lock_guard<std::mutex> locked(lock_);
  std::unique_ptr<Lane>& lane = lanes_[tag];
  // A lane keeps its reader from one answer to the next, rather than make
  // one for every answer of a job of many small ones.
  if (!spareLanes_.empty()) {
    lane = std::move(spareLanes_.back());
    spareLanes_.pop_back();
  } else {
    lane = std::make_unique<Lane>();
  }
  ++unstored_;
}

bool AnswerPool::take(std::uint64_t tag, std::string_view piece) {
  std::string& filling = filling_[tag];
  if (filling.empty() && filling.capacity() < kChunk) {
    const std::lock_guard<std::mutex> locked(lock_);
    if (!spareChunks_.empty()) {
      filling = std::move(spareChunks_.back());
      spareChunks_.pop_back();
    }
  }
  if (filling.capacity() < kChunk) filling.reserve(kChunk);
  filling.append(piece);
  if (filling.size() >= kChunk) postFilling(tag);
  return true;
}

void AnswerPool::abandon(std::uint64_t tag) {
  filling_[tag].clear();
  Item item;
  item.kind = Item::Kind::abandon;
  post(tag, std::move(item));
}

void AnswerPool::complete(transport::HttpCompletion completion) {
  const std::uint64_t tag = completion.tag;
  std::deque<Item> items;
  if (const auto filling = filling_.find(tag); filling != filling_.end()) {
    if (!filling->second.empty()) {
      Item bytes;
      bytes.bytes = std::move(filling->second);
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
        !candidate.begun()) {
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

void AnswerPool::postFilling(std::uint64_t tag) {
  Item item;
  item.bytes = std::move(filling_[tag]);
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

void AnswerPool::work(std::size_t /*thread*/) {
  Worker worker = worker_;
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

void AnswerPool::workLane(std::uint64_t tag, Lane& lane,
                          std::deque<Item>& items, const Worker& worker,
                          std::vector<std::string>& doneChunks) {
  for (Item& item : items) {
    switch (item.kind) {
      case Item::Kind::bytes:
        if (!lane.begun()) lane.begin();
        lane.stream->write(item.bytes);
        doneChunks.push_back(std::move(item.bytes));
        break;
      case Item::Kind::abandon:
        if (lane.begun()) lane.begin();
        break;
      case Item::Kind::end: {
        const auto index = static_cast<std::int64_t>(tag);
        const json::Value& element = requests_[static_cast<std::size_t>(tag)];
        const transport::HttpOutcome& outcome = item.outcome;
        try {
          if (outcome.failed()) {
            takeFailure(worker, index, element, outcome);
          } else {
            const transport::HttpResponse& response = *outcome.response;
            // A transport that gathers bodies whole hands them over here.
            if (!response.body.empty()) {
              if (!lane.begun()) lane.begin();
              lane.stream->write(response.body);
            }
            const std::uint64_t size = lane.begun() ? lane.stream->size() : 0;
            Result<json::Value> body = size == 0 ? Result<json::Value>(fail(""))
                                                 : lane.stream->finish();
            takeAnswer(worker, index, element, response, size, body);
          }
        } catch (const std::exception& exception) {
          // Only memory runs out here; the slot is then one that cannot be
          // written, and result.json says so as for any such slot.
          worker.result.fillUnwritable(
              static_cast<std::size_t>(tag),
              fail(std::string("cannot store the answer: ") +
                   exception.what()));
        }
        lane.end();
        break;
      }
    }
  }
}

}  // namespace jsonbatch::batch
