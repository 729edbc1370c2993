// A regular expression compiled to a deterministic byte automaton that a transducer stream runs
// over whole keys: a key matches when the automaton ends in a match state after its last byte.
//
// Building: parse (syntax.h) -> program of byte instructions (RegexCompiler) -> DFA by subset
// construction with every state's full 256-entry table (DfaBuilder), at most 1,000 states.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-common/result.h"
#include "morvane-fst/src/raw/stream.h"

namespace morvane::fst::regex {

inline constexpr size_t kStateLimit = 1000;
// Bytes each instruction counts toward the size limit.
inline constexpr size_t kInstBytes = 24;

class RegexError {
 public:
  enum class Kind { Syntax, CompiledTooBig, TooManyStates, NoLazy, NoEmpty, NoBytes };
  RegexError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct RegexInst {
  enum class Kind : uint8_t { Match, Jump, Split, Range };
  Kind kind;
  uint32_t a = 0;  // Jump target / Split first / Range low byte
  uint32_t b = 0;  // Split second / Range high byte
  bool operator==(const RegexInst&) const = default;
  // "Match", "JUMP 3", "SPLIT 1, 3", "RANGE 61-7A".
  std::string display() const;

  static RegexInst match() { return {Kind::Match}; }
  static RegexInst jump(uint32_t t) { return {Kind::Jump, t}; }
  static RegexInst split(uint32_t x, uint32_t y) { return {Kind::Split, x, y}; }
  static RegexInst range(uint8_t lo, uint8_t hi) { return {Kind::Range, lo, hi}; }
};

struct DfaState {
  std::vector<uint32_t> insts;  // Range and Match positions, in closure order
  std::vector<int32_t> next;    // 256 entries; -1 = no continuation can match
  bool is_match = false;
};

class FstRegex final : public raw::Automaton {
 public:
  static common::Result<std::shared_ptr<const FstRegex>, RegexError> create(std::string_view pattern,
                                                                            size_t size_limit);

  // Dead is the state that no continuation can revive.
  static constexpr State kDead = ~State{0};
  State start_state() const override { return 0; }
  bool is_accepting(State s) const override { return s != kDead && states_[s].is_match; }
  bool is_alive(State s) const override { return s != kDead; }
  State step(State s, uint8_t byte) const override {
    if (s == kDead) return kDead;
    const int32_t t = states_[s].next[byte];
    return t < 0 ? kDead : static_cast<State>(t);
  }

  const std::string& pattern() const { return pattern_; }
  const std::vector<RegexInst>& program() const { return program_; }
  const std::vector<DfaState>& states() const { return states_; }
  // The pattern, the program listing, and the states with their transitions.
  std::string debug() const;

 private:
  std::string pattern_;
  std::vector<RegexInst> program_;
  std::vector<DfaState> states_;
};

// Exposed for tests: the program of a pattern (without building the automaton).
common::Result<std::vector<RegexInst>, RegexError> compile_program(std::string_view pattern,
                                                                   size_t size_limit);

}  // namespace morvane::fst::regex
