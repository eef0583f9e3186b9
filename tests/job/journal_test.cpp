// The journal's format: what is written reads back, and a journal cut short
// or damaged anywhere reads up to its last whole block and never past it.

#include "job/journal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace jsonbatch::job {
namespace {

// The job the journals in these tests are written for; a journal read against a different digest
// has to be turned down.
const JobDigest kJob = digestOf(R"({"data": [1, 2, 3]})");

// A journal's bytes with what is needed to predict how it reads. blockEnds and blocks run in
// parallel, and slot 0 stands for the start, which holds no entries, so blockEnds[0] is the
// shortest length that counts as a journal of the job.
struct Written {
  std::string text;
  // Where each block ends, and the entries it holds.
  std::vector<std::size_t> blockEnds;
  std::vector<std::vector<JournalEntry>> blocks;
};

// A journal of the job: its start, then `blocks`, each written at once.
Written journalOf(const std::vector<std::vector<JournalEntry>>& blocks) {
  Written written;
  written.text = journalStart(kJob);
  written.blockEnds.push_back(written.text.size());
  written.blocks.emplace_back();
  for (const std::vector<JournalEntry>& entries : blocks) {
    // Taken before beginBlock appends to the text, because endBlock has to be told where this
    // block begins.
    const std::size_t begun = written.text.size();
    beginBlock(written.text);
    for (const JournalEntry& entry : entries) addEntry(written.text, entry);
    endBlock(written.text, begun);
    written.blockEnds.push_back(written.text.size());
    written.blocks.push_back(entries);
  }
  return written;
}

// Turns entries into one text, so that lists compare in order and a mismatch prints readably. An
// entry with index 300, count 1 and no text gives its mark, then "300+1[] ".
std::string describe(const std::vector<JournalEntry>& entries) {
  std::string text;
  for (const JournalEntry& entry : entries) {
    text += static_cast<char>(entry.mark);
    text += std::to_string(entry.index) + "+" + std::to_string(entry.count) +
            "[" + std::string(entry.text) + "] ";
  }
  return text;
}

// Must stay above kBlocks, which uses it: objects at namespace scope in one file are initialized
// in the order they are defined.
const std::string kLongText(300, 'x');

// Each mark, indexes and texts of several sizes, an empty text among them.
const std::vector<std::vector<JournalEntry>> kBlocks = {
    {{JournalMark::handedOver, 0, 3, {}}},
    {{JournalMark::answer, 1, 1, R"({"index":1,"n":1})"},
     {JournalMark::refused, 0, 1, {}}},
    {{JournalMark::record, 2, 1,
      R"({"index":2,"error":{"status":0,"statusString":"","reason":"EOF","url":"u","json":3}})"},
     {JournalMark::filled, 300, 1, {}},
     {JournalMark::answer, 129, 1, ""}},
    {{JournalMark::handedOver, 1u << 20, 1u << 14, {}},
     {JournalMark::answer, 7, 1, kLongText}},
};

TEST(Journal, ReadsBackWhatWasWritten) {
  const Written written = journalOf(kBlocks);
  const JournalContents contents = readJournal(written.text, kJob);
  ASSERT_TRUE(contents.sameJob);
  EXPECT_EQ(contents.wholeSize, written.text.size());
  std::vector<JournalEntry> all;
  for (const auto& block : kBlocks)
    all.insert(all.end(), block.begin(), block.end());
  EXPECT_EQ(describe(contents.entries), describe(all));

  // A journal with its start alone is one of this job, with nothing yet.
  const JournalContents fresh = readJournal(journalStart(kJob), kJob);
  EXPECT_TRUE(fresh.sameJob);
  EXPECT_TRUE(fresh.entries.empty());
}

TEST(Journal, BelongsOnlyToTheJobItNames) {
  const Written written = journalOf(kBlocks);
  // The first digest is of a text as long as the job's own, and the last differs from kJob in size
  // alone, so a match on high and low must not be enough.
  for (const JobDigest& other :
       {digestOf(R"({"data": [1, 2, 4]})"), digestOf(""),
        JobDigest{kJob.size + 1, kJob.high, kJob.low}}) {
    const JournalContents contents = readJournal(written.text, other);
    EXPECT_FALSE(contents.sameJob);
    EXPECT_TRUE(contents.entries.empty());
  }
  // Nothing at all, plain JSON and zero bytes: text that never was a journal is refused as well.
  for (const std::string& text :
       {std::string(), std::string("{\"data\": []}"), std::string(100, '\0')}) {
    EXPECT_FALSE(readJournal(text, kJob).sameJob);
  }
}

// The entries of the blocks that end at or before `size`.
std::string entriesBefore(const Written& written, std::size_t size) {
  std::vector<JournalEntry> entries;
  for (std::size_t b = 0; b < written.blocks.size(); ++b) {
    // Ends are exclusive, so a block ending exactly at `size` is still whole. The ends only grow,
    // so the first one past `size` stops the search.
    if (written.blockEnds[b] > size) break;
    entries.insert(entries.end(), written.blocks[b].begin(),
                   written.blocks[b].end());
  }
  return describe(entries);
}

// The length readJournal should report as whole for a text cut at `size`: the last block end not
// past it, or 0 when even the start is incomplete.
std::size_t wholeBefore(const Written& written, std::size_t size) {
  std::size_t whole = 0;
  for (std::size_t end : written.blockEnds) {
    if (end <= size) whole = end;
  }
  return whole;
}

TEST(Journal, ACutJournalReadsUpToItsLastWholeBlock) {
  const Written written = journalOf(kBlocks);
  // Each length is tried, from the empty text to the uncut one, so cuts fall both inside blocks
  // and exactly on their ends.
  for (std::size_t cut = 0; cut <= written.text.size(); ++cut) {
    SCOPED_TRACE(cut);
    const JournalContents contents =
        readJournal(std::string_view(written.text).substr(0, cut), kJob);
    ASSERT_EQ(contents.sameJob, cut >= written.blockEnds[0]);
    if (!contents.sameJob) continue;
    EXPECT_EQ(contents.wholeSize, wholeBefore(written, cut));
    EXPECT_EQ(describe(contents.entries), entriesBefore(written, cut));
  }
}

TEST(Journal, NothingPastADamagedByteIsTrusted) {
  const Written written = journalOf(kBlocks);
  for (std::size_t at = 0; at < written.text.size(); ++at) {
    // The lowest bit, the highest bit and the whole byte. No mask is zero, so the byte really
    // changes each time.
    for (const int flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = written.text;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      const JournalContents contents = readJournal(damaged, kJob);
      if (at < written.blockEnds[0]) {
        EXPECT_FALSE(contents.sameJob) << at;
        continue;
      }
      // The block holding the damage, and all after it, are gone.
      std::size_t blockStart = 0;
      for (std::size_t end : written.blockEnds) {
        // A byte at offset `end` is the first of the next block, hence <=. With `at` equal to
        // blockEnds[0], the first block is damaged and only the start remains.
        if (end <= at) blockStart = end;
      }
      ASSERT_TRUE(contents.sameJob) << at;
      EXPECT_EQ(contents.wholeSize, blockStart) << at;
      EXPECT_EQ(describe(contents.entries), entriesBefore(written, blockStart))
          << at;
    }
  }
}

// The writer against a real file: hand-overs gathered into ranges, texts
// short and long, from several threads at once, all read back.
TEST(JournalWriter, WritesWhatItIsToldFromEveryThread) {
  test::TempFolder temp;
  platform::Walked<platform::Folder> folder =
      platform::Folder::open(temp.path());
  ASSERT_TRUE(folder);
  auto file = platform::LockedFile::open(*folder, journalFileName,
                                         platform::LockedOpen::create);
  ASSERT_TRUE(file) << file.error().failure.text;
  // The start goes in before the writer exists, as the writer is never given the job's digest and
  // readJournal needs it to know the journal.
  ASSERT_TRUE(file->append(journalStart(kJob)));
  const std::string longText(700000, 'l');
  {
    // The inner scope destroys the writer before the file is read back.
    JournalWriter writer(*file, temp.path() / journalFileName);
    // Neighbouring indexes should merge: 0 to 3 become "0+4", and 9 and 10 become "9+2".
    for (std::size_t k : {0u, 1u, 2u, 3u, 9u, 10u}) writer.handedOver(k);
    ASSERT_TRUE(writer.write());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
      // `t` is copied because the loop goes on changing it. The writer and longText are shared by
      // reference and outlive the threads, which are joined below.
      threads.emplace_back([&writer, t, &longText] {
        for (std::size_t k = t * 100; k < t * 100 + 100; ++k) {
          const std::string text = "{\"k\":" + std::to_string(k) + "}";
          // One text of 700000 bytes, from the third thread, lands among short ones that the
          // others write meanwhile.
          const std::string_view shown =
              k == 205 ? std::string_view(longText) : std::string_view(text);
          writer.stored(k,
                        k % 2 == 0 ? JournalMark::answer : JournalMark::record,
                        shown.size(),
                        [&](const std::function<void(std::string_view)>& use) {
                          // In chunks, as a slot's text may lie.
                          for (std::size_t at = 0; at < shown.size(); at += 7) {
                            // substr clips the last piece: the 8 bytes of {"k":10} come as 7 and
                            // 1.
                            use(shown.substr(at, 7));
                          }
                        });
          if (k % 10 == 0) writer.refused(k);
        }
      });
    }
    // Joined before failure() is asked, so it covers every write, and before the vector goes,
    // since destroying a joinable thread ends the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(writer.failure());
  }
  Result<std::string> text = file->readAll();
  ASSERT_TRUE(text);
  const JournalContents contents = readJournal(*text, kJob);
  ASSERT_TRUE(contents.sameJob);
  EXPECT_EQ(contents.wholeSize, text->size());
  std::vector<std::string> handed;
  std::size_t stored = 0, refused = 0;
  // Threads interleave in no fixed order, so stored entries are checked by their own index and
  // then counted.
  for (const JournalEntry& entry : contents.entries) {
    switch (entry.mark) {
      case JournalMark::handedOver:
        handed.push_back(std::to_string(entry.index) + "+" +
                         std::to_string(entry.count));
        break;
      case JournalMark::answer:
      case JournalMark::record: {
        ++stored;
        EXPECT_EQ(entry.mark == JournalMark::answer, entry.index % 2 == 0);
        const std::string expected =
            entry.index == 205 ? longText
                               : "{\"k\":" + std::to_string(entry.index) + "}";
        EXPECT_EQ(entry.text, expected) << entry.index;
        break;
      }
      case JournalMark::refused:
        ++refused;
        break;
      case JournalMark::filled:
        ADD_FAILURE() << "nothing was filled without its text";
        break;
    }
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"0+4", "9+2"}));
  // Four threads store 100 texts each, and each refuses the 10 indexes divisible by ten.
  EXPECT_EQ(stored, 400u);
  EXPECT_EQ(refused, 40u);
}

}  // namespace
}  // namespace jsonbatch::job
