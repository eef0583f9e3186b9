#include "job/journal.h"

// The checksums are xxHash's, from its one header: no library to link on
// either system, and a hash made for checking data, far faster than the
// disk.
#define XXH_INLINE_ALL
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace jsonbatch::job {

namespace {

// A block: its entries' length (8 bytes, little-endian), the entries, and
// the XXH32 of the length and the entries (4 bytes).
constexpr std::size_t kLengthBytes = 8;
constexpr std::size_t kChecksumBytes = 4;

// The first block's one entry: this mark, these words, then the digest.
constexpr char kStartMark = 'J';
constexpr std::string_view kStartWords = "jsonbatch journal 1";

// Gathered entries go out once they come to this much, and a text this
// long goes out in a block of its own, straight from where it lies.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::uint64_t kStraightAway = std::uint64_t{256} << 10;

constexpr auto kSyncEvery = std::chrono::seconds(1);

void putFixed(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out += static_cast<char>(value >> (8 * i) & 0xFF);
  }
}

std::uint64_t getFixed(std::string_view in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    value |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return value;
}

// LEB128, as most binary formats write their counts.
void putCount(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Reads a count at `in`, advancing it; none when cut short or too long.
std::optional<std::uint64_t> getCount(std::string_view& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    if (shift == 63 && byte > 1) return std::nullopt;
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

bool isMark(char mark) {
  return std::string_view("HUARF").find(mark) != std::string_view::npos;
}

// The entries of one block, all or none: a block whose checksum holds but
// whose entries do not read is damaged all the same.
std::optional<std::vector<JournalEntry>> entriesOf(std::string_view in) {
  std::vector<JournalEntry> entries;
  while (!in.empty()) {
    JournalEntry entry;
    const char mark = in.front();
    in.remove_prefix(1);
    if (!isMark(mark)) return std::nullopt;
    entry.mark = static_cast<JournalMark>(mark);
    const std::optional<std::uint64_t> index = getCount(in);
    if (!index) return std::nullopt;
    entry.index = *index;
    if (entry.mark == JournalMark::handedOver) {
      const std::optional<std::uint64_t> count = getCount(in);
      if (!count || *count == 0) return std::nullopt;
      entry.count = *count;
    } else if (entry.mark == JournalMark::answer ||
               entry.mark == JournalMark::record) {
      const std::optional<std::uint64_t> size = getCount(in);
      if (!size || *size > in.size()) return std::nullopt;
      entry.text = in.substr(0, static_cast<std::size_t>(*size));
      in.remove_prefix(static_cast<std::size_t>(*size));
    }
    entries.push_back(entry);
  }
  return entries;
}

// The entries of the block at the start of `in`, and its whole length;
// none when it is cut short or damaged.
struct Block {
  std::string_view entries;
  std::size_t length = 0;
};
std::optional<Block> blockAt(std::string_view in) {
  if (in.size() < kLengthBytes + kChecksumBytes) return std::nullopt;
  const std::uint64_t size = getFixed(in, kLengthBytes);
  if (size > in.size() - kLengthBytes - kChecksumBytes) return std::nullopt;
  const auto entriesSize = static_cast<std::size_t>(size);
  const std::size_t checked = kLengthBytes + entriesSize;
  if (XXH32(in.data(), checked, 0) !=
      getFixed(in.substr(checked), kChecksumBytes)) {
    return std::nullopt;
  }
  return Block{in.substr(kLengthBytes, entriesSize), checked + kChecksumBytes};
}

bool namesJob(std::string_view entries, const JobDigest& digest) {
  if (entries.empty() || entries.front() != kStartMark) return false;
  entries.remove_prefix(1);
  if (!entries.starts_with(kStartWords)) return false;
  entries.remove_prefix(kStartWords.size());
  const std::optional<std::uint64_t> size = getCount(entries);
  if (!size || entries.size() != 16) return false;
  return JobDigest{*size, getFixed(entries, 8),
                   getFixed(entries.substr(8), 8)} == digest;
}

}  // namespace

void beginBlock(std::string& block) { block.append(kLengthBytes, '\0'); }

void addEntry(std::string& block, const JournalEntry& entry) {
  block += static_cast<char>(entry.mark);
  putCount(block, entry.index);
  switch (entry.mark) {
    case JournalMark::handedOver:
      putCount(block, entry.count);
      break;
    case JournalMark::answer:
    case JournalMark::record:
      putCount(block, entry.text.size());
      block += entry.text;
      break;
    case JournalMark::refused:
    case JournalMark::filled:
      break;
  }
}

void endBlock(std::string& block, std::size_t begun) {
  const std::uint64_t size = block.size() - begun - kLengthBytes;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    block[begun + i] = static_cast<char>(size >> (8 * i) & 0xFF);
  }
  putFixed(block, XXH32(block.data() + begun, block.size() - begun, 0),
           kChecksumBytes);
}

std::string journalStart(const JobDigest& digest) {
  std::string block;
  beginBlock(block);
  block += kStartMark;
  block += kStartWords;
  putCount(block, digest.size);
  putFixed(block, digest.high, 8);
  putFixed(block, digest.low, 8);
  endBlock(block, 0);
  return block;
}

JournalContents readJournal(std::string_view text, const JobDigest& digest) {
  JournalContents contents;
  const std::optional<Block> start = blockAt(text);
  if (!start || !namesJob(start->entries, digest)) return contents;
  contents.sameJob = true;
  std::size_t at = start->length;
  contents.wholeSize = at;
  for (;;) {
    const std::optional<Block> block = blockAt(text.substr(at));
    if (!block) break;
    std::optional<std::vector<JournalEntry>> entries =
        entriesOf(block->entries);
    if (!entries) break;
    contents.entries.insert(contents.entries.end(), entries->begin(),
                            entries->end());
    at += block->length;
    contents.wholeSize = at;
  }
  return contents;
}

JournalWriter::JournalWriter(platform::LockedFile& file,
                             const std::filesystem::path& path)
    : file_(file), path_(path), syncer_([this] { syncEverySecond(); }) {}

JournalWriter::~JournalWriter() {
  {
    const std::lock_guard<std::mutex> locked(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  syncer_.join();
  (void)flush();
}

void JournalWriter::addLocked(const JournalEntry& entry) {
  if (!open_) {
    begun_ = block_.size();
    beginBlock(block_);
    open_ = true;
  }
  addEntry(block_, entry);
}

void JournalWriter::handedOver(std::size_t k) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (failure_) return;
  if (handedCount_ != 0 && k == handedFrom_ + handedCount_) {
    ++handedCount_;
    return;
  }
  if (handedCount_ != 0) {
    addLocked({JournalMark::handedOver, handedFrom_, handedCount_, {}});
  }
  handedFrom_ = k;
  handedCount_ = 1;
}

void JournalWriter::refused(std::size_t k) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (failure_) return;
  addLocked({JournalMark::refused, k, 1, {}});
}

void JournalWriter::stored(std::size_t k, JournalMark mark, std::uint64_t size,
                           const Chunks& chunks) {
  const std::lock_guard<std::mutex> locked(lock_);
  if (failure_) return;
  if (size <= kStraightAway) {
    std::string text;
    text.reserve(static_cast<std::size_t>(size));
    chunks([&](std::string_view chunk) { text += chunk; });
    addLocked({mark, k, 1, text});
    if (block_.size() >= kBlockBytes) (void)writeLocked();
    return;
  }
  // A block of its own, its text written as it lies, a piece at a time,
  // and the checksum taken as it goes.
  if (!writeLocked()) return;
  std::string piece;
  beginBlock(piece);
  piece += static_cast<char>(mark);
  putCount(piece, k);
  putCount(piece, size);
  const std::uint64_t entriesSize = piece.size() - kLengthBytes + size;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    piece[i] = static_cast<char>(entriesSize >> (8 * i) & 0xFF);
  }
  XXH32_state_t state;
  XXH32_reset(&state, 0);
  const auto send = [&](std::string_view bytes) {
    if (failure_) return;
    XXH32_update(&state, bytes.data(), bytes.size());
    if (Result<void> appended = file_.append(bytes); !appended) {
      note(appended.error());
    }
  };
  send(piece);
  piece.clear();
  chunks([&](std::string_view chunk) {
    piece += chunk;
    if (piece.size() >= kBlockBytes) {
      send(piece);
      piece.clear();
    }
  });
  send(piece);
  std::string checksum;
  putFixed(checksum, XXH32_digest(&state), kChecksumBytes);
  if (failure_) return;
  if (Result<void> appended = file_.append(checksum); !appended) {
    note(appended.error());
  }
  unsynced_ = true;
}

Result<void> JournalWriter::writeLocked() {
  if (failure_) return *failure_;
  if (handedCount_ != 0) {
    addLocked({JournalMark::handedOver, handedFrom_, handedCount_, {}});
    handedCount_ = 0;
  }
  if (!open_) return {};
  endBlock(block_, begun_);
  open_ = false;
  Result<void> appended = file_.append(block_);
  block_.clear();
  if (block_.capacity() > 4 * kBlockBytes) std::string().swap(block_);
  if (!appended) {
    note(appended.error());
    return appended;
  }
  unsynced_ = true;
  return {};
}

Result<void> JournalWriter::write() {
  const std::lock_guard<std::mutex> locked(lock_);
  return writeLocked();
}

Result<void> JournalWriter::flush() {
  {
    const std::lock_guard<std::mutex> locked(lock_);
    if (Result<void> written = writeLocked(); !written) return written;
    if (!unsynced_) return {};
    unsynced_ = false;
  }
  Result<void> flushed = file_.flushToDisk();
  if (!flushed) {
    const std::lock_guard<std::mutex> locked(lock_);
    note(flushed.error());
  }
  return flushed;
}

std::optional<Failure> JournalWriter::failure() const {
  const std::lock_guard<std::mutex> locked(lock_);
  return failure_;
}

void JournalWriter::note(const Failure& failure) {
  if (!failure_) failure_ = failure;
}

void JournalWriter::syncEverySecond() {
  std::unique_lock<std::mutex> locked(lock_);
  while (!ending_) {
    wake_.wait_for(locked, kSyncEvery, [this] { return ending_; });
    if (ending_) return;
    locked.unlock();
    (void)flush();
    locked.lock();
  }
}

}  // namespace jsonbatch::job
