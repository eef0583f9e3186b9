#include "batch/result_slots.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "json/writer.h"
#include "platform/platform.h"

namespace jsonbatch::batch {
namespace {

// Slots sit inside the "data" list of the result record: two levels deep.
constexpr std::size_t slotDepth = 2;
constexpr std::string_view resultOpening = "{\n\t\"data\": [";
constexpr std::string_view slotLead = "\n\t\t";
constexpr std::string_view resultClosing = "\n\t]\n}";
constexpr std::string_view emptyResult = "{\n\t\"data\": []\n}";

// Blocks start small, for jobs of a few small answers, and double up to
// the largest size; a text larger than that gets a block of its own.
constexpr std::size_t kSmallestBlock = std::size_t{64} << 10;
constexpr std::size_t kLargestBlock = std::size_t{32} << 20;
// A text larger than a block gets one rounded up to whole huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

Result<std::string> text(std::string value) {
  return Result<std::string>(boost::system::in_place_value, std::move(value));
}

// Slots are kept compact and indented only as result.json is written: the
// indentation of a deep document is most of its size (a 1 MB answer of
// records takes 1.7 MB indented two levels down), and holding it for the
// whole run would cost that much more memory to fill and zero.

// The bytes that end a run of plain bytes in compact JSON text.
constexpr std::array<bool, 256> kStructural = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("\"{}[],:")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

// Where the string that starts after text[at] ends: after its closing quote.
// Most strings have no escape, so the quote is looked for first and the
// backslash only before it.
std::size_t afterString(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* from = begin + at;
  while (from < end) {
    const auto* quote = static_cast<const char*>(
        std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (quote == nullptr) break;
    const auto* escape = static_cast<const char*>(
        std::memchr(from, '\\', static_cast<std::size_t>(quote - from)));
    if (escape == nullptr) return static_cast<std::size_t>(quote - begin) + 1;
    from = escape + 2;
  }
  return text.size();
}

// Drops the white space outside strings, which the writer puts nowhere
// else: its indented text becomes its compact text.
void makeCompact(std::string& text) {
  std::size_t to = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      const std::size_t end = afterString(text, at + 1);
      text.replace(to, end - at, text, at, end - at);
      to += end - at;
      at = end;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++at;
    } else {
      text[to++] = c;
      ++at;
    }
  }
  text.resize(to);
}

// Appends compact text as json::writeIndented writes the same value at
// `level`: a line break and one tab per level before each member and each
// closing bracket, ": " after names, empty brackets kept together. Stops
// early once `out` holds `enough` bytes, and returns how much of `text` it
// took; `level` is then where the rest goes on.
// Text written through a pointer into room made ahead, since most runs
// between brackets and commas are a few bytes long: `bytes` is the room,
// the first `used` of them the text.
struct Output {
  std::string bytes;
  std::size_t used = 0;

  std::string_view text() const { return {bytes.data(), used}; }
  char* room(std::size_t count) {
    if (bytes.size() - used < count) {
      bytes.resize(std::max(bytes.size() * 2, used + count + 4096));
    }
    return bytes.data() + used;
  }
  void append(std::string_view more) {
    std::memcpy(room(more.size()), more.data(), more.size());
    used += more.size();
  }
};

std::size_t appendIndented(Output& out, std::string_view text,
                           std::size_t& level,
                           std::size_t enough = std::string::npos) {
  const char* const begin = text.data();
  const char* const stop = begin + text.size();
  const char* in = begin;
  while (in < stop && out.used < enough) {
    // The plain bytes up to the next bracket, comma, colon or string, and
    // the line break after them: room for both is made at once.
    const char* run = in;
    while (in < stop && !kStructural[static_cast<unsigned char>(*in)]) ++in;
    const auto runSize = static_cast<std::size_t>(in - run);
    char* to = out.room(runSize + level + 4);
    std::memcpy(to, run, runSize);
    to += runSize;
    if (in == stop) {
      out.used += runSize;
      break;
    }
    const char c = *in++;
    const auto lineBreak = [&](std::size_t tabs) {
      *to++ = '\n';
      for (std::size_t i = 0; i < tabs; ++i) *to++ = '\t';
    };
    switch (c) {
      case '"': {
        const std::size_t end =
            afterString(text, static_cast<std::size_t>(in - begin));
        const std::size_t size = end - static_cast<std::size_t>(in - begin);
        out.used = static_cast<std::size_t>(to - out.bytes.data());
        to = out.room(size + 1);
        *to++ = '"';
        std::memcpy(to, in, size);
        to += size;
        in = begin + end;
        break;
      }
      case '{':
      case '[':
        *to++ = c;
        if (in < stop && (*in == '}' || *in == ']')) {
          *to++ = *in++;
          break;
        }
        lineBreak(++level);
        break;
      case '}':
      case ']':
        lineBreak(--level);
        *to++ = c;
        break;
      case ',':
        *to++ = ',';
        lineBreak(level);
        break;
      default:  // ':'
        *to++ = ':';
        *to++ = ' ';
        break;
    }
    out.used = static_cast<std::size_t>(to - out.bytes.data());
  }
  return static_cast<std::size_t>(in - begin);
}

// Indented slots gather here before they are written, so that the file
// gets a few large writes.
constexpr std::size_t kWriteSize = std::size_t{1} << 20;

}  // namespace

ResultSlots::ResultSlots(std::size_t count, bool origResp)
    : shared_(std::make_unique<Shared>()) {
  shared_->count = count;
  shared_->origResp = origResp;
  shared_->filled = std::make_unique<std::atomic<bool>[]>(count);
  shared_->open = count;
  shared_->texts.resize(count);
}

namespace {

// The record's place in the answer, if it is still there.
const json::Value* placeOfRecord(const Answer& answer) {
  const json::Object* object = answer.value.if_object();
  if (object != nullptr && answer.dataErrorInData) {
    const json::Value* data = object->if_contains("data");
    object = data == nullptr ? nullptr : data->if_object();
  }
  return object == nullptr ? nullptr : object->if_contains("error");
}

// Writes the slot's compact text.
Result<void> writeContent(std::string& out, const SlotContent& content) {
  Result<void> written;
  if (const auto* record = std::get_if<job::errorStruct>(&content)) {
    written = job::writeRecord(out, *record, 0);
  } else {
    const Answer& answer = std::get<Answer>(content);
    const json::Value* place =
        answer.dataError ? placeOfRecord(answer) : nullptr;
    if (place == nullptr) return json::writeCompact(out, answer.value);
    written = json::writeIndented(
        out, answer.value, 0,
        json::Substitute{place, [&](std::string& text, std::size_t at) {
                           return job::writeRecord(text, *answer.dataError, at);
                         }});
  }
  // Records are written indented only; the few they are made compact.
  if (written) makeCompact(out);
  return written;
}

}  // namespace

bool ResultSlots::claim(std::size_t index, bool isRecord) {
  if (!shared_ || index >= shared_->count ||
      shared_->filled[index].exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  if (isRecord) ++shared_->records;
  --shared_->open;
  return true;
}

void ResultSlots::fill(std::size_t index, const SlotContent& content,
                       std::string* scratch) {
  const auto* record = std::get_if<job::errorStruct>(&content);
  if (!claim(index, record != nullptr)) return;
  Shared& shared = *shared_;
  if (record != nullptr) shared.reasons.count(record->Error.Reason);
  if (shared.origResp && index != 0) return;
  std::unique_lock<std::mutex> locked(shared.lock, std::defer_lock);
  if (scratch == nullptr) {
    locked.lock();
    scratch = &shared.scratch;
  }
  scratch->clear();
  Result<void> written = writeContent(*scratch, content);
  if (!locked.owns_lock()) locked.lock();
  if (!written) {
    if (!shared.encodingFailure) shared.encodingFailure = written.error();
    return;
  }
  // A text larger than a block is kept where it was written rather than
  // copied: that copy would be another of its size while its tree still
  // lives. A scratch of that size is not kept for the rest of the run
  // either way.
  if (scratch->size() > kLargestBlock) {
    shared.largeTexts.push_back(std::move(*scratch));
    scratch->clear();
    shared.texts[index] = shared.largeTexts.back();
    return;
  }
  shared.texts[index] = keep(*scratch);
  if (scratch->capacity() > kLargestBlock) std::string().swap(*scratch);
}

void ResultSlots::fillUnwritable(std::size_t index, Failure failure) {
  if (!claim(index, false)) return;
  const std::lock_guard<std::mutex> locked(shared_->lock);
  if (!shared_->encodingFailure) shared_->encodingFailure = std::move(failure);
}

const std::optional<Failure>& ResultSlots::encodingFailure() const {
  static const std::optional<Failure> none;
  return shared_ ? shared_->encodingFailure : none;
}

std::string_view ResultSlots::keep(std::string_view text) {
  if (text.empty()) return {};
  std::vector<Block>& blocks = shared_->blocks;
  if (blocks.empty() || blocks.back().size - blocks.back().used < text.size()) {
    std::size_t size = blocks.empty()
                           ? kSmallestBlock
                           : std::min(blocks.back().size * 2, kLargestBlock);
    if (size < text.size()) {
      size = (text.size() + kHugePage - 1) / kHugePage * kHugePage;
    }
    Block block;
    block.bytes.reset(platform::allocateLargeBlock(size));
    if (!block.bytes) throw std::bad_alloc();
    block.size = size;
    blocks.push_back(std::move(block));
  }
  Block& block = blocks.back();
  char* start = block.bytes.get() + block.used;
  std::memcpy(start, text.data(), text.size());
  block.used += text.size();
  return {start, text.size()};
}

Result<std::string> ResultSlots::finish() {
  if (encodingFailure()) return *encodingFailure();
  std::size_t size = resultOpening.size() + resultClosing.size();
  for (std::string_view slotText :
       shared_ ? shared_->texts : std::vector<std::string_view>())
    size += slotLead.size() + 1 + slotText.size();
  std::string result;
  result.reserve(size);
  Result<void> joined = finish([&](std::string_view piece) -> Result<void> {
    result += piece;
    return {};
  });
  if (!joined) return joined.error();
  return text(std::move(result));
}

Result<void> ResultSlots::finish(const PieceWriter& write) {
  if (encodingFailure()) return *encodingFailure();
  if (!shared_) return write(emptyResult);
  const std::vector<std::string_view>& texts = shared_->texts;
  Output pending;
  if (shared_->origResp) {
    if (texts.empty()) return write("null");
    std::size_t level = 0;
    appendIndented(pending, texts.front(), level);
    return write(pending.text());
  }
  if (texts.empty()) return write(emptyResult);
  pending.bytes.resize(kWriteSize + kWriteSize / 4);
  pending.append(resultOpening);
  Result<void> written;
  for (std::size_t index = 0; written && index < texts.size(); ++index) {
    if (index != 0) pending.append(",");
    pending.append(slotLead);
    if (!isFilled(index)) {
      pending.append("null");
      continue;
    }
    // A large slot is indented a piece at a time, each piece written as it
    // is ready, so that no slot is ever held indented whole.
    std::string_view text = texts[index];
    std::size_t level = slotDepth;
    while (written && !text.empty()) {
      text.remove_prefix(appendIndented(pending, text, level, kWriteSize));
      if (pending.used >= kWriteSize) {
        written = write(pending.text());
        pending.used = 0;
      }
    }
  }
  pending.append(resultClosing);
  if (written) written = write(pending.text());
  return written;
}

}  // namespace jsonbatch::batch
