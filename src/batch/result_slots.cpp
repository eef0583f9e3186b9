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
std::size_t afterString(std::string_view text, std::size_t at) {
  for (;;) {
    const std::size_t stop = text.find_first_of("\"\\", at);
    if (stop == std::string_view::npos) return text.size();
    if (text[stop] == '"') return stop + 1;
    at = stop + 2;
  }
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
std::size_t appendIndented(std::string& out, std::string_view text,
                           std::size_t& level,
                           std::size_t enough = std::string::npos) {
  std::string_view tabs = "\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  const auto lineBreak = [&](std::size_t tabCount) {
    if (tabCount < tabs.size()) {
      out.append(tabs.data(), tabCount + 1);
    } else {
      out.push_back('\n');
      out.append(tabCount, '\t');
    }
  };
  std::size_t at = 0;
  while (at < text.size() && out.size() < enough) {
    const std::size_t from = at;
    while (at < text.size() &&
           !kStructural[static_cast<unsigned char>(text[at])]) {
      ++at;
    }
    out.append(text.data() + from, at - from);
    if (at == text.size()) break;
    const char c = text[at++];
    switch (c) {
      case '"': {
        const std::size_t end = afterString(text, at);
        out.push_back('"');
        out.append(text.data() + at, end - at);
        at = end;
        break;
      }
      case '{':
      case '[':
        if (at < text.size() && (text[at] == '}' || text[at] == ']')) {
          out.push_back(c);
          out.push_back(text[at++]);
          break;
        }
        out.push_back(c);
        lineBreak(++level);
        break;
      case '}':
      case ']':
        lineBreak(--level);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        lineBreak(level);
        break;
      default:  // ':'
        out.append(": ");
        break;
    }
  }
  return at;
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
  if (!claim(index, std::holds_alternative<job::errorStruct>(content))) return;
  Shared& shared = *shared_;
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
  shared.texts[index] = keep(*scratch);
  // One very large answer should not keep its size reserved for the rest
  // of the run.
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
  std::string pending;
  if (shared_->origResp) {
    if (texts.empty()) return write("null");
    std::size_t level = 0;
    appendIndented(pending, texts.front(), level);
    return write(pending);
  }
  if (texts.empty()) return write(emptyResult);
  pending.reserve(kWriteSize + kWriteSize / 4);
  pending += resultOpening;
  Result<void> written;
  for (std::size_t index = 0; written && index < texts.size(); ++index) {
    if (index != 0) pending += ',';
    pending += slotLead;
    if (!isFilled(index)) {
      pending += "null";
      continue;
    }
    // A large slot is indented a piece at a time, each piece written as it
    // is ready, so that no slot is ever held indented whole.
    std::string_view text = texts[index];
    std::size_t level = slotDepth;
    while (written && !text.empty()) {
      text.remove_prefix(appendIndented(pending, text, level, kWriteSize));
      if (pending.size() >= kWriteSize) {
        written = write(pending);
        pending.clear();
      }
    }
  }
  pending += resultClosing;
  if (written) written = write(pending);
  return written;
}

}  // namespace jsonbatch::batch
