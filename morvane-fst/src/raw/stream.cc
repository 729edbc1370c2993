/*
 * Walks a transducer depth first with an explicit stack, and merges several ordered streams
 * through a heap. The builder places the stack and key_ on the lower bound; each next() then
 * advances the top frame, descends, and yields a final node the automaton accepts, until a key
 * passes the upper bound. The union holds at most one pending entry per input, takes the smallest
 * and gathers the entries with an equal key.
 */
#include "morvane-fst/src/raw/stream.h"

#include <algorithm>

namespace morvane::fst::raw {

std::shared_ptr<const Automaton> MatchAll::shared() {
  // Never destroyed: background merges can still stream terms while the process exits.
  static const auto* instance = new std::shared_ptr<const MatchAll>(std::make_shared<const MatchAll>());
  return *instance;
}

FstStreamBuilder::FstStreamBuilder(Fst fst, std::shared_ptr<const Automaton> automaton)
    : fst_(std::move(fst)), automaton_(automaton ? std::move(automaton) : MatchAll::shared()) {}

FstStreamBuilder& FstStreamBuilder::ge(std::span<const uint8_t> k) { return lower(KeyBound::included(k)); }
FstStreamBuilder& FstStreamBuilder::gt(std::span<const uint8_t> k) { return lower(KeyBound::excluded(k)); }
FstStreamBuilder& FstStreamBuilder::le(std::span<const uint8_t> k) { return upper(KeyBound::included(k)); }
FstStreamBuilder& FstStreamBuilder::lt(std::span<const uint8_t> k) { return upper(KeyBound::excluded(k)); }
FstStreamBuilder& FstStreamBuilder::lower(KeyBound b) {
  lower_ = std::move(b);
  return *this;
}
FstStreamBuilder& FstStreamBuilder::upper(KeyBound b) {
  upper_ = std::move(b);
  return *this;
}

common::Result<FstStream, FstError> FstStreamBuilder::into_stream() && {
  FstStream s;
  s.fst_ = std::move(fst_);
  s.automaton_ = std::move(automaton_);
  s.upper_ = std::move(upper_);
  s.key_.reserve(128);
  const Automaton& aut = *s.automaton_;
  const Node root = KEL_TRY(s.fst_.root());
  const Automaton::State start = aut.start_state();

  // The empty key is reached through no transition, so the loop in next() cannot yield it. It is
  // checked against both bounds here and handed out first through empty_output_.
  const bool lower_admits_empty =
      lower_.is_unbounded() || (lower_.kind == KeyBound::Kind::Included && lower_.key.empty());
  const bool upper_admits_empty =
      !(s.upper_.kind == KeyBound::Kind::Excluded && s.upper_.key.empty());
  if (lower_admits_empty && upper_admits_empty && aut.is_accepting(start) && root.is_final())
    s.empty_output_ = root.final_output();

  // An empty bound key excludes at most the empty key, which is settled above, so the walk starts
  // at the root's first transition.
  if (lower_.is_unbounded() || lower_.key.empty()) {
    s.stack_.push_back({root, 0, 0, start, root.is_empty()});
    return s;
  }
  Node node = root;
  uint64_t out = 0;
  Automaton::State state = start;
  uint32_t last_taken = 0;
  for (uint8_t b : lower_.key) {
    const std::optional<uint32_t> i = node.find_input(b);
    if (i) {
      const Transition t = node.transition(*i);
      const bool exhausted = *i + 1 >= node.len();
      // The frame keeps the output and state from before the transition on b, and points at the
      // transition after it, where the walk resumes once the subtree below b is done.
      s.stack_.push_back({node, exhausted ? 0 : *i + 1, out, state, exhausted});
      s.key_.push_back(b);
      out += t.output;
      state = aut.step(state, b);
      last_taken = *i;
      node = KEL_TRY(s.fst_.node(t.target));
      continue;
    }
    // No transition on b: continue from the first transition above it.
    uint32_t next = 0;
    while (next < node.len() && node.input(next) < b) ++next;
    s.stack_.push_back({node, next, out, state, next >= node.len()});
    return s;
  }
  if (lower_.kind == KeyBound::Kind::Included) {
    // Re-arm the transition taken last so that the first next() yields the bound key itself.
    auto& top = s.stack_.back();
    // For ge("ab") the stack holds the root and the node after "a", and key_ goes back to "a". The
    // first next() takes b again and adds its output to the frame's, which does not include it
    // yet.
    top.next_trans = last_taken;
    top.exhausted = false;
    s.key_.pop_back();
  } else {
    // For gt("ab") the walk starts below the bound's node, so longer keys such as "aba" are met
    // but "ab" itself is not. As after the other exits, the stack has one frame more than key_ has
    // bytes.
    s.stack_.push_back({node, 0, out, state, node.is_empty()});
  }
  return s;
}

// A prefix sorts before its extensions, so an included bound "ab" lets "ab" through and stops at
// "aba", while an excluded one stops at "ab" itself.
bool FstStream::exceeds_upper() const {
  if (upper_.is_unbounded()) return false;
  const auto& k = upper_.key;
  if (upper_.kind == KeyBound::Kind::Included)
    return std::lexicographical_compare(k.begin(), k.end(), key_.begin(), key_.end());
  return !std::lexicographical_compare(key_.begin(), key_.end(), k.begin(), k.end());
}

NextResult FstStream::next() {
  if (empty_output_) {
    const uint64_t v = *empty_output_;
    empty_output_.reset();
    return std::optional<StreamEntry>{StreamEntry{std::span<const uint8_t>(), v}};
  }
  const Automaton& aut = *automaton_;
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.exhausted || !aut.is_alive(frame.state)) {
      stack_.pop_back();
      // Every frame but the root's was entered through one key byte.
      if (!stack_.empty() && !key_.empty()) key_.pop_back();
      continue;
    }
    const Transition t = frame.node.transition(frame.next_trans);
    // This sum leaves out the target's final output, which belongs only to the key ending there
    // and must not reach longer keys.
    const uint64_t out = frame.output + t.output;
    const Automaton::State next_state = aut.step(frame.state, t.input);
    auto target = fst_.node(t.target);
    if (!target.ok()) {
      // An empty stack makes later calls return none instead of meeting the same node again.
      stack_.clear();
      return common::err(std::move(target).error());
    }
    key_.push_back(t.input);
    // Advance this frame in place, then descend.
    frame.next_trans += 1;
    frame.exhausted = frame.next_trans >= frame.node.len();
    if (frame.exhausted) frame.next_trans = 0;
    const bool target_final = target->is_final();
    const uint64_t target_final_output = target->final_output();
    stack_.push_back({*target, 0, out, next_state, target->is_empty()});  // may invalidate `frame`
    // Keys are visited in increasing order, so once one passes the bound, its extensions and all
    // later keys do too. The test therefore also covers prefixes that are not keys themselves.
    if (exceeds_upper()) {
      stack_.clear();
      return std::optional<StreamEntry>{};
    }
    if (target_final && aut.is_accepting(next_state))
      return std::optional<StreamEntry>{StreamEntry{key_, out + target_final_output}};
  }
  return std::optional<StreamEntry>{};
}

// Ordering equal keys by value is what lists a key's outputs by ascending value; the index makes
// ties between streams predictable.
bool FstUnion::less(const Slot& a, const Slot& b) {
  if (a.key != b.key)
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
  if (a.value != b.value) return a.value < b.value;
  return a.index < b.index;
}

void FstUnion::heap_push(Slot slot) {
  heap_.push_back(std::move(slot));
  // The standard heap functions keep the largest element in front, so the arguments are swapped to
  // bring the smallest there.
  std::push_heap(heap_.begin(), heap_.end(), [](const Slot& a, const Slot& b) { return less(b, a); });
}

FstUnion::Slot FstUnion::heap_pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [](const Slot& a, const Slot& b) { return less(b, a); });
  Slot s = std::move(heap_.back());
  heap_.pop_back();
  return s;
}

common::Status<FstError> FstUnion::refill(Slot slot) {
  const auto entry = KEL_TRY(streams_[slot.index]->next_entry());
  if (!entry) return common::Unit{};
  // The entry's key bytes last only until that stream's next call, so they are copied into the
  // slot, whose buffer is reused. A stream that has ended gets no slot back in the heap.
  slot.key.assign(entry->key.begin(), entry->key.end());
  slot.value = entry->value;
  heap_push(std::move(slot));
  return common::Unit{};
}

common::Status<FstError> FstUnion::start() {
  for (size_t i = 0; i < streams_.size(); ++i) {
    Slot slot{i, {}, 0};
    slot.key.reserve(64);
    KEL_TRY_STATUS(refill(std::move(slot)));
  }
  return common::Unit{};
}

common::Result<std::optional<FstUnion::UnionEntry>, FstError> FstUnion::next() {
  // The stream behind the previous entry is advanced only now, because that entry's key points
  // into current_.
  if (current_) {
    Slot last = std::move(*current_);
    current_.reset();
    KEL_TRY_STATUS(refill(std::move(last)));
  }
  if (heap_.empty()) return std::optional<UnionEntry>{};
  current_ = heap_pop();
  outputs_.clear();
  outputs_.push_back({current_->index, current_->value});
  // If stream 0 has "a" with 5 and stream 1 has "a" with 3, the outputs are {1, 3} and then {0,
  // 5}. These further streams can be refilled at once, since the returned key does not use their
  // slots.
  while (!heap_.empty() && heap_.front().key == current_->key) {
    Slot same = heap_pop();
    outputs_.push_back({same.index, same.value});
    KEL_TRY_STATUS(refill(std::move(same)));
  }
  return std::optional<UnionEntry>{UnionEntry{current_->key, outputs_}};
}

}  // namespace morvane::fst::raw
