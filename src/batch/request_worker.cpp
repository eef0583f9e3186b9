#include "batch/request_worker.h"

#include <algorithm>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>
#include <new>
#include <optional>
#include <utility>

#include "batch/error_records.h"
#include "batch/response_checks.h"
#include "json/reader.h"

namespace jsonbatch::batch {

namespace {

std::string_view kindName(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::array:
      return "a list";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "a number";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "an object";
  }
  return "a value";
}

// A body the list path takes: a list whose every element is an object or
// null, or null itself (which stands for a list of none).
bool isListOfObjects(const json::Value& body) {
  if (body.is_null()) return true;
  const json::Array* list = body.if_array();
  return list != nullptr &&
         std::all_of(list->begin(), list->end(), [](const json::Value& item) {
           return item.is_object() || item.is_null();
         });
}

class Exchange {
 public:
  Exchange(const Worker& worker, std::int64_t index, const json::Value& element)
      : worker_(worker), index_(index), element_(element) {}

  // A record with this status pair and failure, or nothing when the failure
  // activated the throttle.
  void storeFailure(std::int64_t status, std::string_view statusString,
                    std::string_view err) const {
    std::optional<job::errorStruct> record = getErrorStructure(
        worker_.throttle, worker_.log, index_, status, statusString,
        worker_.url, err, element_, worker_.errlist);
    if (record) store(SlotContent(std::move(*record)));
  }

  void store(const SlotContent& content) const {
    worker_.result.fill(static_cast<std::size_t>(index_), content,
                        worker_.scratch);
  }

  void storeAnswer(json::Value value) const {
    store(SlotContent(Answer{std::move(value), std::nullopt, false}));
  }

  void takeList(json::Value& body, const transport::HttpResponse& response) {
    if (worker_.origResp) {
      storeAnswer(std::move(body));
      return;
    }
    json::Array* list = body.if_array();
    if (list == nullptr || list->empty()) {
      storeFailure(response.statusCode, response.statusText, "Result is empty");
      return;
    }
    const double position = static_cast<double>(index_);
    if (list->size() == 1) {
      // A lone null stands for an object with nothing in it, so that the
      // element still gets its position.
      json::Value& only = list->front();
      if (only.is_null()) only.emplace_object();
      only.get_object().insert_or_assign("index", position);
      storeAnswer(std::move(only));
      return;
    }
    // Made in the list's own storage, so that the list moves in whole.
    json::Object wrapper(body.storage());
    wrapper.reserve(2);
    wrapper.emplace("data", std::move(body));
    wrapper.emplace("index", position);
    storeAnswer(json::Value(std::move(wrapper)));
  }

  void takeObject(json::Object& object,
                  const transport::HttpResponse& response) {
    if (!worker_.origResp) {
      if (std::optional<Failure> failure = isOrrimError(object)) {
        storeFailure(response.statusCode, response.statusText, failure->text);
        return;
      }
      if (std::optional<Failure> failure =
              isYandexError(object, response.statusCode)) {
        storeFailure(response.statusCode, response.statusText, failure->text);
        return;
      }
    }
    // With origResp the checks' verdicts are not used, and a check that
    // only reads has nothing else to give, so they are skipped.
    const ResponseFacts facts{response.statusCode, response.statusText,
                              response.finalUrl};
    if (worker_.origResp) {
      Unwrapped unwrapped = isYandexOK(object, index_, facts, TopLevel::kept);
      object.insert_or_assign("index", static_cast<double>(index_));
      const bool inData = unwrapped.stored != &object;
      store(SlotContent(Answer{json::Value(std::move(object)),
                               std::move(unwrapped.dataError), inData}));
      return;
    }
    Unwrapped unwrapped = isYandexOK(object, index_, facts, TopLevel::dropped);
    store(SlotContent(Answer{json::Value(std::move(*unwrapped.stored)),
                             std::move(unwrapped.dataError), false}));
  }

  void take(json::Value& body, const transport::HttpResponse& response) {
    if (isListOfObjects(body)) {
      takeList(body, response);
      return;
    }
    if (json::Object* object = body.if_object()) {
      takeObject(*object, response);
      return;
    }
    storeFailure(response.statusCode, response.statusText,
                 "json: cannot decode " + std::string(kindName(body)) +
                     " into an object");
  }

 private:
  const Worker& worker_;
  std::int64_t index_;
  const json::Value& element_;
};

// Passes allocations on to the default resource and counts their bytes, to
// learn how much an answer needed beyond the kept buffer.
class CountingResource final : public boost::json::memory_resource {
 public:
  std::size_t allocated() const { return allocated_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* block = upstream_->allocate(bytes, alignment);
    allocated_ += bytes;
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes,
                     std::size_t alignment) override {
    upstream_->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(
      const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  boost::json::storage_ptr upstream_;
  std::size_t allocated_ = 0;
};

}  // namespace

// The arena of one answer over the kept buffer, and what it took beyond.
struct DecodeMemory::Answer {
  CountingResource overflow;
  boost::json::monotonic_resource arena;

  Answer(unsigned char* buffer, std::size_t size)
      : arena(buffer, size, &overflow) {}
};

DecodeMemory::DecodeMemory(std::size_t largestKept)
    : largestKept_(largestKept) {}

DecodeMemory::DecodeMemory(DecodeMemory&&) noexcept = default;
DecodeMemory& DecodeMemory::operator=(DecodeMemory&&) noexcept = default;
DecodeMemory::~DecodeMemory() = default;

void DecodeMemory::decode(
    std::string_view text,
    const std::function<void(Result<json::Value>&)>& use) {
  {
    Result<json::Value> value = json::readJson(text, begin());
    use(value);
  }
  finish();
}

boost::json::storage_ptr DecodeMemory::begin() {
  finish();
  answer_ = std::make_unique<Answer>(buffer_.get(), size_);
  return boost::json::storage_ptr(&answer_->arena);
}

void DecodeMemory::finish() {
  if (!answer_) return;
  const std::size_t wanted = size_ + answer_->overflow.allocated();
  answer_.reset();
  // The next answer is likely as large as this one was; beyond the cap an
  // answer decodes partly in memory of its own, so one huge answer does not
  // keep its size for the rest of the run.
  const std::size_t size = std::min(wanted, largestKept_);
  if (size <= size_) return;
  buffer_.reset();
  size_ = 0;
  buffer_.reset(new (std::nothrow) unsigned char[size]);
  if (buffer_) size_ = size;
}

bool DecodeMemory::inUse() const { return answer_ != nullptr; }

void takeFailure(const Worker& worker, std::int64_t index,
                 const json::Value& element,
                 const transport::HttpOutcome& outcome) {
  Exchange exchange(worker, index, element);
  // Only a failure that came with a response (the redirect limit) has a
  // status to tell.
  if (outcome.response) {
    exchange.storeFailure(outcome.response->statusCode,
                          outcome.response->statusText, outcome.failure);
  } else {
    exchange.storeFailure(0, {}, outcome.failure);
  }
}

void takeAnswer(const Worker& worker, std::int64_t index,
                const json::Value& element,
                const transport::HttpResponse& response, std::uint64_t bodySize,
                Result<json::Value>& body) {
  Exchange exchange(worker, index, element);
  if (bodySize == 0) {
    exchange.storeFailure(0, {}, "Body response is empty");
    return;
  }
  if (!body) {
    exchange.storeFailure(response.statusCode, response.statusText,
                          "json: " + body.error().text);
    return;
  }
  exchange.take(*body, response);
}

void takeExchange(const Worker& worker, std::int64_t index,
                  const json::Value& element,
                  const transport::HttpOutcome& outcome) {
  if (outcome.failed()) {
    takeFailure(worker, index, element, outcome);
    return;
  }
  const transport::HttpResponse& response = *outcome.response;
  if (response.body.empty()) {
    Result<json::Value> nothing = fail("");
    takeAnswer(worker, index, element, response, 0, nothing);
    return;
  }
  worker.memory.decode(response.body, [&](Result<json::Value>& body) {
    takeAnswer(worker, index, element, response, response.body.size(), body);
  });
}

}  // namespace jsonbatch::batch
