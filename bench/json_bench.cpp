// Decoding and writing a large JSON document, next to Boost.JSON's own
// parser and serializer as the yardstick.
//
// The document is about 10 MB of API-response-like records, made in memory
// from a fixed seed so that every run of a build measures the same bytes.
//
// The answer path (the bytes of an answer to its slot's text, as the answer
// pool takes them) is also measured on the comparison suite's answers:
// S3's document and each of S6's hostile shapes, made here as suite.py
// makes them, next to the tokenizing floor on the same text, Boost's
// basic_parser with a handler that does nothing. The run ends with a table
// of the two rates and their ratio.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/request_worker.h"
#include "batch/response_checks.h"
#include "batch/result_slots.h"
#include "batch/throttle.h"
#include "json/compact_text.h"
#include "json/reader.h"
#include "json/text_reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/error_log.h"
#include "platform/memory.h"
#include "transport/http_types.h"

namespace jsonbatch::json {
namespace {

// ---------------------------------------------------------------------------
// The document
// ---------------------------------------------------------------------------

// String literals as a service would send them: mostly plain, some with
// escapes, some with raw or escaped non-ASCII text.
constexpr std::string_view kNames[] = {
    R"("Ada Lovelace")",
    R"("Zo\u00eb M\u00fcller")",
    R"("José García")",
    R"("Łukasz Żółkiewski")",
    R"("李小龍")",
    R"("Nguyễn Ngọc Ánh")",
    R"("Søren Kierkegaard")",
    R"("Conan \"Bob\" O'Brien")",
    R"("Grace Hopper")",
    R"("Алексей Иванов")",
};
constexpr std::string_view kCities[] = {
    R"("São Paulo")", R"("Zürich")", R"("New York")",       R"("東京")",
    R"("Kraków")",    R"("Paris")",  R"("Reykjav\u00edk")",
};
constexpr std::string_view kTags[] = {
    R"("alpha")", R"("beta")",    R"("premium")", R"("trial")",
    R"("eu")",    R"("früh")",    R"("vip")",     R"("needs-review")",
    R"("a/b")",   R"("50% off")",
};
constexpr std::string_view kBios[] = {
    R"("Loves hiking.\nLives by the sea.")",
    R"("Says \"hello\" to everyone \ud83d\ude00 and means it")",
    R"("Path: C:\\Users\\demo\\file.txt\tTab-separated")",
    R"("<b>Bold</b> & <i>italic</i> markup, copied from a web form")",
    R"("Plain description of a customer account with a longer text that goes on for a while, as free-text fields often do.")",
    R"("Émigré café owner — naïve façade, 🙂")",
};
constexpr std::string_view kStatuses[] = {R"("ok")", R"("pending")",
                                          R"("failed")", R"("refunded")"};
constexpr std::string_view kCurrencies[] = {R"("EUR")", R"("USD")", R"("JPY")",
                                            R"("CHF")"};

template <class Pool>
std::string_view pick(std::mt19937& random, const Pool& pool) {
  const std::size_t count = std::size(pool);
  return pool[random() % count];
}

void appendRecord(std::string& text, std::mt19937& random, unsigned id) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto between = [&](unsigned low, unsigned high) {
    return low + static_cast<unsigned>(random() % (high - low + 1));
  };
  fmt::format_to(
      std::back_inserter(text),
      R"({{"id":{},"uuid":"{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}","name":{},)"
      R"("email":"user{}@example.com","active":{},"score":{:.1f},)"
      R"("balance":{:.2f},"ratio":{},"tags":[)",
      id, random(), between(0, 0xffff), between(0, 0xfff), between(0, 0xfff),
      std::uint64_t{random()} << 16 | between(0, 0xffff), pick(random, kNames),
      id, random() % 2 == 0 ? "true" : "false", unit(random) * 100,
      (unit(random) - 0.3) * 10000, unit(random));
  for (unsigned i = 0, n = between(0, 5); i < n; ++i) {
    if (i != 0) text += ',';
    text += pick(random, kTags);
  }
  fmt::format_to(
      std::back_inserter(text),
      R"(],"address":{{"street":"{} Main Street","city":{},"zip":"{:05}",)"
      R"("geo":{{"lat":{:.6f},"lng":{:.6f}}}}},"bio":{},"orders":[)",
      between(1, 999), pick(random, kCities), between(0, 99999),
      unit(random) * 180 - 90, unit(random) * 360 - 180, pick(random, kBios));
  for (unsigned i = 0, n = between(0, 4); i < n; ++i) {
    if (i != 0) text += ',';
    fmt::format_to(std::back_inserter(text),
                   R"({{"order_id":"ORD-{}-{}","status":{},"amount":{:.2f},)"
                   R"("currency":{},"placed_at":{},"items":[)",
                   id, i, pick(random, kStatuses), unit(random) * 500,
                   pick(random, kCurrencies),
                   1700000000 + between(0, 1u << 24));
    for (unsigned j = 0, m = between(1, 3); j < m; ++j) {
      if (j != 0) text += ',';
      fmt::format_to(std::back_inserter(text),
                     R"({{"sku":"SKU-{:06}","quantity":{},"unit_price":{:.2f},)"
                     R"("discount":{}}})",
                     between(0, 999999), between(1, 10), unit(random) * 100,
                     random() % 4 == 0 ? "0.15" : "0");
    }
    text += "]}";
  }
  fmt::format_to(std::back_inserter(text),
                 R"(],"note":null,"created_at":"2024-{:02}-{:02}T{:02}:)"
                 R"({:02}:{:02}Z","meta":{{"version":2,"flags":[]}}}})",
                 between(1, 12), between(1, 28), between(0, 23), between(0, 59),
                 between(0, 59));
}

std::string makeDocument(std::size_t targetSize) {
  std::mt19937 random(20240601);
  std::string text = "[";
  for (unsigned id = 0; text.size() < targetSize; ++id) {
    if (id != 0) text += ',';
    appendRecord(text, random, id);
  }
  text += ']';
  return text;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Counts the bytes a value holds: every container and string of a value
// lives in its storage, so what is allocated there and not yet freed is the
// value's memory (the allocator's own per-block overhead aside).
class CountingResource final : public boost::json::memory_resource {
 public:
  std::size_t liveBytes() const { return live_; }

 private:
  void* do_allocate(std::size_t size, std::size_t alignment) override {
    live_ += size;
    return ::operator new (size, std::align_val_t{alignment});
  }
  void do_deallocate(void* block, std::size_t size,
                     std::size_t alignment) override {
    live_ -= size;
    ::operator delete (block, size, std::align_val_t{alignment});
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::size_t live_ = 0;
};

// The bytes a decoded value holds for each byte of its text, counted in a
// storage of its own; memory a decoder frees before it returns is not
// counted.
template <class Decode>
double memoryPerTextByte(std::string_view text, Decode decode) {
  CountingResource counting;
  const auto value = decode(text, boost::json::storage_ptr(&counting));
  benchmark::DoNotOptimize(&value);
  return static_cast<double>(counting.liveBytes()) /
         static_cast<double>(text.size());
}

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------

void setBytes(benchmark::State& state, std::size_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytesPerIteration) *
                          state.iterations());
}

void boostParse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  setBytes(state, text.size());
  state.counters["memory_per_text_byte"] = memoryPerTextByte(
      text, [](std::string_view bytes, boost::json::storage_ptr storage) {
        return boost::json::parse(bytes, std::move(storage));
      });
}

void ourRead(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Result<Value> value = readJson(text);
    if (!value) {
      state.SkipWithError(value.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(*value);
  }
  setBytes(state, text.size());
  state.counters["memory_per_text_byte"] = memoryPerTextByte(
      text, [](std::string_view bytes, boost::json::storage_ptr storage) {
        return readJson(bytes, std::move(storage));
      });
}

// Into a monotonic resource, the fastest way the reader offers. Its memory
// is what the resource took from the heap, spare room in its blocks
// included.
void ourReadMonotonic(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    boost::json::monotonic_resource resource;
    Result<Value> value = readJson(text, &resource);
    if (!value) {
      state.SkipWithError(value.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(*value);
  }
  setBytes(state, text.size());
  CountingResource counting;
  {
    boost::json::monotonic_resource resource(1024, &counting);
    const Result<Value> value = readJson(text, &resource);
    benchmark::DoNotOptimize(&value);
    state.counters["memory_per_text_byte"] =
        static_cast<double>(counting.liveBytes()) /
        static_cast<double>(text.size());
  }
}

// As answers are read: straight into their compact text, in pieces of 64 kB
// as they arrive. Its memory is what the reader holds at the end.
void ourReadText(benchmark::State& state, const std::string& text) {
  TextReader reader;
  std::size_t memory = 0;
  for (auto _ : state) {
    reader.reset();
    for (std::size_t at = 0; at < text.size(); at += 65536) {
      reader.write(std::string_view(text).substr(at, 65536));
    }
    memory = reader.memory();
    Result<TextDocument> read = reader.finish();
    if (!read) {
      state.SkipWithError(read.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(read->root);
    reader.reuse(std::move(*read));
  }
  setBytes(state, text.size());
  state.counters["memory_per_text_byte"] =
      static_cast<double>(memory) / static_cast<double>(text.size());
}

// Compact text indented with a tab per level, as result.json is written.
void ourIndent(benchmark::State& state, const std::string& compact) {
  std::size_t size = 0;
  for (auto _ : state) {
    size = 0;
    Indenter indenter([&](std::string_view chunk) {
      size += chunk.size();
      benchmark::DoNotOptimize(chunk.data());
    });
    indenter.setLevel(2);
    indenter.take(compact);
    indenter.flush();
  }
  setBytes(state, size);
}

// A text that opens ten million arrays and never closes them: the reader
// stops holding levels at its limit and checks the rest for being JSON,
// which must cost what reading any text of that size costs.
void ourRefuseDeep(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Result<Value> value = readJson(text);
    if (value) {
      state.SkipWithError("a text that is not JSON was read");
      return;
    }
    benchmark::DoNotOptimize(value.error().text.data());
  }
  setBytes(state, text.size());
}

// Fresh: each write starts from an empty string, as boost::json::serialize
// does, so both pay for growing their output into new memory. Reused: each
// write goes into the string of the previous one, as a program writing many
// results does; what is left is the writers' own work.
enum class Output { fresh, reused };

template <auto kWrite, Output kOutput>
void ourWrite(benchmark::State& state, const Value& value) {
  std::string reused;
  std::size_t size = 0;
  for (auto _ : state) {
    std::string fresh;
    std::string& out = kOutput == Output::fresh ? fresh : reused;
    out.clear();
    Result<void> written = kWrite(out, value);
    if (!written) {
      state.SkipWithError(written.error().text.c_str());
      return;
    }
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, size);
}

// Indented as result.json is: compact, then indented.
Result<void> indentedFromTop(std::string& out, const Value& value) {
  std::string compact;
  Result<void> written = writeCompact(compact, value);
  if (!written) return written;
  Indenter indenter([&](std::string_view chunk) { out.append(chunk); });
  indenter.take(compact);
  indenter.flush();
  return {};
}

void boostSerialize(benchmark::State& state, const Value& value) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(value);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, size);
}

// boost::json::serialize's own loop, into a string kept between writes.
void boostSerializeReused(benchmark::State& state, const Value& value) {
  std::string out;
  char buffer[65536];
  for (auto _ : state) {
    out.clear();
    boost::json::serializer serializer;
    serializer.reset(&value);
    while (!serializer.done()) {
      const auto piece = serializer.read(buffer, sizeof(buffer));
      out.append(piece.data(), piece.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(state, out.size());
}

// Numbers alone, as a response full of measurements or prices is: where the
// writer's digit search shows, apart from its strings and indenting.
Value makeNumbers(std::size_t count) {
  std::mt19937_64 random(20240601);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Array numbers;
  numbers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:  // a price
        numbers.emplace_back(static_cast<double>(random() % 1000000) / 100);
        break;
      case 1:  // a coordinate
        numbers.emplace_back(
            static_cast<double>(
                static_cast<std::int64_t>(random() % 360000001) - 180000000) /
            1000000);
        break;
      case 2:  // full precision
        numbers.emplace_back(unit(random) * 1000);
        break;
      default:  // a count
        numbers.emplace_back(static_cast<double>(random() % 100000));
        break;
    }
  }
  return numbers;
}

// ---------------------------------------------------------------------------
// The suite's answers
// ---------------------------------------------------------------------------

// S3's document (suite.py's `document`): a listing of records of every kind
// of value, about `wanted` bytes.
std::string makeListing(std::size_t wanted) {
  std::string items;
  std::size_t count = 0;
  for (; items.size() < wanted; ++count) {
    if (count != 0) items += ',';
    const std::size_t i = count;
    char number[64];
    const auto shortest = [&](double value) {
      return std::string(
          number, std::to_chars(number, number + sizeof number, value).ptr);
    };
    fmt::format_to(
        std::back_inserter(items),
        R"({{"id":{},"name":"item number {}","price":{},"ratio":{},)"
        R"("active":{},"note":{},"tags":["t{}","g{}","common"],)"
        R"("dimensions":{{"w":{},"h":{},"d":{}}}}})",
        i, i,
        shortest(
            static_cast<double>(static_cast<std::int64_t>(
                std::fmod(static_cast<double>(i) * 1.37, 1000.0) * 100 + 0.5)) /
            100),
        shortest(static_cast<double>(i) / 7), i % 3 == 0 ? "true" : "false",
        i % 5 != 0 ? "null" : R"("café – \"quoted\" \\ text")", i % 11, i % 13,
        i % 97, i % 89, i * 31 % 83);
  }
  return fmt::format(R"({{"count":{},"items":[{}]}})", count, items);
}

// `unit` as many times as fit in `size` bytes, once at least, between
// `before` and `after`.
std::string repeatTo(std::string_view before, std::string_view unit,
                     std::size_t size, std::string_view after) {
  std::string text(before);
  for (std::size_t i = 0; i < std::max<std::size_t>(1, size / unit.size());
       ++i) {
    text += unit;
  }
  text += after;
  return text;
}

// S6's hostile shapes (suite.py's `shape_text`), at about `size` bytes.
constexpr std::string_view kShapes[] = {
    "escaped",    "plain",        "utf8",     "members", "objects",
    "deep_lists", "deep_objects", "envelope", "numbers"};
constexpr std::size_t kShapeDepth = 9000;

std::string makeShape(std::string_view shape, std::size_t size) {
  std::mt19937_64 random(6);
  if (shape == "escaped") {
    return repeatTo(R"({"s": ")", R"(<a href=\"x\">&amp;</a>\n)", size,
                    R"("})");
  }
  if (shape == "plain") {
    return repeatTo(R"({"s": ")", "plain text ", size, R"("})");
  }
  if (shape == "utf8") {
    return repeatTo(R"({"s": ")", "é漢字😀ж", size, R"("})");
  }
  if (shape == "members") {
    std::vector<std::size_t> order(size / 18);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::string text = "{";
    for (const std::size_t i : order) {
      if (text.size() > 1) text += ',';
      fmt::format_to(std::back_inserter(text), R"("k{:09}": {})", i, i);
    }
    text += '}';
    return text;
  }
  if (shape == "objects") {
    std::string text = "[";
    for (std::size_t i = 0; i < size / 40; ++i) {
      if (i != 0) text += ',';
      fmt::format_to(std::back_inserter(text),
                     R"({{"name": "n{}", "id": {}, "ok": true}})", i, i);
    }
    text += ']';
    return text;
  }
  if (shape == "deep_lists") {
    std::string filler(std::max<std::size_t>(1, size / kShapeDepth - 4) + 2,
                       'f');
    filler.front() = filler.back() = '"';
    std::string text = R"({"d": [)";
    for (std::size_t i = 0; i < kShapeDepth - 2; ++i) {
      text += filler;
      text += ",[";
    }
    text += filler;
    text.append(kShapeDepth - 1, ']');
    text += '}';
    return text;
  }
  if (shape == "deep_objects") {
    std::string text;
    for (std::size_t i = 0; i < kShapeDepth; ++i) text += R"({"z": 0, "a": )";
    text += '"';
    text.append(size - 15 * kShapeDepth, 's');
    text += '"';
    text.append(kShapeDepth, '}');
    return text;
  }
  if (shape == "envelope") {
    std::string text = R"({"data": {"x": 1}, "b": 2, "error_message": )"
                       R"([{"annotation": "bad <input>"}, )";
    for (std::size_t i = 0; i < size / 7; ++i) {
      if (i != 0) text += ',';
      text += std::to_string(i);
    }
    text += "]}";
    return text;
  }
  // numbers: 17 significant digits each, as a measurement's full precision.
  std::string text = R"({"n": [)";
  for (std::size_t i = 0; i < size / 19; ++i) {
    if (i != 0) text += ',';
    const std::uint64_t digits =
        10'000'000'000'000'000U + random() % 90'000'000'000'000'000U;
    fmt::format_to(std::back_inserter(text), "{}.{:013}",
                   digits / 10'000'000'000'000U, digits % 10'000'000'000'000U);
  }
  text += "]}";
  return text;
}

// The rates of the floor and of the answer path on one text, filled in by
// the two benchmarks as they run.
struct Rates {
  double floor = 0;
  double ours = 0;
};

// Answers arrive in pieces; both sides take the same ones.
constexpr std::size_t kAnswerPiece = 65536;

// A handler that does nothing, for Boost's parser: what is left is its
// tokenizing alone.
struct NothingDone {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

double rateOf(const benchmark::State& state, std::size_t bytes) {
  return static_cast<double>(bytes) * static_cast<double>(state.iterations());
}

void tokenizingFloor(benchmark::State& state, const std::string& text,
                     Rates& rates) {
  boost::json::parse_options options;
  options.max_depth = maxJsonDepth;
  boost::json::basic_parser<NothingDone> parser(options);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    parser.reset();
    boost::json::error_code error;
    for (std::size_t at = 0; at < text.size() && !error; at += kAnswerPiece) {
      const std::size_t size = std::min(kAnswerPiece, text.size() - at);
      parser.write_some(at + size < text.size(), text.data() + at, size, error);
    }
    if (error) {
      state.SkipWithError(error.message().c_str());
      return;
    }
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - started;
  setBytes(state, text.size());
  rates.floor = rateOf(state, text.size()) / took.count();
}

// The answer pool's work on one answer: read in pieces, checked, and its
// slot filled.
void answerPath(benchmark::State& state, const std::string& text,
                Rates& rates) {
  batch::Throttle throttle{8, false};
  log::ErrorLog log;
  const std::vector<std::string> errlist;
  std::string scratch;
  const Value element = Object{{"i", "0"}};
  transport::HttpResponse response{200, "200 OK", {}, "http://127.0.0.1/x"};
  json::TextReader reader(&batch::answerInterest());
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    batch::ResultSlots slots(1, false);
    const batch::StoreContext context{
        throttle, log, errlist, false, "http://127.0.0.1/x", slots, &scratch};
    reader.reset();
    for (std::size_t at = 0; at < text.size(); at += kAnswerPiece) {
      reader.write(std::string_view(text).substr(at, kAnswerPiece));
    }
    Result<TextDocument> read = reader.finish();
    if (!read) {
      state.SkipWithError(read.error().text.c_str());
      return;
    }
    batch::takeAnswer(context, 0, element, response, read);
    if (slots.recordCount() != 0 || !slots.allFilled()) {
      state.SkipWithError("the answer became an error record");
      return;
    }
    if (read) reader.reuse(std::move(*read));
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - started;
  setBytes(state, text.size());
  rates.ours = rateOf(state, text.size()) / took.count();
}

// The bytes of an answer copied, as a slot's text must hold them: the most
// any answer path can do on a text that is one long plain string, which
// the floor passes over without a copy. Into memory fresh from the system
// for each answer, as a large one's is, or into the same memory each time.
void copyCeiling(benchmark::State& state, const std::string& text, bool fresh) {
  // In whole blocks of 2 MB, as the text's arena takes them.
  constexpr std::size_t kBlock = std::size_t{2} << 20;
  const std::size_t size = (text.size() + kBlock - 1) / kBlock * kBlock;
  char* const kept = platform::allocateLargeBlock(size);
  for (auto _ : state) {
    char* const into = fresh ? platform::allocateLargeBlock(size) : kept;
    std::memcpy(into, text.data(), text.size());
    benchmark::DoNotOptimize(into);
    benchmark::ClobberMemory();
    if (fresh) platform::freeLargeBlock(into, size);
  }
  platform::freeLargeBlock(kept, size);
  setBytes(state, text.size());
}

void printRates(const std::vector<std::pair<std::string, Rates>>& all) {
  std::printf(
      "\n| answer | floor MB/s | ours MB/s | ours/floor | holds (>= 0.25) |\n"
      "| --- | ---: | ---: | ---: | --- |\n");
  for (const auto& [name, rates] : all) {
    if (rates.floor == 0 || rates.ours == 0) continue;
    const double ratio = rates.ours / rates.floor;
    std::printf("| %s | %.0f | %.0f | %.2f | %s |\n", name.c_str(),
                rates.floor / 1e6, rates.ours / 1e6, ratio,
                ratio >= 0.25 ? "yes" : "NO");
  }
}

int run(int argc, char** argv) {
  const std::string text = makeDocument(10'000'000);
  benchmark::AddCustomContext("document_bytes", std::to_string(text.size()));

  // The writers write what our reader made of the text, so every number
  // is a double, as in the program.
  Result<Value> read = readJson(text);
  if (!read) {
    std::fprintf(stderr, "cannot read the benchmark document: %s\n",
                 read.error().text.c_str());
    return 1;
  }
  const Value& value = *read;

  benchmark::RegisterBenchmark("parse/boost", boostParse, text)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read/ours", ourRead, text)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read_monotonic/ours", ourReadMonotonic, text)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("read_text/ours", ourReadText, text)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_indented/ours",
                               ourWrite<indentedFromTop, Output::fresh>, value)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_compact/ours",
                               ourWrite<writeCompact, Output::fresh>, value)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("serialize/boost", boostSerialize, value)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write_indented_reused/ours",
                               ourWrite<indentedFromTop, Output::reused>, value)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("serialize_reused/boost", boostSerializeReused,
                               value)
      ->Unit(benchmark::kMillisecond);

  std::string compact;
  if (Result<void> written = writeCompact(compact, value); !written) {
    std::fprintf(stderr, "cannot write the benchmark document: %s\n",
                 written.error().text.c_str());
    return 1;
  }
  benchmark::RegisterBenchmark("lay_out/ours", ourIndent, compact)
      ->Unit(benchmark::kMillisecond);
  const std::string unclosed(10'000'000, '[');
  benchmark::RegisterBenchmark("refuse_unclosed_deep/ours", ourRefuseDeep,
                               unclosed)
      ->Unit(benchmark::kMillisecond);

  const Value numbers = makeNumbers(1'000'000);
  benchmark::RegisterBenchmark("write_numbers/ours",
                               ourWrite<writeCompact, Output::reused>, numbers)
      ->Unit(benchmark::kMillisecond);

  // The suite's answers: S3's document, and S6's shapes at 3 MB each.
  std::vector<std::pair<std::string, std::string>> answers;
  answers.emplace_back("S3 document", makeListing(1'000'000));
  for (const std::string_view shape : kShapes) {
    answers.emplace_back("S6 " + std::string(shape),
                         makeShape(shape, 3'000'000));
  }
  std::vector<std::pair<std::string, Rates>> rates(answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& [name, answer] = answers[i];
    rates[i].first = name;
    std::string label = name;
    std::replace(label.begin(), label.end(), ' ', '_');
    benchmark::RegisterBenchmark(("floor/" + label).c_str(), tokenizingFloor,
                                 answer, std::ref(rates[i].second))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("answer/" + label).c_str(), answerPath,
                                 answer, std::ref(rates[i].second))
        ->Unit(benchmark::kMillisecond);
    if (name == "S6 plain") {
      benchmark::RegisterBenchmark(("copy_fresh/" + label).c_str(), copyCeiling,
                                   answer, true)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("copy_reused/" + label).c_str(),
                                   copyCeiling, answer, false)
          ->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRates(rates);
  return 0;
}

}  // namespace
}  // namespace jsonbatch::json

int main(int argc, char** argv) { return jsonbatch::json::run(argc, argv); }
