// Reads arbitrary bytes as a run's journal, and a journal made from the
// input then cut and damaged as the input says, and checks what must hold
// whatever the bytes:
//
// - reading ends in contents, never a crash or an exception;
// - what is read is exactly what the blocks up to wholeSize say: writing
//   the entries read again gives those bytes' entries back, and every text
//   lies inside the input;
// - of a journal cut or with a byte changed, the entries read are exactly
//   those of the blocks wholly before the first damaged byte: nothing past
//   a damaged block is trusted.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "job/journal.h"
#include "json_fuzz_support.h"

namespace {

using namespace jsonbatch;
using fuzz::check;

const job::JobDigest kJob = job::digestOf("{\"data\": []}");

std::string describe(const std::vector<job::JournalEntry>& entries) {
  std::string text;
  for (const job::JournalEntry& entry : entries) {
    text += static_cast<char>(entry.mark);
    text += std::to_string(entry.index) + "+" + std::to_string(entry.count) +
            "[" + std::string(entry.text) + "]";
  }
  return text;
}

void readsWhatItSays(std::string_view input) {
  const job::JournalContents contents = job::readJournal(input, kJob);
  if (!contents.sameJob) {
    check(contents.entries.empty() && contents.wholeSize == 0,
          "entries from what is no journal of the job");
    return;
  }
  check(contents.wholeSize <= input.size(), "whole past the input");
  for (const job::JournalEntry& entry : contents.entries) {
    check(entry.text.empty() || (entry.text.data() >= input.data() &&
                                 entry.text.data() + entry.text.size() <=
                                     input.data() + contents.wholeSize),
          "a text outside the blocks read");
  }
  // The same entries again, as one block after the start.
  std::string again = job::journalStart(kJob);
  job::beginBlock(again);
  for (const job::JournalEntry& entry : contents.entries) {
    job::addEntry(again, entry);
  }
  job::endBlock(again, job::journalStart(kJob).size());
  check(describe(job::readJournal(again, kJob).entries) ==
            describe(contents.entries),
        "entries read do not write back the same");
}

// A journal whose blocks the input describes, then cut and damaged where
// the input's last bytes say.
void damageIsNeverTrusted(std::string_view input) {
  if (input.size() < 4) return;
  const auto cutByte = static_cast<unsigned char>(input[input.size() - 1]);
  const auto flipAt = static_cast<unsigned char>(input[input.size() - 2]);
  const auto flipBits = static_cast<unsigned char>(input[input.size() - 3]);
  input.remove_suffix(3);

  std::string journal = job::journalStart(kJob);
  std::vector<std::size_t> ends{journal.size()};
  std::vector<std::vector<job::JournalEntry>> blocks{{}};
  // Each input byte is an entry; a zero byte ends a block.
  std::vector<job::JournalEntry> entries;
  std::vector<std::string> texts;
  texts.reserve(input.size());
  const auto endBlock = [&] {
    const std::size_t begun = journal.size();
    job::beginBlock(journal);
    for (const job::JournalEntry& entry : entries)
      job::addEntry(journal, entry);
    job::endBlock(journal, begun);
    ends.push_back(journal.size());
    blocks.push_back(entries);
    entries.clear();
  };
  for (const char c : input) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      endBlock();
      continue;
    }
    static constexpr job::JournalMark kMarks[] = {
        job::JournalMark::handedOver, job::JournalMark::refused,
        job::JournalMark::answer, job::JournalMark::record,
        job::JournalMark::filled};
    job::JournalEntry entry;
    entry.mark = kMarks[byte % 5];
    entry.index = std::uint64_t{byte} << (byte % 7 * 8);
    if (entry.mark == job::JournalMark::handedOver) entry.count = byte;
    if (entry.mark == job::JournalMark::answer ||
        entry.mark == job::JournalMark::record) {
      texts.emplace_back(byte % 13, static_cast<char>(byte));
      entry.text = texts.back();
    }
    entries.push_back(entry);
  }
  endBlock();

  const std::size_t cut = journal.size() - cutByte % (journal.size() + 1);
  std::string damaged = journal.substr(0, cut);
  std::size_t firstDamage = cut;
  if (flipBits != 0 && !damaged.empty()) {
    const std::size_t at = flipAt * damaged.size() / 256;
    damaged[at] = static_cast<char>(damaged[at] ^ flipBits);
    firstDamage = at;
  }
  const job::JournalContents contents = job::readJournal(damaged, kJob);
  if (firstDamage < ends[0]) {
    check(!contents.sameJob, "a damaged start taken for the job's");
    return;
  }
  check(contents.sameJob, "an undamaged start not taken");
  std::vector<job::JournalEntry> expected;
  std::size_t whole = 0;
  for (std::size_t b = 0; b < blocks.size() && ends[b] <= firstDamage; ++b) {
    expected.insert(expected.end(), blocks[b].begin(), blocks[b].end());
    whole = ends[b];
  }
  check(contents.wholeSize == whole, "whole size past the damage");
  check(describe(contents.entries) == describe(expected),
        "entries read past a damaged block, or whole blocks dropped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  try {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    readsWhatItSays(input);
    // A journal of the job followed by the input: the reader must take
    // the start and then whatever the input's blocks are.
    readsWhatItSays(job::journalStart(kJob) + std::string(input));
    damageIsNeverTrusted(input);
  } catch (const std::exception& exception) {
    fuzz::failCheck(std::string("exception: ") + exception.what());
  }
  return 0;
}
