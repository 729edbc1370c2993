/*
 * Turns a sorted run of keys and values into transducer nodes while holding only the path of the
 * previous key in memory. Each insert walks the part shared with that path, shifts outputs along
 * it, then freezes the nodes below the split, because later keys in sorted order can no longer
 * reach them. Freezing goes through the registry, so a node it already knows is reused by address
 * instead of written again. A header comes first, and finish() must come last to write the root
 * and footer.
 */
#include "morvane-fst/src/raw/builder.h"

#include <algorithm>

#include "morvane-common/byte_order.h"
#include "morvane-common/fatal.h"

namespace morvane::fst::raw {
namespace {

// Transitions already frozen and the final output both take the addition; the caller adjusts the
// pending transition itself, since it is not in the draft yet.
void add_output_prefix(NodeDraft& node, uint64_t add) {
  if (node.is_final) node.final_output += add;
  for (Transition& t : node.transitions) t.output += add;
}

}  // namespace

FstBuilder::FstBuilder(std::unique_ptr<VecSink> owned, ByteSink& sink)
    : owned_(std::move(owned)), sink_(sink), registry_(std::make_unique<NodeRegistry>()) {
  stack_.resize(64);
  // The root entry is live from the start, so stack_[0] is valid before any key arrives.
  live_ = 1;
}

FstBuilder::FstBuilder(FstBuilder&&) noexcept = default;
FstBuilder& FstBuilder::operator=(FstBuilder&&) noexcept = default;
FstBuilder::~FstBuilder() = default;

common::Status<FstError> FstBuilder::write(std::span<const uint8_t> bytes) {
  auto r = sink_.write(bytes);
  if (!r.ok()) return common::err(FstError::io(r.error()));
  return common::Unit{};
}

common::Result<FstBuilder, FstError> FstBuilder::create(ByteSink& sink, uint64_t type) {
  FstBuilder b(nullptr, sink);
  std::vector<uint8_t> header;
  common::append_le<uint64_t>(header, kFstVersion);
  common::append_le<uint64_t>(header, type);
  KEL_TRY_STATUS(b.write(header));
  return b;
}

FstBuilder FstBuilder::memory() {
  // The sink lives on the heap, so the reference to it stays good when the builder is moved.
  auto owned = std::make_unique<VecSink>();
  VecSink& ref = *owned;
  FstBuilder b(std::move(owned), ref);
  std::vector<uint8_t> header;
  common::append_le<uint64_t>(header, kFstVersion);
  common::append_le<uint64_t>(header, 0);
  (void)b.write(header);  // a vector sink cannot fail
  return b;
}

std::vector<uint8_t> FstBuilder::into_bytes() {
  KEL_ASSERT(owned_ != nullptr);
  return owned_->take();
}

common::Status<FstError> FstBuilder::insert(std::span<const uint8_t> key, uint64_t value) {
  if (previous_key_) {
    const auto& prev = *previous_key_;
    const bool equal = std::equal(prev.begin(), prev.end(), key.begin(), key.end());
    if (equal) {
      return common::err(FstError::duplicate_key(key));
    }
    // Both order checks run before any state changes, so a refused key leaves the builder as it
    // was.
    if (std::lexicographical_compare(key.begin(), key.end(), prev.begin(), prev.end())) {
      return common::err(FstError::key_out_of_order(prev, key));
    }
  }
  previous_key_ = std::vector<uint8_t>(key.begin(), key.end());
  // The empty key sorts before all others, so it can only be the first one: the count is set to 1
  // and the value sits on the root.
  if (key.empty()) {
    num_keys_ = 1;
    stack_[0].node.is_final = true;
    stack_[0].node.final_output = value;
    return common::Unit{};
  }
  // Walk the prefix shared with the previous key, moving outputs as close to the root as the
  // new value allows.
  size_t i = 0;
  uint64_t remaining = value;
  while (i < key.size() && stack_[i].last && stack_[i].last->input == key[i]) {
    Pending& t = *stack_[i].last;
    const uint64_t common_out = std::min(t.output, remaining);
    const uint64_t add = t.output - common_out;
    t.output = common_out;
    remaining -= common_out;
    // What the shared transition gives up moves to everything below it, so older keys keep their
    // sums. With "ab"=5 stored and "ac"=3 arriving, 'a' drops from 5 to 3, pending 'b' rises from
    // 0 to 2, and "ac" has 0 left to place.
    if (add > 0) {
      Unfinished& next = stack_[i + 1];
      add_output_prefix(next.node, add);
      if (next.last) next.last->output += add;
    }
    ++i;
  }
  const size_t prefix = i;
  // Holds because a key greater than the previous one cannot be equal to it or a prefix of it.
  KEL_ASSERT(prefix < key.size());
  ++num_keys_;
  KEL_TRY_STATUS(compile_from(prefix));
  stack_[prefix].last = Pending{key[prefix], remaining};
  for (size_t k = prefix + 1; k < key.size(); ++k) push_entry(false).last = Pending{key[k], 0};
  push_entry(true);
  return common::Unit{};
}

// Entries past live_ are kept with their transition vectors so that their memory is reused.
FstBuilder::Unfinished& FstBuilder::push_entry(bool is_final) {
  // Growing may move the entries, so references into stack_ must not be kept across this call.
  if (live_ == stack_.size()) stack_.emplace_back();
  Unfinished& e = stack_[live_++];
  e.node.is_final = is_final;
  e.node.final_output = 0;
  e.node.transitions.clear();
  e.last.reset();
  return e;
}

// Freezes entries deepest first, since a transition can be recorded only once its target has an
// address.
common::Status<FstError> FstBuilder::compile_from(size_t depth) {
  uint64_t addr = NONE_ADDRESS;
  while (live_ > depth + 1) {
    Unfinished& entry = stack_[--live_];
    if (addr != NONE_ADDRESS) {
      KEL_ASSERT(entry.last.has_value());
      entry.node.transitions.push_back(Transition{entry.last->input, entry.last->output, addr});
    }
    addr = KEL_TRY(compile_node(entry.node));
  }
  Unfinished& top = stack_[live_ - 1];
  // Nothing is popped when the new key extends the previous one, as "ab" after "a"; addr then
  // stays NONE_ADDRESS and no transition is closed.
  if (addr != NONE_ADDRESS && top.last) {
    top.node.transitions.push_back(Transition{top.last->input, top.last->output, addr});
    top.last.reset();
  }
  return common::Unit{};
}

common::Result<uint64_t, FstError> FstBuilder::compile_node(const NodeDraft& node) {
  // A final node with no transitions and no output takes no bytes; its fixed address stands for
  // it.
  if (node.is_final && node.transitions.empty() && node.final_output == 0) return EMPTY_ADDRESS;
  const NodeRegistry::Lookup found = registry_->entry(node);
  if (found.found) return found.address;
  scratch_.clear();
  encode_node(node, sink_.count(), last_address_, scratch_);
  KEL_TRY_STATUS(write(scratch_));
  // A node's address is that of its last byte: 3 bytes written after the 16-byte header give
  // address 18.
  last_address_ = sink_.count() - 1;
  registry_->set_address(found.slot, last_address_);
  return last_address_;
}

common::Status<FstError> FstBuilder::finish() {
  // Leaves just the root, with its last transition closed, ready to be compiled.
  KEL_TRY_STATUS(compile_from(0));
  KEL_ASSERT(live_ == 1 && !stack_[0].last.has_value());
  const uint64_t root = KEL_TRY(compile_node(stack_[0].node));
  std::vector<uint8_t> footer;
  common::append_le<uint64_t>(footer, num_keys_);
  common::append_le<uint64_t>(footer, root);
  KEL_TRY_STATUS(write(footer));
  auto r = sink_.flush();
  if (!r.ok()) return common::err(FstError::io(r.error()));
  return common::Unit{};
}

}  // namespace morvane::fst::raw
