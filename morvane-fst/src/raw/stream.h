// Ordered enumeration of a transducer's keys between optional bounds, filtered by an automaton,
// and the union of several such streams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-fst/src/raw/error.h"
#include "morvane-fst/src/raw/fst.h"
#include "morvane-fst/src/raw/node.h"

namespace morvane::fst::raw {

// What a stream runs over the keys. The state is opaque to the stream.
class Automaton {
 public:
  using State = uint64_t;
  virtual ~Automaton() = default;
  virtual State start_state() const = 0;
  // The bytes read so far form a matching key.
  virtual bool is_accepting(State s) const = 0;
  // Some extension of the bytes read so far may still match.
  virtual bool is_alive(State s) const = 0;
  virtual State step(State s, uint8_t byte) const = 0;
};

// Accepts every key.
class MatchAll final : public Automaton {
 public:
  State start_state() const override { return 0; }
  bool is_accepting(State) const override { return true; }
  bool is_alive(State) const override { return true; }
  State step(State, uint8_t) const override { return 0; }
  static std::shared_ptr<const Automaton> shared();
};

struct KeyBound {
  enum class Kind { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<uint8_t> key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(std::span<const uint8_t> k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static KeyBound excluded(std::span<const uint8_t> k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
};

// A key with its value; the key bytes stay valid until the stream's next call.
struct StreamEntry {
  std::span<const uint8_t> key;
  uint64_t value;
};
using NextResult = common::Result<std::optional<StreamEntry>, FstError>;

// The one operation a union needs of its input streams.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  virtual NextResult next_entry() = 0;
};

class FstStream;

class FstStreamBuilder {
 public:
  explicit FstStreamBuilder(Fst fst, std::shared_ptr<const Automaton> automaton = nullptr);
  FstStreamBuilder& ge(std::span<const uint8_t> key);
  FstStreamBuilder& gt(std::span<const uint8_t> key);
  FstStreamBuilder& le(std::span<const uint8_t> key);
  FstStreamBuilder& lt(std::span<const uint8_t> key);
  FstStreamBuilder& lower(KeyBound b);
  FstStreamBuilder& upper(KeyBound b);
  // Positions the stream on the lower bound (one walk down the bound key).
  common::Result<FstStream, FstError> into_stream() &&;

 private:
  friend class FstStream;
  Fst fst_;
  std::shared_ptr<const Automaton> automaton_;
  KeyBound lower_;
  KeyBound upper_;
};

class FstStream final : public EntryStream {
 public:
  // The next key in increasing order with its value, none at the end (for good). A damaged node
  // ends the stream with NotATransducer.
  NextResult next();
  NextResult next_entry() override { return next(); }

 private:
  friend class FstStreamBuilder;
  struct Frame {
    Node node;
    uint32_t next_trans;
    uint64_t output;
    Automaton::State state;
    bool exhausted;
  };
  FstStream() = default;
  bool exceeds_upper() const;

  Fst fst_;
  std::shared_ptr<const Automaton> automaton_;
  std::optional<uint64_t> empty_output_;
  KeyBound upper_;
  std::vector<uint8_t> key_;
  std::vector<Frame> stack_;
};

struct IndexedOutput {
  size_t index;  // position of the input stream
  uint64_t value;
  bool operator==(const IndexedOutput&) const = default;
};

// Merges streams into one ordered stream; each key is met once with the value it has in every
// stream holding it, listed by ascending value.
class FstUnion {
 public:
  void push_stream(std::unique_ptr<EntryStream> stream) { streams_.push_back(std::move(stream)); }
  // Reads the first entry of every stream. Must be called once, after the last push_stream.
  common::Status<FstError> start();

  struct UnionEntry {
    std::span<const uint8_t> key;
    std::span<const IndexedOutput> outputs;
  };
  common::Result<std::optional<UnionEntry>, FstError> next();

 private:
  struct Slot {
    size_t index;
    std::vector<uint8_t> key;
    uint64_t value;
  };
  static bool less(const Slot& a, const Slot& b);
  common::Status<FstError> refill(Slot slot);
  void heap_push(Slot slot);
  Slot heap_pop();

  std::vector<std::unique_ptr<EntryStream>> streams_;
  std::vector<Slot> heap_;
  std::optional<Slot> current_;
  std::vector<IndexedOutput> outputs_;
};

}  // namespace morvane::fst::raw
