// Document store writer and reader: golden bytes, round trips, cache, raw iteration, damage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "morvane/src/store/footer.h"
#include "morvane/src/store/reader.h"
#include "morvane/src/store/tests/store_test_util.h"
#include "morvane/src/store/writer.h"

namespace morvane::store {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::MemFile;
using testing::mem_writer;
using testing::slice_of;

// Documents made of dictionary words, so that LZ4 has something real to work on.
std::vector<Bytes> word_documents(size_t n, unsigned seed) {
  // The word list is loaded once, on the first call, and shared by all later ones. It stops at
  // 50,000 words, so the documents for a seed depend on the dictionary installed on the machine.
  static const std::vector<std::string> words = [] {
    std::ifstream in("/usr/share/dict/american-english");
    std::vector<std::string> w;
    for (std::string line; std::getline(in, line) && w.size() < 50000;) w.push_back(line);
    return w;
  }();
  std::mt19937 rng(seed);
  std::vector<Bytes> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string text;
    // Up to 299 words, and sometimes none, so empty documents are part of the mix.
    const size_t count = rng() % 300;
    // Without a dictionary the list is empty; this test keeps the modulo from dividing by zero,
    // and the documents come out empty.
    for (size_t k = 0; k < count && !words.empty(); ++k) text += words[rng() % words.size()] + " ";
    docs.emplace_back(text.begin(), text.end());
  }
  return docs;
}

std::shared_ptr<MemFile> write_store(const std::vector<Bytes>& docs, Compressor c,
                                     uint32_t block_size, bool thread) {
  auto file = std::make_shared<MemFile>();
  // EXPECT is used here because ASSERT returns from the function without a value, which a helper
  // returning a file can't do. Closing takes the writer as an rvalue: it is used up, and in thread
  // mode the file is complete once close has returned.
  auto w = StoreWriter::create(mem_writer(file), c, block_size, thread);
  EXPECT_TRUE(w.ok());
  for (const auto& d : docs) EXPECT_TRUE(w->store_bytes(d).ok());
  EXPECT_TRUE(std::move(*w).close().ok());
  EXPECT_TRUE(file->terminated);
  return file;
}

std::vector<Checkpoint> checkpoints(const StoreReader& r) {
  std::vector<Checkpoint> out;
  auto scan = r.checkpoint_scan();
  for (;;) {
    auto c = scan.next();
    EXPECT_TRUE(c.ok());
    // An error also ends the loop, after the EXPECT has recorded it; its value must not be read.
    if (!c.ok() || !c.value()) return out;
    out.push_back(*c.value());
  }
}

TEST(StoreWriter, EmptyStoreIs29Bytes) {
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    auto file = write_store({}, c, 16384, false);
    // The store is an empty skip index (0x80, no layers) and a footer of 28 bytes: version 1 as
    // u32, the offset of the skip index as u64, here 0 because there are no blocks, the compressor
    // id in one byte, then 15 zero bytes.
    Bytes expected{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, compressor_id(c)};
    expected.resize(29, 0);
    EXPECT_EQ(file->bytes, expected);
    auto r = StoreReader::open(slice_of(*file), 10);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->iter_raw(std::nullopt).next().has_value());
    // The empty skip index does return a checkpoint for document 0, one of no bytes, yet the
    // reader must report a failed lookup and not an empty document.
    auto lookup = r->get_document_bytes(0);
    ASSERT_FALSE(lookup.ok());
    EXPECT_EQ(lookup.error().display(), "An invalid argument was passed: 'Failed to lookup Doc #0.'");
  }
}

TEST(StoreWriter, TwoDocumentStoreGoldenBytes) {
  auto file = write_store({Bytes{1, 2, 3}, Bytes{4, 5}}, Compressor::None, 16384, false);
  // The block is 5 data bytes, the start offsets 0 and 3 as u32, and the count 2: 5 + 8 + 4 = 17
  // bytes. The skip index has one layer of 5 bytes with one checkpoint of 2 documents and 17 bytes
  // (0x91). The footer repeats 17 (0x11) as the place where the skip index starts, and the total
  // is 17 + 7 + 28 = 52.
  Bytes expected{1, 2, 3, 4, 5, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,  // block
                 0x81, 0x85, 0x81, 0x80, 0x80, 0x82, 0x91,          // skip index
                 1, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0};          // footer
  expected.resize(52, 0);
  EXPECT_EQ(file->bytes, expected);
}

TEST(StoreWriter, BlockClosesAfterThe17th1000ByteDocument) {
  const std::vector<Bytes> docs(18, Bytes(1000, 'x'));
  auto file = write_store(docs, Compressor::None, 16384, false);
  auto r = StoreReader::open(slice_of(*file), 0);
  ASSERT_TRUE(r.ok());
  const auto cps = checkpoints(*r);
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].doc_start, 0u);
  EXPECT_EQ(cps[0].doc_end, 17u);
  // The size is tested after a document has been added, so a block may run past the limit: 16
  // documents give 16,000 bytes and stay below 16,384, the 17th brings 17,000. The stored block is
  // then 17,072 bytes long. The 18th document is written by close.
  EXPECT_EQ(cps[0].byte_end, 17000u + 17 * 4 + 4);  // raw block: data, offsets, count
  EXPECT_EQ(cps[1].doc_end, 18u);
}

TEST(StoreWriter, LargeDocumentsEndTheirBlock) {
  // A large document at an empty block forms a block alone; one arriving at a partly filled
  // block joins it and ends it.
  const std::vector<Bytes> docs{Bytes(500, 'a'), Bytes(100, 'b'), Bytes(600, 'c'), Bytes(10, 'd')};
  // With a limit of 400, the 500 bytes fill block 0 alone; 100 and 600 share block 1, since the
  // second is not moved to a fresh block; the last 10 bytes are flushed by close. The document
  // ends are therefore 1, 3 and 4.
  auto file = write_store(docs, Compressor::None, 400, false);
  auto r = StoreReader::open(slice_of(*file), 0);
  ASSERT_TRUE(r.ok());
  const auto cps = checkpoints(*r);
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[0].doc_end, 1u);
  EXPECT_EQ(cps[1].doc_end, 3u);
  EXPECT_EQ(cps[2].doc_end, 4u);
}

TEST(StoreWriter, StoredBlocksCarryTheirFormPerCompressor) {
  const std::vector<Bytes> docs{Bytes{1, 2, 3}, Bytes{4, 5}};
  auto raw = write_store(docs, Compressor::None, 16384, false);
  // None: the block as is, ending with the u32 document count.
  EXPECT_EQ(Bytes(raw->bytes.begin(), raw->bytes.begin() + 17),
            (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}));
  // The prefix counts the whole raw block, offsets and count included, so it is 17 and not the 5
  // bytes of the documents.
  auto lz4 = write_store(docs, Compressor::Lz4, 16384, false);
  // Lz4: the uncompressed length first.
  EXPECT_EQ(Bytes(lz4->bytes.begin(), lz4->bytes.begin() + 4), (Bytes{17, 0, 0, 0}));
}

TEST(Store, RoundTripsWithBothCompressorsInlineAndOnTheThread) {
  const auto docs = word_documents(700, 11);
  for (Compressor c : {Compressor::None, Compressor::Lz4}) {
    for (bool thread : {false, true}) {
      auto file = write_store(docs, c, 4096, thread);
      auto r = StoreReader::open(slice_of(*file), 5);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->compressor(), c);
      // Each layer groups the one below by eights, so more than 8 * 8 blocks are needed before
      // lookups pass through a third layer.
      EXPECT_GT(checkpoints(*r).size(), 64u);  // enough blocks for three layers
      for (uint32_t d = 0; d < docs.size(); ++d) {
        auto got = r->get_document_bytes(d);
        ASSERT_TRUE(got.ok()) << d;
        ASSERT_EQ(Bytes(got->begin(), got->end()), docs[d]) << d;
      }
      auto missing = r->get_document_bytes(700);
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().display(),
                "An invalid argument was passed: 'Failed to lookup Doc #700.'");
      // Iteration is checked apart from the lookups above because it walks the blocks in order and
      // never asks for a document by number; both must give the same bytes.
      auto it = r->iter_raw(std::nullopt);
      for (const auto& d : docs) {
        auto item = it.next();
        ASSERT_TRUE(item && item->ok());
        ASSERT_EQ(Bytes((*item)->begin(), (*item)->end()), d);
      }
      EXPECT_FALSE(it.next().has_value());
    }
  }
}

TEST(Store, DocumentsRoundTripThroughTheBinaryForm) {
  schema::SchemaBuilder b;
  b.add_text_field("title", schema::STORED_FLAG);
  b.add_u64_field("size", schema::STORED_NUMERIC);
  b.add_text_field("body", schema::TextOptions{});  // not stored: left out of the store
  // Fields are numbered in the order they were added, so the title is 0, the size 1 and the body
  // 2, as used below.
  const schema::Schema schema = std::move(b).build();
  std::vector<schema::Document> docs;
  for (uint64_t i = 0; i < 50; ++i) {
    schema::Document d;
    d.add_field_value(schema::Field{0}, schema::OwnedValue(std::string("título ") + std::to_string(i)));
    d.add_field_value(schema::Field{1}, schema::OwnedValue(i * 1000));
    d.add_field_value(schema::Field{2}, schema::OwnedValue("not kept"));
    docs.push_back(std::move(d));
  }
  for (bool thread : {false, true}) {
    auto file = std::make_shared<MemFile>();
    // The small limit of 256 spreads the 50 documents over several blocks, so that lookups cross
    // block boundaries.
    auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 256, thread);
    ASSERT_TRUE(w.ok());
    for (const auto& d : docs) ASSERT_TRUE(w->store_document(schema, d).ok());
    ASSERT_TRUE(std::move(*w).close().ok());
    auto r = StoreReader::open(slice_of(*file), 10);
    ASSERT_TRUE(r.ok());
    for (uint32_t i = 0; i < docs.size(); ++i) {
      auto got = r->get_document(i);
      ASSERT_TRUE(got.ok()) << got.error().display();
      // Two values, not three: the body is dropped when the document is written, as its options
      // don't include storing. The other two keep their order.
      ASSERT_EQ(got->len(), 2u);
      EXPECT_EQ(got->field_values()[0], docs[i].field_values()[0]);
      EXPECT_EQ(got->field_values()[1], docs[i].field_values()[1]);
    }
    // Bytes that are not a binary document: damage in the store, naming the file and the document.
    auto raw = std::make_shared<MemFile>();
    auto rw = StoreWriter::create(mem_writer(raw), Compressor::None, 256, false);
    // store_bytes accepts any bytes without looking at their form, so the damage shows only when
    // get_document decodes them.
    ASSERT_TRUE(rw->store_bytes(Bytes{0x85, 0xFF}).ok());
    ASSERT_TRUE(std::move(*rw).close().ok());
    // The reader is a temporary that is gone after this statement, so the result must not depend
    // on it.
    auto bad = StoreReader::open(slice_of(*raw), 0, "s.store")->get_document(0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), EngineError::Kind::DataCorruption);
    EXPECT_NE(bad.error().display().find("(in file `\"s.store\"`): document 0: "), std::string::npos)
        << bad.error().display();
  }
}

TEST(StoreReader, CacheCountsHitsAndMisses) {
  const std::vector<Bytes> docs(40, Bytes(1000, 'y'));  // 3 blocks at 16,384
  auto file = write_store(docs, Compressor::Lz4, 16384, false);
  // Forty documents of 1,000 bytes make blocks of 17, 17 and 6, so documents 0 and 1 are in block
  // 0 and document 20 is in block 1. With room for one block, each read evicts the block that the
  // next one needs, which costs as many misses as no cache. With room for both, only the first
  // read of each block misses.
  struct Case {
    size_t cache_blocks;
    uint64_t hits, misses;
  };
  // Reads: doc 0, doc 20, doc 0, doc 20, doc 1 (blocks 0, 1, 0, 1, 0).
  for (auto c : {Case{0, 0, 5}, Case{1, 0, 5}, Case{100, 3, 2}}) {
    // A new reader for each case starts with an empty cache and counters at zero.
    auto r = StoreReader::open(slice_of(*file), c.cache_blocks);
    ASSERT_TRUE(r.ok());
    for (uint32_t d : {0u, 20u, 0u, 20u, 1u}) ASSERT_TRUE(r->get_document_bytes(d).ok());
    EXPECT_EQ(r->cache_hits(), c.hits) << c.cache_blocks;
    EXPECT_EQ(r->cache_misses(), c.misses) << c.cache_blocks;
  }
}

// Cut reads (pages of hits) keep a block in the cache only up to kCutReadCachedBlockBytes; whole
// reads keep every block, and a cut read takes a block from the cache whoever put it there.
TEST(StoreReader, CutReadsKeepOnlySmallBlocksCached) {
  schema::SchemaBuilder b;
  b.add_text_field("body", schema::STORED_FLAG);
  b.add_u64_field("size", schema::STORED_NUMERIC);
  const schema::Schema schema = std::move(b).build();
  const schema::Field body{0};
  // One document a block at 16,384: 20,000 bytes of text (a block kept by every read), then
  // 100,000 (a block larger than a cut read keeps).
  const std::vector<size_t> lengths = {20'000, 100'000};
  auto file = std::make_shared<MemFile>();
  auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 16384, false);
  ASSERT_TRUE(w.ok());
  for (size_t len : lengths) {
    schema::Document d;
    d.add_field_value(body, schema::OwnedValue(std::string(len, 'a')));
    d.add_field_value(schema::Field{1}, schema::OwnedValue(uint64_t{len}));
    ASSERT_TRUE(w->store_document(schema, d).ok());
  }
  ASSERT_TRUE(std::move(*w).close().ok());
  // These two asserts tie the lengths to the reader's limit. If the limit moved outside this
  // range, both documents would fall on the same side and the cases below would no longer tell the
  // two behaviours apart. The extra 100 bytes leave room for the document's encoding and the
  // block's offset and count.
  ASSERT_GT(100'000u, StoreReader::kCutReadCachedBlockBytes);
  ASSERT_LT(20'100u, StoreReader::kCutReadCachedBlockBytes);

  struct Read {
    uint32_t doc;
    bool cut;
  };
  struct Case {
    std::vector<Read> reads;
    uint64_t hits, misses;
  };
  // All reads in a case go to one document, so the second read hits exactly when the first one
  // left the block in the cache. In the last case the whole read misses, because the cut read
  // before it kept nothing.
  const Case cases[] = {
      {{{1, true}, {1, true}}, 0, 2},    // the long document's block is dropped after each cut read
      {{{0, true}, {0, true}}, 1, 1},    // the shorter one's is kept
      {{{1, false}, {1, true}}, 1, 1},   // kept by a whole read, found by the cut read
      {{{1, true}, {1, false}}, 0, 2},
  };
  const schema::Document::TextCut cut{body, 16'000};
  for (const Case& c : cases) {
    auto r = StoreReader::open(slice_of(*file), 100);
    ASSERT_TRUE(r.ok());
    for (const Read& read : c.reads) {
      auto got = read.cut ? r->get_document(read.doc, cut) : r->get_document(read.doc);
      ASSERT_TRUE(got.ok()) << got.error().display();
      const size_t len = lengths[read.doc];
      // The text is all ASCII, so the cut at 16,000 falls between characters and the size is
      // exact.
      EXPECT_EQ(got->field_values()[0].value.as_str().size(), read.cut ? 16'000 : len);
      // The size field comes after the text and holds the uncut length, so it shows that a cut
      // read still finds the fields that follow the shortened one.
      EXPECT_EQ(got->field_values()[1].value, schema::OwnedValue(uint64_t{len}));
    }
    EXPECT_EQ(r->cache_hits(), c.hits) << c.reads.size() << " reads, first " << c.reads[0].doc;
    EXPECT_EQ(r->cache_misses(), c.misses) << c.reads.size() << " reads, first " << c.reads[0].doc;
  }
}

TEST(StoreReader, ManyThreadsShareOneReaderAndItsCache) {
  const auto docs = word_documents(400, 21);
  auto file = write_store(docs, Compressor::Lz4, 2048, false);
  auto r = StoreReader::open(slice_of(*file), 3);  // a small cache: hits, misses and evictions
  ASSERT_TRUE(r.ok());
  std::vector<std::thread> threads;
  // The threads only count mismatches and leave the assertion to the main thread after the join.
  // The counter is atomic because all four may raise it at once.
  std::atomic<int> wrong{0};
  for (unsigned t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes it while the threads run; as
    // a seed it gives each thread its own order of reads.
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 2000; ++i) {
        const uint32_t d = rng() % docs.size();
        auto got = r->get_document_bytes(d);
        if (!got.ok() || Bytes(got->begin(), got->end()) != docs[d]) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads of 2,000 reads: every read must count as exactly one hit or one miss, even when
  // several threads want the same block together. The split between the two varies from run to
  // run, so only the sum is checked.
  EXPECT_EQ(r->cache_hits() + r->cache_misses(), 8000u);
}

TEST(StoreReader, RawIterationSkipsDeletedDocuments) {
  std::vector<Bytes> docs;
  for (uint8_t i = 0; i < 5; ++i) docs.push_back(Bytes{i, i});
  auto file = write_store(docs, Compressor::None, 16384, false);
  auto r = StoreReader::open(slice_of(*file), 1);
  ASSERT_TRUE(r.ok());
  // The set holds the living documents and has one bit for each of the five in the store. Skipped
  // documents give no item at all, neither an empty one nor an error.
  auto alive = common::BitSet::new_full(5);
  alive.remove(1);
  alive.remove(3);
  auto it = r->iter_raw(common::ReadOnlyBitSet::from_bitset(alive));
  for (uint8_t want : {0, 2, 4}) {
    auto item = it.next();
    ASSERT_TRUE(item && item->ok());
    EXPECT_EQ(Bytes((*item)->begin(), (*item)->end()), (Bytes{want, want}));
  }
  EXPECT_FALSE(it.next().has_value());
}

TEST(StoreReader, DocBytesInBlock) {
  // Block: "ab" "" "cde", offsets 0 2 2, count 3.
  Bytes block{'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  // The 21 bytes end with the count, so the offset table starts at 21 - 4 - 3 * 4 = 5. A document
  // ends where the next one starts, and the last ends at the table: document 1 is 2..2, which is
  // empty, and document 2 is 2..5.
  const common::OwnedBytes b(block);
  struct Case {
    uint32_t pos;
    size_t start, end;
  };
  for (auto c : {Case{0, 0, 2}, Case{1, 2, 2}, Case{2, 2, 5}}) {
    auto r = StoreReader::doc_bytes_in_block(b, c.pos);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), std::pair(c.start, c.end));
  }
  // Position 3 equals the count. The block itself is sound, so this is reported as an internal
  // error, the caller's mistake, and not as corruption.
  auto wrong = StoreReader::doc_bytes_in_block(b, 3);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), EngineError::Kind::InternalError);
  EXPECT_EQ(wrong.error().display(), "Internal error: 'Attempted to read doc from wrong block'");
  // Damaged blocks: too short, a count that does not fit, offsets past the table.
  const Bytes damaged[] = {
      {1, 2},
      {0, 0, 0, 0, 9, 0, 0, 0},
      {'a', 9, 0, 0, 0, 1, 0, 0, 0},
  };
  // In the second block nine offsets would need 36 bytes and only four stand before the count. In
  // the third the table starts at byte 1, but the only document claims to start at byte 9.
  for (const auto& d : damaged) {
    auto r = StoreReader::doc_bytes_in_block(common::OwnedBytes(d), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DataCorruption);
  }
}

TEST(StoreReader, DamagedFootersAreRefused) {
  auto good = write_store({Bytes{1}}, Compressor::Lz4, 16384, false)->bytes;
  // The footer is the last 28 bytes of the file. Within it the version is at 0, the skip index
  // offset at 4 and the compressor id at 12.
  const size_t f = good.size() - 28;
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"27 bytes", Bytes(27, 0),
                   "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."});
  Bytes version = good;
  version[f] = 2;
  cases.push_back({"version", version, "actual doc store version: 2, expected: 1"});
  Bytes comp = good;
  comp[f + 12] = 7;
  cases.push_back({"compressor", comp, "unknown compressor id 7"});
  Bytes offset = good;
  // The low byte of the offset becomes 255, well past the end of this tiny file. The empty message
  // means that only the refusal is checked, not its words.
  offset[f + 4] = 0xFF;
  cases.push_back({"offset", offset, ""});
  for (const auto& c : cases) {
    auto r = StoreReader::open(common::FileSlice::from_bytes(c.bytes), 1);
    ASSERT_FALSE(r.ok()) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error()->message(), c.message) << c.what;
    }
  }
  // A file too short for a footer has its own error kind, so a caller can tell it from a footer
  // with wrong contents.
  EXPECT_EQ(StoreReader::open(common::FileSlice::from_bytes(Bytes(27, 0)), 1).error()->kind(),
            common::IoErrorKind::UnexpectedEof);
}

TEST(StoreReader, RawIterationEndsAtTheFirstDamagedBlock) {
  // One block whose checkpoint claims 1,000,000 documents while the block holds two.
  auto file = write_store({Bytes{1}, Bytes{2}}, Compressor::None, 16384, false);
  Bytes bytes = file->bytes;
  // Skip index at offset 14: 81 85 | 81 80 80 82 8E; the document count 2 becomes 1,000,000.
  const size_t skip = 14;
  // Checks that the byte about to be replaced is the document count, so a change in the layout
  // fails here and not in some confusing way later.
  ASSERT_EQ(bytes[skip + 5], 0x82);
  bytes.erase(bytes.begin() + skip + 5);
  const Bytes big{0x40, 0x04, 0xBD};  // 1,000,000 as a vint (0x0F4240)
  bytes.insert(bytes.begin() + skip + 5, big.begin(), big.end());
  // The layer end must grow from 5 to 7 with the two added bytes, or the checkpoint would be cut
  // short and the test would hit another error. The footer needs no change: it is found from the
  // end of the file, and the skip index still starts at 14.
  bytes[skip + 1] = 0x87;  // the layer is 2 bytes longer
  auto r = StoreReader::open(common::FileSlice::from_bytes(bytes), 1);
  ASSERT_TRUE(r.ok());
  auto it = r->iter_raw(std::nullopt);
  int items = 0, errors = 0;
  while (auto item = it.next()) {
    ++items;
    errors += item->ok() ? 0 : 1;
    // Stops a walk that reports an error for each of the missing documents, which would go on for
    // almost a million items.
    ASSERT_LT(items, 10);
  }
  EXPECT_EQ(items, 3);  // two documents, then one error that ends the walk
  EXPECT_EQ(errors, 1);
}

TEST(StoreReader, UndecodableCheckpointBlockIsAnErrorNotAShortScan) {
  const auto docs = word_documents(300, 3);
  auto file = write_store(docs, Compressor::None, 2048, false);
  auto r = StoreReader::open(slice_of(*file), 1);
  ASSERT_TRUE(r.ok());
  const size_t skip_start = r->data_section_bytes();
  // Break the second checkpoint block of layer 0: the byte after the layer header.
  Bytes damaged = file->bytes;
  // Layer 0 is written last, so its final bytes stand directly before the footer. None of the
  // three new bytes has its high bit set, so the last vint runs out of the layer.
  const size_t footer = damaged.size() - 28;
  // Truncate layer 0 by making its last bytes a vint that never ends.
  for (size_t i = footer - 3; i < footer; ++i) damaged[i] = 0x01;
  // Opening reads only the header of the skip index, which is untouched, so the damage can't show
  // yet.
  auto bad = StoreReader::open(common::FileSlice::from_bytes(damaged), 1);
  ASSERT_TRUE(bad.ok());
  auto scan = bad->checkpoint_scan();
  bool failed = false;
  // There can't be more checkpoints than the 300 documents, so the bound is out of reach for a
  // scan that ends properly.
  for (int i = 0; i < 1000; ++i) {
    auto c = scan.next();
    if (!c.ok()) {
      failed = true;
      break;
    }
    ASSERT_TRUE(c.value().has_value()) << "scan ended silently";
  }
  EXPECT_TRUE(failed);
  auto it = bad->iter_raw(std::nullopt);
  // The first item is already the error, although earlier checkpoint blocks can be read: damage at
  // the end of the index must be known before any document is handed out. After it the iterator is
  // finished.
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->ok());
  EXPECT_FALSE(it.next().has_value());
  (void)skip_start;
}

TEST(StoreWriter, StackingShiftsCheckpointsAndKeepsCallOrder) {
  for (bool thread : {false, true}) {
    const auto first = word_documents(250, 1);
    const auto source_docs = word_documents(100, 2);
    const auto second = word_documents(40, 3);
    auto source_file = write_store(source_docs, Compressor::Lz4, 4096, false);
    auto empty_file = write_store({}, Compressor::Lz4, 4096, false);

    auto file = std::make_shared<MemFile>();
    auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 4096, thread);
    ASSERT_TRUE(w.ok());
    for (const auto& d : first) ASSERT_TRUE(w->store_bytes(d).ok());
    auto source = StoreReader::open(slice_of(*source_file), 1);
    ASSERT_TRUE(source.ok());
    const auto source_cps = checkpoints(*source);
    ASSERT_TRUE(w->stack(*source).ok());
    // The reader passed here dies with the statement, while in thread mode its blocks may still be
    // waiting to be written. The writer must therefore hold what it needs of the source without
    // relying on the reader object.
    ASSERT_TRUE(w->stack(*StoreReader::open(slice_of(*empty_file), 1)).ok());
    for (const auto& d : second) ASSERT_TRUE(w->store_bytes(d).ok());
    ASSERT_TRUE(w->stack(*StoreReader::open(slice_of(*source_file), 1)).ok());
    ASSERT_TRUE(std::move(*w).close().ok());

    auto r = StoreReader::open(slice_of(*file), 3);
    ASSERT_TRUE(r.ok());
    const auto cps = checkpoints(*r);
    // The source's checkpoints appear shifted by 250 documents and by the bytes before them.
    auto at = std::find_if(cps.begin(), cps.end(), [](const Checkpoint& c) { return c.doc_start == 250; });
    // A checkpoint starting exactly at document 250 exists only if the writer closes its partly
    // filled block before it appends the source's blocks. Without that, the source's ranges could
    // not be carried over by a plain shift.
    ASSERT_NE(at, cps.end());
    const uint64_t byte_shift = at->byte_start;
    for (size_t i = 0; i < source_cps.size(); ++i, ++at) {
      ASSERT_NE(at, cps.end());
      EXPECT_EQ(*at, (Checkpoint{source_cps[i].byte_start + byte_shift,
                                 source_cps[i].byte_end + byte_shift, source_cps[i].doc_start + 250,
                                 source_cps[i].doc_end + 250}));
    }
    // The expected order is that of the calls: 250 own documents, 100 from the source, none from
    // the empty store, 40 more of its own, then the same 100 again, 490 in all.
    std::vector<Bytes> all = first;
    all.insert(all.end(), source_docs.begin(), source_docs.end());
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), source_docs.begin(), source_docs.end());
    auto it = r->iter_raw(std::nullopt);
    for (size_t i = 0; i < all.size(); ++i) {
      auto item = it.next();
      ASSERT_TRUE(item && item->ok()) << i;
      ASSERT_EQ(Bytes((*item)->begin(), (*item)->end()), all[i]) << i;
    }
    EXPECT_FALSE(it.next().has_value());
  }
}

TEST(StoreWriter, StackingAnEmptySourceAddsNoBytesAndNoCheckpoint) {
  auto empty_file = write_store({}, Compressor::Lz4, 4096, false);
  auto plain = write_store({Bytes{1, 2, 3}}, Compressor::Lz4, 4096, false);
  auto file = std::make_shared<MemFile>();
  auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 4096, false);
  ASSERT_TRUE(w->store_bytes(Bytes{1, 2, 3}).ok());
  ASSERT_TRUE(w->stack(*StoreReader::open(slice_of(*empty_file), 1)).ok());
  ASSERT_TRUE(std::move(*w).close().ok());
  // Comparing the whole files covers the skip index and the footer too, so an extra empty
  // checkpoint would show as well as extra data.
  EXPECT_EQ(file->bytes, plain->bytes);
}

TEST(StoreWriter, StackingADamagedSourceIsRefusedAndTheWriterGoesOn) {
  // Source: one raw block of 11 bytes (document 1 2 3, offset 0, count 1); skip index at 11:
  // 81 85 | 81 80 80 81 8B (one checkpoint: documents 0..1, bytes 0..11).
  const auto source_file = write_store({Bytes{1, 2, 3}}, Compressor::None, 4096, false);
  const size_t skip = 11;
  ASSERT_EQ(Bytes(source_file->bytes.begin() + skip, source_file->bytes.begin() + skip + 7),
            (Bytes{0x81, 0x85, 0x81, 0x80, 0x80, 0x81, 0x8B}));
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Each change swaps one single-byte vint for another, so no length or offset has to be
  // corrected. They set the first document to 5, the first byte to 1, and the block length to 12
  // and to 10, where the data section has 11 bytes.
  for (const Case& c : {Case{"first document not 0", skip + 3, 0x85},
                        Case{"first byte not 0", skip + 4, 0x81},
                        Case{"block past the data", skip + 6, 0x8C},
                        Case{"data not covered", skip + 6, 0x8A}}) {
    Bytes damaged = source_file->bytes;
    damaged[c.at] = c.value;
    auto source = StoreReader::open(common::FileSlice::from_bytes(damaged), 1);
    // The damaged source opens without complaint, so the agreement between checkpoints and data
    // has to be tested by stack itself.
    ASSERT_TRUE(source.ok()) << c.what;
    for (bool thread : {false, true}) {
      auto file = std::make_shared<MemFile>();
      auto w = StoreWriter::create(mem_writer(file), Compressor::None, 4096, thread);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w->store_bytes(Bytes{7}).ok());
      auto st = w->stack(*source);
      if (thread) {
        // The thread reports on the next message or at close.
        if (st.ok()) st = std::move(*w).close();
        ASSERT_FALSE(st.ok()) << c.what;
        // In thread mode the test ends with the error; only the inline writer is expected to take
        // more documents after a refusal.
        continue;
      }
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_EQ(st.error()->kind(), common::IoErrorKind::InvalidData) << c.what;
      // Nothing of the source was written: the writer goes on and the store holds its own two.
      ASSERT_TRUE(w->store_bytes(Bytes{8}).ok()) << c.what;
      ASSERT_TRUE(std::move(*w).close().ok()) << c.what;
      auto r = StoreReader::open(slice_of(*file), 1);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(Bytes(r->get_document_bytes(0)->begin(), r->get_document_bytes(0)->end()), Bytes{7});
      EXPECT_EQ(Bytes(r->get_document_bytes(1)->begin(), r->get_document_bytes(1)->end()), Bytes{8});
      // Document numbers run on as if the source had never been offered: 7 is document 0, 8 is
      // document 1, and there is no third.
      EXPECT_FALSE(r->get_document_bytes(2).ok());
    }
  }
}

TEST(StoreWriter, StackingASourceOfAnotherCompressorIsRefused) {
  auto source_file = write_store({Bytes{1, 2}}, Compressor::None, 4096, false);
  auto file = std::make_shared<MemFile>();
  auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 4096, false);
  ASSERT_TRUE(w->store_bytes(Bytes{7}).ok());
  auto st = w->stack(*StoreReader::open(slice_of(*source_file), 1));
  ASSERT_FALSE(st.ok());
  // The blocks are copied in their stored form and the footer has a single compressor id for the
  // whole store, so a mixed store could not be read back. The message names the source's
  // compressor first, then the writer's.
  EXPECT_EQ(st.error()->message(),
            "cannot stack a store compressed with none into a store compressed with lz4");
  // The writer goes on as if nothing had been asked.
  ASSERT_TRUE(std::move(*w).close().ok());
  auto r = StoreReader::open(slice_of(*file), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->get_document_bytes(0)->begin(), r->get_document_bytes(0)->end()), Bytes{7});
  EXPECT_FALSE(r->get_document_bytes(1).ok());
}

TEST(StoreWriter, OutputFailuresAreReported) {
  const auto docs = word_documents(200, 9);
  for (bool thread : {false, true}) {
    auto file = std::make_shared<MemFile>();
    // The 200 documents of about 150 words each come to far more than this limit, so the inline
    // writer must run into it inside the loop, well before close.
    file->fail_after = 20000;
    auto w = StoreWriter::create(mem_writer(file), Compressor::None, 2048, thread);
    ASSERT_TRUE(w.ok());
    bool failed = false;
    for (const auto& d : docs) {
      auto st = w->store_bytes(d);
      if (!st.ok()) {
        failed = true;
        // Inline: the disk's own error; on the thread, the thread's error.
        EXPECT_EQ(st.error()->message(), "disk full");
        break;
      }
    }
    // Inline mode reports on the failing store; the thread reports on a later send or at close.
    EXPECT_TRUE(failed || thread);
    // Every later call reports the first error (never a text that hides it), and a retry after
    // a failed write must not produce a store with a hole in it.
    if (failed) {
      // A small document alone might fit in the open block without any output, so an error here
      // shows that the writer remembers the failure and does not merely meet it again.
      auto again = w->store_bytes(docs[0]);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error()->message(), "disk full");
    }
    // Close must fail even if every store call succeeded, which can happen in thread mode when the
    // failure comes after the last message was sent. It is the last chance to learn of it.
    auto closed = std::move(*w).close();
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error()->message(), "disk full");
    EXPECT_FALSE(file->terminated);
  }
}

TEST(StoreWriter, DroppingAnUnfinishedWriterNeverFinishesTheFile) {
  const auto docs = word_documents(60, 5);
  for (bool thread : {false, true}) {
    auto file = std::make_shared<MemFile>();
    {
      auto w = StoreWriter::create(mem_writer(file), Compressor::Lz4, 2048, thread);
      ASSERT_TRUE(w.ok());
      for (const auto& d : docs) ASSERT_TRUE(w->store_bytes(d).ok());
      // The writer holds a share of the file while it lives, so the count is above 1 here. That
      // makes a count of 1 after the scope a sign that the writer and its thread have let go.
      ASSERT_GT(file.use_count(), 1);
    }
    // Wait (boundedly) for anything still holding the file to let go of it: a thread left
    // running would end the file as if the writer had been closed.
    for (int i = 0; i < 400 && file.use_count() > 1; ++i) {
      // The thread may give up its share a moment after the writer is gone, so the count is
      // polled: up to 400 waits of 5 ms, about two seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(file.use_count(), 1) << "the writer's thread outlived it (thread " << thread << ")";
    EXPECT_FALSE(file->terminated) << "thread " << thread;
    // Blocks may already have been written, but there is no footer at the end, so the leftover
    // can't be mistaken for a complete store.
    EXPECT_FALSE(StoreReader::open(slice_of(*file), 1).ok()) << "thread " << thread;
  }
}

}  // namespace
}  // namespace morvane::store
