/*
 * Pins down how a set of alive documents is stored and what happens when storing it fails. A
 * BitSet goes through write_alive_bitset into a writer of a managed directory laid over a RAM
 * directory. Reading through the RAM directory shows the raw bytes with their footer, while
 * reading through a second managed directory must give back an equal set. The error test puts a
 * sink that fails at a chosen step in place of the directory and compares the log of calls that
 * reached it.
 */
#include "morvane/src/index/alive_bitset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane/src/directory/crc32.h"
#include "morvane/src/directory/footer.h"
#include "morvane/src/directory/managed_directory.h"
#include "morvane/src/directory/ram_directory.h"

namespace morvane::index {
namespace {

using common::BitSet;
using common::ReadOnlyBitSet;
using directory::BufferedWriter;
using directory::Footer;
using directory::IoStatus;
using directory::ManagedDirectory;
using directory::RamDirectory;

std::vector<std::uint8_t> to_vec(const common::OwnedBytes& b) { return {b.begin(), b.end()}; }

// Writes `set` under `path` through a managed directory over `ram`.
void write_managed(const RamDirectory& ram, const std::string& path, const BitSet& set) {
  // The clone has to share its storage with ram, because callers read the file back through ram
  // after this managed directory is gone.
  auto managed = ManagedDirectory::open(ram.box_clone());
  ASSERT_TRUE(managed.ok());
  auto writer = managed->open_write(path);
  ASSERT_TRUE(writer.ok());
  auto r = write_alive_bitset(set, *writer);
  ASSERT_TRUE(r.ok()) << r.error()->display();
}

// The whole file as stored by the underlying directory, footer included.
std::vector<std::uint8_t> raw_file(const RamDirectory& ram, const std::string& path) {
  auto slice = ram.open_read(path);
  EXPECT_TRUE(slice.ok());
  // ASSERT macros need a void function, so a failed open is recorded with EXPECT and gives an
  // empty vector, which then fails the caller's size check.
  if (!slice.ok()) return {};
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? to_vec(*bytes) : std::vector<std::uint8_t>{};
}

TEST(AliveBitset, PayloadIsMaxValueThenWordsThenFooter) {
  BitSet over65 = BitSet::new_empty(65);
  over65.insert(0);
  over65.insert(63);
  over65.insert(64);
  struct Case {
    const char* name;
    BitSet set;
    std::vector<std::uint8_t> payload;
  };
  // Document d is bit d % 64 of word d / 64, low byte first: 63 is the top bit of byte 7 in word 0
  // (0x80), and 64 is bit 0 of word 1. 65 documents take 4 + 2 * 8 = 20 bytes; zero documents take
  // the 4 bytes of the max value alone.
  const std::vector<Case> cases = {
      {"zero documents", BitSet::new_empty(0), {0, 0, 0, 0}},
      {"65 documents, two words",
       over65,
       {65, 0, 0, 0,                                      // max value
        0x01, 0, 0, 0, 0, 0, 0, 0x80,                     // word 0: documents 0 and 63
        0x01, 0, 0, 0, 0, 0, 0, 0}},                      // word 1: document 64
      {"full set of 3 documents", BitSet::new_full(3), {3, 0, 0, 0, 0x07, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RamDirectory ram;
    const std::string path = "0123456789abcdef0123456789abcdef.7.del";
    write_managed(ram, path, c.set);
    const std::vector<std::uint8_t> file = raw_file(ram, path);
    ASSERT_GT(file.size(), c.payload.size());
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + c.payload.size()), c.payload);

    // What follows the payload is exactly a footer whose checksum covers the payload.
    auto split = Footer::extract(common::FileSlice::from_bytes(file));
    ASSERT_TRUE(split.ok()) << split.error()->display();
    auto payload = split->second.read_bytes();
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(to_vec(*payload), c.payload);
    directory::Crc32 crc;
    crc.update(std::span<const std::uint8_t>(c.payload));
    EXPECT_EQ(split->first.crc, crc.finalize());
  }
}

TEST(AliveBitset, ReadsBackThroughTheManagedDirectory) {
  // 100000 documents make a payload larger than the writer's buffer.
  for (std::uint32_t max_doc : {0u, 1u, 64u, 65u, 100000u}) {
    SCOPED_TRACE(max_doc);
    BitSet alive = BitSet::new_full(max_doc);
    for (std::uint32_t d = 0; d < max_doc; d += 3) alive.remove(d);
    // With max_doc 64 the last document, 63, is also a multiple of 3 and is removed twice, which
    // must not lower the count twice: 22 documents go and 42 stay.
    if (max_doc > 0) alive.remove(max_doc - 1);

    RamDirectory ram;
    write_managed(ram, "seg.1.del", alive);
    auto managed = ManagedDirectory::open(ram.box_clone());
    ASSERT_TRUE(managed.ok());
    auto slice = managed->open_read("seg.1.del");
    ASSERT_TRUE(slice.ok());
    auto bytes = slice->read_bytes();
    ASSERT_TRUE(bytes.ok());
    auto read = ReadOnlyBitSet::open(*bytes);
    ASSERT_TRUE(read.ok()) << read.error()->display();
    EXPECT_EQ(read->max_value(), max_doc);
    EXPECT_EQ(read->count(), alive.len());
    // The bound takes in d == max_doc, one past the last document, where both sets must still
    // agree.
    for (std::uint32_t d = 0; d <= max_doc; ++d) {
      ASSERT_EQ(read->contains(d), alive.contains(d)) << "document " << d;
    }
  }
}

// A sink that fails at one chosen step and records what reached it.
class FailingWrite final : public directory::TerminatingWrite {
 public:
  enum class FailAt { Write, Flush, Terminate };
  // The log is held by reference and filled in call order, so it must outlive the writer that owns
  // this sink.
  FailingWrite(FailAt at, std::vector<std::string>& log) : at_(at), log_(log) {}

  common::Result<std::size_t, common::IoErrorPtr> write(std::span<const std::uint8_t> bytes) override {
    log_.push_back("write");
    if (at_ == FailAt::Write) return common::err(fail("disk full"));
    return bytes.size();
  }
  IoStatus flush() override {
    log_.push_back("flush");
    if (at_ == FailAt::Flush) return common::err(fail("flush refused"));
    return common::Unit{};
  }
  IoStatus terminate_ref() override {
    log_.push_back("terminate");
    if (at_ == FailAt::Terminate) return common::err(fail("sync refused"));
    return common::Unit{};
  }

 private:
  static common::IoErrorPtr fail(const char* what) {
    return common::make_io_error(common::IoErrorKind::Other, what);
  }
  FailAt at_;
  std::vector<std::string>& log_;
};

TEST(AliveBitset, WriteErrorsAreReturnedAndStopTheFile) {
  struct Case {
    FailingWrite::FailAt at;
    const char* message;
    std::vector<std::string> log;
  };
  // The last case shows the full order of calls. 130 documents make only 4 + 3 * 8 = 28 bytes,
  // which reach the sink in a single write.
  const Case cases[] = {
      {FailingWrite::FailAt::Write, "disk full", {"write"}},
      {FailingWrite::FailAt::Flush, "flush refused", {"write", "flush"}},
      {FailingWrite::FailAt::Terminate, "sync refused", {"write", "flush", "flush", "terminate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> log;
    {
      // The writer lives in an inner block so that the log is compared after its destruction: a
      // retry or flush made by the destructor would show up as an extra entry.
      BufferedWriter writer(std::make_unique<FailingWrite>(c.at, log));
      auto r = write_alive_bitset(BitSet::new_full(130), writer);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error()->message(), c.message);
    }
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace morvane::index
