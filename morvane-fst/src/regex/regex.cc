/*
 * Turns a pattern into a deterministic automaton over bytes. FstRegex::create parses the pattern,
 * RegexCompiler flattens the tree into a program of Range, Split, Jump and Match instructions, and
 * DfaBuilder turns sets of instruction positions into numbered states with 256 transitions each.
 * Constructs the automaton does not support, such as lazy repetition, assertions and byte classes,
 * come back as a RegexError from the compile step. Limits on program size and on state count stop
 * patterns that grow too large. The finished object keeps the pattern, program and states, which
 * debug() prints.
 */
#include "morvane-fst/src/regex/regex.h"

#include <map>
#include <unordered_map>

#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-fst/src/regex/syntax.h"

namespace morvane::fst::regex {
namespace {

// Depends on the final greediness, not on the spelling: "(?U)a*" is refused and "(?U)a*?" is
// accepted.
RegexError lazy_error() {
  return {RegexError::Kind::NoLazy, "Lazy reptition operators such as '+?' are not allowed."};
}
// Raised for Assertion nodes such as '^' or "\b". An Empty node is not refused; it compiles to
// nothing.
RegexError empty_error() {
  return {RegexError::Kind::NoEmpty, "Empty match operators are not allowed (hopefully temporary)."};
}
RegexError bytes_error() { return {RegexError::Kind::NoBytes, "Byte literals are not allowed."}; }

char hex_upper(uint32_t v) { return "0123456789ABCDEF"[v & 15]; }

// For a value up to 0xFF the shift picks the high digit and the mask in hex_upper the low one:
// 0x7A gives "7A".
std::string hex_byte(uint32_t b) { return std::string{hex_upper(b >> 4), hex_upper(b)}; }

// 7 becomes "007"; numbers of three or more digits are left as they are.
std::string pad3(size_t n) {
  std::string s = common::format("{}", n);
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  return s;
}

// True when `h` compiles to no instruction at all (it matches only the empty string without
// consuming a byte). Any repetition of such a node compiles to nothing as well, so its count need
// not be walked: "(?:){4294967295}" would otherwise loop four billion times emitting nothing.
bool emits_nothing(const Hir& h) {
  switch (h.kind) {
    case Hir::Kind::Empty:
      return true;
    case Hir::Kind::Literal:
      return h.literal.empty();
    case Hir::Kind::Group:
      return emits_nothing(h.children[0]);
    case Hir::Kind::Concat:
      for (const Hir& c : h.children)
        if (!emits_nothing(c)) return false;
      return true;
    case Hir::Kind::Repetition:
      return (h.min == 0 && h.max == 0u) || emits_nothing(h.children[0]);
    // An Alternation emits splits and jumps even when its branches are empty. ByteClass and
    // Assertion must also answer false, so that compile_node visits them and returns their error.
    default:
      return false;
  }
}

class RegexCompiler {
 public:
  explicit RegexCompiler(size_t size_limit) : size_limit_(size_limit) {}

  // Match goes last, so each Range has an instruction after it and DfaBuilder can step to the next
  // position without a bounds test.
  common::Status<RegexError> compile(const Hir& tree) {
    KEL_TRY_STATUS(compile_node(tree));
    insts_.push_back(RegexInst::match());
    return common::Unit{};
  }
  // Moves the program out, so it is called once, after compile has succeeded.
  std::vector<RegexInst> take() { return std::move(insts_); }

 private:
  // Position the next pushed instruction will get, which is how forward targets are found.
  uint32_t end() const { return static_cast<uint32_t>(insts_.size()); }

  // Targets are unknown until the body has been emitted, so a placeholder is pushed and its
  // position kept for fill_split.
  uint32_t push_split_hole() {
    insts_.push_back(RegexInst::split(0, 0));
    return end() - 1;
  }
  uint32_t push_jump_hole() {
    insts_.push_back(RegexInst::jump(0));
    return end() - 1;
  }
  void fill_split(uint32_t at, uint32_t x, uint32_t y) {
    // Overwriting another kind of instruction would corrupt the program without a sign, so a wrong
    // position is fatal.
    if (insts_[at].kind != RegexInst::Kind::Split) common::fatal("BUG: Invalid split index.");
    insts_[at] = RegexInst::split(x, y);
  }
  void fill_jump(uint32_t at, uint32_t t) {
    if (insts_[at].kind != RegexInst::Kind::Jump) common::fatal("BUG: Invalid jump index.");
    insts_[at] = RegexInst::jump(t);
  }

  // Runs after each node that compiles, copies made by a repetition included. Nested counts such
  // as "(?:a{1000}){1000}" can thus stop at the limit before the whole product is emitted.
  common::Status<RegexError> check_size() const {
    if (insts_.size() * kInstBytes > size_limit_) {
      return common::err(RegexError(RegexError::Kind::CompiledTooBig,
                                    common::format("Compiled regex exceeds size limit of {} bytes", size_limit_)));
    }
    return common::Unit{};
  }

  common::Status<RegexError> compile_node(const Hir& node) {
    switch (node.kind) {
      case Hir::Kind::Empty:
        break;
      case Hir::Kind::Literal:
        for (uint8_t b : node.literal) insts_.push_back(RegexInst::range(b, b));
        break;
      case Hir::Kind::Class:
        if (node.ranges.empty()) {
          // A class of no character matches nothing: a range no byte falls in, so the branch
          // can never be crossed (emitting nothing would match as if the class were absent).
          insts_.push_back(RegexInst::range(1, 0));
          break;
        }
        {
          std::vector<uint32_t> jumps;
          for (size_t i = 0; i + 1 < node.ranges.size(); ++i) {
            const uint32_t split = push_split_hole();
            KEL_TRY_STATUS(compile_range(node.ranges[i].first, node.ranges[i].second));
            jumps.push_back(push_jump_hole());
            // Filled after the jump is pushed, so that end() is the start of the next range and
            // not the jump itself. The last range needs neither, as it runs straight on.
            fill_split(split, split + 1, end());
          }
          KEL_TRY_STATUS(compile_range(node.ranges.back().first, node.ranges.back().second));
          for (uint32_t j : jumps) fill_jump(j, end());
        }
        break;
      case Hir::Kind::ByteClass:
        return common::err(bytes_error());
      case Hir::Kind::Assertion:
        return common::err(empty_error());
      case Hir::Kind::Repetition: {
        // Tested before the shortcut below, so a lazy repetition of an empty group is refused too.
        if (!node.greedy) return common::err(lazy_error());
        const Hir& child = node.children[0];
        if (emits_nothing(child)) break;
        for (uint32_t i = 0; i < node.min; ++i) KEL_TRY_STATUS(compile_node(child));
        if (node.max) {
          std::vector<uint32_t> splits;
          // Each optional copy can leave for the end. "a{1,3}" gives 0: RANGE, 1: SPLIT 2, 5, 2:
          // RANGE, 3: SPLIT 4, 5, 4: RANGE, with position 5 following.
          for (uint32_t i = node.min; i < *node.max; ++i) {
            splits.push_back(push_split_hole());
            KEL_TRY_STATUS(compile_node(child));
          }
          for (uint32_t s : splits) fill_split(s, s + 1, end());
        } else {
          // "a*" gives 0: SPLIT 1, 3, 1: RANGE, 2: JUMP 0, with position 3 following.
          const uint32_t loop = push_split_hole();
          KEL_TRY_STATUS(compile_node(child));
          insts_.push_back(RegexInst::jump(loop));
          fill_split(loop, loop + 1, end());
        }
        break;
      }
      case Hir::Kind::Group:
        KEL_TRY_STATUS(compile_node(node.children[0]));
        break;
      case Hir::Kind::Concat:
        for (const Hir& c : node.children) KEL_TRY_STATUS(compile_node(c));
        break;
      case Hir::Kind::Alternation: {
        // "a|b" gives 0: SPLIT 1, 3, 1: RANGE, 2: JUMP 4, 3: RANGE, with both branches meeting at
        // position 4.
        std::vector<uint32_t> jumps;
        for (size_t i = 0; i + 1 < node.children.size(); ++i) {
          const uint32_t split = push_split_hole();
          KEL_TRY_STATUS(compile_node(node.children[i]));
          jumps.push_back(push_jump_hole());
          fill_split(split, split + 1, end());
        }
        KEL_TRY_STATUS(compile_node(node.children.back()));
        for (uint32_t j : jumps) fill_jump(j, end());
        break;
      }
    }
    return check_size();
  }

  // Each sequence is a run of byte ranges that must match one after another. The sequences are
  // joined as alternatives with the same split and jump scheme as class ranges.
  common::Status<RegexError> compile_range(uint32_t lo, uint32_t hi) {
    const std::vector<Utf8Sequence> seqs = utf8_sequences(lo, hi);
    if (seqs.empty()) {
      // Only surrogates: no scalar value, nothing can match.
      insts_.push_back(RegexInst::range(1, 0));
      return common::Unit{};
    }
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < seqs.size(); ++i) {
      const uint32_t split = push_split_hole();
      for (const auto& [l, h] : seqs[i]) insts_.push_back(RegexInst::range(l, h));
      jumps.push_back(push_jump_hole());
      fill_split(split, split + 1, end());
    }
    for (const auto& [l, h] : seqs.back()) insts_.push_back(RegexInst::range(l, h));
    for (uint32_t j : jumps) fill_jump(j, end());
    return common::Unit{};
  }

  size_t size_limit_;
  // Split and Jump targets are indexes into this vector, so instructions are appended or
  // overwritten but not moved.
  std::vector<RegexInst> insts_;
};

// A set of instruction positions remembering insertion order, with constant-time clear.
class SparseSet {
 public:
  explicit SparseSet(size_t capacity) : dense_(capacity), sparse_(capacity) {}
  // Old entries in sparse_ do no harm because dense_ must agree. Insert 5, clear, insert 7:
  // sparse_[5] is still 0, but dense_[0] is 7, so 5 is absent.
  bool contains(uint32_t p) const { return sparse_[p] < size_ && dense_[sparse_[p]] == p; }
  // Does not look for duplicates; callers pass positions that are not in the set yet, which also
  // keeps size_ within the capacity.
  void insert(uint32_t p) {
    dense_[size_] = p;
    sparse_[p] = static_cast<uint32_t>(size_);
    ++size_;
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  uint32_t operator[](size_t i) const { return dense_[i]; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  size_t size_ = 0;
};

// The order of the positions affects the hash, just as it affects vector equality in the map.
struct VecHash {
  size_t operator()(const std::vector<uint32_t>& v) const {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t x : v) h = (h ^ x) * 0x100000001b3ull;
    return static_cast<size_t>(h);
  }
};

class DfaBuilder {
 public:
  // Keeps a reference, so the program must stay alive and unchanged until build() returns.
  explicit DfaBuilder(const std::vector<RegexInst>& program) : prog_(program) {
    states_.reserve(16);
    map_.reserve(1024);
  }

  // Works through a stack of states whose transitions are still to be computed. It moves states_
  // out at the end, so it runs once per builder.
  common::Result<std::vector<DfaState>, RegexError> build() {
    SparseSet cur(prog_.size()), next(prog_.size());
    add_closure(cur, 0);
    const std::optional<uint32_t> start = cached_state(cur);
    // Holds because the closure of position 0 reaches at least a Range or the final Match.
    KEL_ASSERT(start.has_value() && *start == 0);
    std::vector<uint32_t> stack = {0};
    std::vector<bool> queued;
    while (!stack.empty()) {
      const uint32_t s = stack.back();
      stack.pop_back();
      // Bytes that fall in exactly the same ranges of this state lead to the same next state;
      // each run of such bytes is computed once, at its lowest byte (same states, same order).
      bool class_start[257] = {};
      for (uint32_t p : states_[s].insts) {
        const RegexInst& inst = prog_[p];
        // An inverted range such as (1, 0) matches no byte and so starts no run.
        if (inst.kind != RegexInst::Kind::Range || inst.a > inst.b) continue;
        class_start[inst.a] = true;
        // Can reach 256 when a range ends at 0xFF, hence the 257 entries. Ranges 61-7A and 64-64
        // mark 61, 64, 65 and 7B, which with byte 0 makes five runs.
        class_start[inst.b + 1] = true;
      }
      std::optional<uint32_t> t;
      for (uint32_t b = 0; b < 256; ++b) {
        if (b == 0 || class_start[b]) {
          cur.clear();
          for (uint32_t p : states_[s].insts) cur.insert(p);
          next.clear();
          for (size_t i = 0; i < cur.size(); ++i) {
            const RegexInst& inst = prog_[cur[i]];
            // A Range consumes this byte, so the threads that match move on to the instruction
            // after it.
            if (inst.kind == RegexInst::Kind::Range && inst.a <= b && b <= inst.b)
              add_closure(next, cur[i] + 1);
          }
          t = cached_state(next);
        }
        // states_[s] is looked up anew and not held by reference, since cached_state can grow the
        // vector and move its elements. Bytes inside a run reuse t; -1 means no transition.
        states_[s].next[b] = t ? static_cast<int32_t>(*t) : -1;
        if (t) {
          if (queued.size() <= *t) queued.resize(*t + 1, false);
          if (!queued[*t]) {
            queued[*t] = true;
            stack.push_back(*t);
          }
        }
        if (states_.size() > kStateLimit) {
          return common::err(RegexError(RegexError::Kind::TooManyStates,
                                        common::format("Compiled regex exceeds size limit of {} states", kStateLimit)));
        }
      }
    }
    return std::move(states_);
  }

 private:
  void add_closure(SparseSet& set, uint32_t start) {
    // Iterative depth-first closure: Split explores its first target first.
    std::vector<uint32_t> todo = {start};
    while (!todo.empty()) {
      const uint32_t p = todo.back();
      todo.pop_back();
      // Ends loops that consume no byte, as in "(?:a*)*", where the inner exit jumps back to the
      // outer split.
      if (set.contains(p)) continue;
      set.insert(p);
      const RegexInst& inst = prog_[p];
      if (inst.kind == RegexInst::Kind::Jump) {
        todo.push_back(inst.a);
      } else if (inst.kind == RegexInst::Kind::Split) {
        // Pushed in reverse, because the last one pushed is popped first.
        todo.push_back(inst.b);
        todo.push_back(inst.a);
      }
    }
  }

  // Returns the number of the state for this set, adding it if it is new, or nullopt when no
  // thread is left. Splits and jumps are dropped, as their targets are already in the set. Order
  // is part of the key, so the same positions in another order form another state.
  std::optional<uint32_t> cached_state(const SparseSet& set) {
    std::vector<uint32_t> insts;
    bool is_match = false;
    for (size_t i = 0; i < set.size(); ++i) {
      const RegexInst& inst = prog_[set[i]];
      if (inst.kind == RegexInst::Kind::Range || inst.kind == RegexInst::Kind::Match) {
        insts.push_back(set[i]);
        is_match = is_match || inst.kind == RegexInst::Kind::Match;
      }
    }
    if (insts.empty()) return std::nullopt;
    auto it = map_.find(insts);
    if (it != map_.end()) return it->second;
    const uint32_t index = static_cast<uint32_t>(states_.size());
    // insts is copied into the state first, because the next line moves it into the map.
    states_.push_back(DfaState{insts, std::vector<int32_t>(256, -1), is_match});
    map_.emplace(std::move(insts), index);
    return index;
  }

  const std::vector<RegexInst>& prog_;
  // A state's number is its index here; state 0 is the start.
  std::vector<DfaState> states_;
  std::unordered_map<std::vector<uint32_t>, uint32_t, VecHash> map_;
};

}  // namespace

std::string RegexInst::display() const {
  switch (kind) {
    case Kind::Match:
      return "Match";
    case Kind::Jump:
      return common::format("JUMP {}", a);
    case Kind::Split:
      return common::format("SPLIT {}, {}", a, b);
    case Kind::Range:
      return common::format("RANGE {}-{}", hex_byte(a), hex_byte(b));
  }
  return "";
}

common::Result<std::vector<RegexInst>, RegexError> compile_program(std::string_view pattern,
                                                                   size_t size_limit) {
  auto tree = parse(pattern);
  // The parser's error is already rendered text and becomes the message as it is.
  if (!tree.ok()) return common::err(RegexError(RegexError::Kind::Syntax, tree.error()));
  RegexCompiler compiler(size_limit);
  KEL_TRY_STATUS(compiler.compile(*tree));
  return compiler.take();
}

common::Result<std::shared_ptr<const FstRegex>, RegexError> FstRegex::create(std::string_view pattern,
                                                                             size_t size_limit) {
  std::vector<RegexInst> program = KEL_TRY(compile_program(pattern, size_limit));
  // The builder reads program by reference, so the move into the object comes after the states are
  // built.
  std::vector<DfaState> states = KEL_TRY(DfaBuilder(program).build());
  auto re = std::make_shared<FstRegex>();
  re->pattern_ = std::string(pattern);
  re->program_ = std::move(program);
  re->states_ = std::move(states);
  return std::shared_ptr<const FstRegex>(std::move(re));
}

// Lists the instructions, then the states with their instruction positions. A '*' marks a matching
// state, and bytes are printed in decimal, with missing transitions left out.
std::string FstRegex::debug() const {
  std::string out = "Regex(" + common::debug_str(pattern_) + ")\n";
  for (size_t i = 0; i < program_.size(); ++i)
    common::format_append(out, "{}: {}\n", pad3(i), program_[i].display());
  out += "------------\n";
  for (size_t s = 0; s < states_.size(); ++s) {
    const DfaState& st = states_[s];
    common::format_append(out, "{}{}: [", pad3(s), st.is_match ? "*" : "");
    for (size_t i = 0; i < st.insts.size(); ++i)
      common::format_append(out, "{}{}", i ? ", " : "", st.insts[i]);
    out += "]\n";
    for (uint32_t b = 0; b < 256; ++b)
      if (st.next[b] >= 0) common::format_append(out, "  {} => {}\n", b, pad3(static_cast<size_t>(st.next[b])));
  }
  return out;
}

}  // namespace morvane::fst::regex
