// Recursive-descent parser of the pattern language described in syntax.h. Classes are built as
// ICU UnicodeSets (properties, case closure, set operations) and handed on as scalar ranges.
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/uset.h>

#include <memory>
#include <string>

#include "morvane-common/fmt.h"
#include "morvane-fst/src/regex/syntax.h"

namespace morvane::fst::regex {
namespace {

// Switches that change how later pattern text is read. They are copied by value, so parse_group
// can keep the outer set and put it back when the group closes. In field order the flag letters
// are i, s, x, U and u.
struct Flags {
  bool case_insensitive = false;
  bool dot_matches_new_line = false;
  bool ignore_whitespace = false;
  bool swap_greed = false;
  // When off, \d, \s and \w shrink to their ASCII sets, and "." or a class reaching past 0x7F
  // becomes a ByteClass node.
  bool unicode = true;
};

struct ParseError {
  // Byte index into the pattern, not a character index; render turns it into a column.
  size_t offset;
  std::string message;
};

template <class T>
using PResult = common::Result<T, ParseError>;

// Callers fill in the fields their kind uses; the rest keep the defaults of Hir.
Hir make(Hir::Kind kind) {
  Hir h;
  h.kind = kind;
  return h;
}

// Surrogates are code points but not scalar values and have no UTF-8 form, yet complement() brings
// them in because it spans 0 to 0x10FFFF.
void remove_surrogates(icu::UnicodeSet& set) { set.remove(0xD800, 0xDFFF); }

// UnicodeSet keeps its ranges sorted and disjoint with both ends inclusive, so the result has the
// same properties. Multi-character strings in a set are not ranges and would be left out here.
std::vector<std::pair<uint32_t, uint32_t>> ranges_of(const icu::UnicodeSet& set) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i)
    out.push_back({static_cast<uint32_t>(set.getRangeStart(i)), static_cast<uint32_t>(set.getRangeEnd(i))});
  return out;
}

void append_utf8(std::vector<uint8_t>& out, uint32_t cp) {
  // Four bytes hold the longest UTF-8 form; the return value of encode_utf8 is taken as the number
  // of bytes written.
  uint8_t buf[4];
  out.insert(out.end(), buf, buf + encode_utf8(cp, buf));
}

// Methods start reading at pos_ and, on success, leave it just past what they consumed. Nesting
// depth travels as a parameter, while flags_ is shared state that changes during the walk. The
// first error ends the parse without restoring either member, so a Parser serves one parse_all
// call.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  // Runs the grammar from the top: alternation, then concatenation, then atoms with their
  // repetitions, with groups calling back into alternation one level deeper.
  PResult<Hir> parse_all() {
    Hir h = KEL_TRY(parse_alternation(0));
    if (pos_ < p_.size()) {
      // Only a ')' stops the top-level alternation early.
      return fail(pos_, "unopened group");
    }
    return h;
  }

 private:
  common::Err<ParseError> fail(size_t at, std::string message) const {
    return common::err(ParseError{at, std::move(message)});
  }

  bool at_end() const { return pos_ >= p_.size(); }

  // Decodes the scalar value at pos_ (the pattern is UTF-8); advances past it.
  PResult<uint32_t> next_char() {
    // Needs a byte at pos_. For the bytes C3 A9, n is 1 and cp starts as 0x03, then (0x03 << 6) |
    // 0x29 gives 0xE9. pos_ moves only on success, and errors point at the lead byte.
    const size_t start = pos_;
    const uint8_t c = static_cast<uint8_t>(p_[pos_]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++pos_;
      return uint32_t{c};
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return fail(start, "pattern is not valid UTF-8");
    }
    // The last continuation byte sits at pos_ + n, so that index must exist before the loop reads
    // it.
    if (pos_ + n >= p_.size()) return fail(start, "pattern is not valid UTF-8");
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t cc = static_cast<uint8_t>(p_[pos_ + k]);
      if ((cc & 0xC0) != 0x80) return fail(start, "pattern is not valid UTF-8");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest value allowed for each count of continuation bytes. This rejects overlong forms: C0
    // 80 decodes to 0, which is below kMin[1] = 0x80.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail(start, "pattern is not valid UTF-8");
    pos_ += n + 1;
    return cp;
  }

  // Does nothing unless the x flag is on. A '#' comment runs up to its newline, which the next
  // turn of the loop skips as whitespace; without a newline it runs to the end of the pattern.
  void skip_whitespace_and_comments() {
    if (!flags_.ignore_whitespace) return;
    while (!at_end()) {
      const char c = p_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (c == '#') {
        while (!at_end() && p_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // The branches share flags_, so "a(?i)b|c" folds c as well as b. A single alternative is
  // returned unwrapped, so an Alternation node built here has at least two children.
  PResult<Hir> parse_alternation(uint32_t depth) {
    std::vector<Hir> alternatives;
    alternatives.push_back(KEL_TRY(parse_concat(depth)));
    while (!at_end() && p_[pos_] == '|') {
      ++pos_;
      alternatives.push_back(KEL_TRY(parse_concat(depth)));
    }
    if (alternatives.size() == 1) return std::move(alternatives[0]);
    Hir h = make(Hir::Kind::Alternation);
    h.children = std::move(alternatives);
    return h;
  }

  // Collects atoms up to the end, '|' or ')', and leaves that character for the caller. A
  // repetition operator wraps the last item, so "ab*" repeats b alone, as each plain character is
  // an item of its own.
  PResult<Hir> parse_concat(uint32_t depth) {
    std::vector<Hir> items;
    for (;;) {
      // Skipping before the operator test lets "a *" repeat a when the x flag is on.
      skip_whitespace_and_comments();
      if (at_end() || p_[pos_] == '|' || p_[pos_] == ')') break;
      const char c = p_[pos_];
      if (c == '*' || c == '+' || c == '?') {
        if (items.empty()) return fail(pos_, "repetition operator missing expression");
        ++pos_;
        const uint32_t min = c == '+' ? 1 : 0;
        // No maximum means unbounded: '?' gives 0 to 1, '*' gives 0 and up, '+' gives 1 and up.
        const std::optional<uint32_t> max = c == '?' ? std::optional<uint32_t>(1) : std::nullopt;
        KEL_TRY_STATUS(apply_repetition(items.back(), min, max, depth));
        continue;
      }
      if (c == '{') {
        if (items.empty()) return fail(pos_, "repetition operator missing expression");
        const auto counts = KEL_TRY(parse_counted());
        KEL_TRY_STATUS(apply_repetition(items.back(), counts.first, counts.second, depth));
        continue;
      }
      std::optional<Hir> atom = KEL_TRY(parse_atom(depth));
      if (atom) items.push_back(std::move(*atom));
    }
    // Reached with no items by "()" and by the middle branch of "a||b"; both match the empty
    // string.
    if (items.empty()) return make(Hir::Kind::Empty);
    if (items.size() == 1) return std::move(items[0]);
    Hir h = make(Hir::Kind::Concat);
    h.children = std::move(items);
    return h;
  }

  // Wraps target in place, so the caller's last item becomes the Repetition. The '?' suffix is
  // read here for the counted form too, which makes "a{2}?" lazy.
  common::Status<ParseError> apply_repetition(Hir& target, uint32_t min,
                                              std::optional<uint32_t> max, uint32_t depth) {
    bool greedy = true;
    if (!at_end() && p_[pos_] == '?') {
      greedy = false;
      ++pos_;
    }
    // The U flag flips the meaning: "a*" becomes lazy and "a*?" greedy.
    if (flags_.swap_greed) greedy = !greedy;
    // Repetitions of repetitions nest; they count toward the nesting limit.
    const uint32_t nested = depth + repetition_depth(target) + 1;
    // The second star of "a**" at depth 0 finds one Repetition already in place, so nested is 0 +
    // 1 + 1 = 2.
    if (nested > kNestLimit) return fail(pos_, "exceed the maximum nesting depth (250)");
    Hir rep = make(Hir::Kind::Repetition);
    rep.min = min;
    rep.max = max;
    rep.greedy = greedy;
    rep.children.push_back(std::move(target));
    target = std::move(rep);
    return common::Unit{};
  }

  // Counts Repetition nodes stacked directly on one another and stops at the first node of another
  // kind. Groups further in were counted through the depth parameter while they were parsed.
  static uint32_t repetition_depth(const Hir& h) {
    uint32_t d = 0;
    const Hir* cur = &h;
    while (cur->kind == Hir::Kind::Repetition) {
      ++d;
      cur = &cur->children[0];
    }
    return d;
  }

  PResult<uint32_t> parse_decimal() {
    const size_t start = pos_;
    uint64_t v = 0;
    while (!at_end() && p_[pos_] >= '0' && p_[pos_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(p_[pos_] - '0');
      // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and the
      // 64-bit product cannot overflow. 4294967295 passes and 4294967296 fails.
      if (v > 0xFFFFFFFFull) return fail(start, "repetition count is too large");
      ++pos_;
    }
    // Catches "{}" and "{,3}" as well: the minimum must be written out.
    if (pos_ == start) return fail(start, "repetition quantifier expects a valid decimal");
    return static_cast<uint32_t>(v);
  }

  // Reads "{n}", "{n,}" and "{n,m}" as the pairs (n, n), (n, none) and (n, m). Called with pos_ at
  // the '{'. Spaces inside the braces are not skipped, even with the x flag on.
  PResult<std::pair<uint32_t, std::optional<uint32_t>>> parse_counted() {
    const size_t open = pos_;
    ++pos_;  // '{'
    const uint32_t min = KEL_TRY(parse_decimal());
    std::optional<uint32_t> max = min;
    if (!at_end() && p_[pos_] == ',') {
      ++pos_;
      if (!at_end() && p_[pos_] == '}') {
        max.reset();
      } else {
        max = KEL_TRY(parse_decimal());
      }
    }
    if (at_end() || p_[pos_] != '}') return fail(open, "unclosed counted repetition");
    ++pos_;
    // "{3,1}" is refused, while "{0}" passes with both bounds at 0.
    if (max && *max < min) return fail(open, "invalid repetition count range, the start must be <= the end");
    return std::pair<uint32_t, std::optional<uint32_t>>{min, max};
  }

  // One atom; none for a flag group that only changes flags.
  PResult<std::optional<Hir>> parse_atom(uint32_t depth) {
    // parse_concat has already dealt with the end of input, '|', ')' and the repetition operators,
    // so a character is present here. A stray ']' or '}' falls to the default case and is a
    // literal.
    const size_t start = pos_;
    const char c = p_[pos_];
    switch (c) {
      case '(':
        return parse_group(depth);
      case '[': {
        if (depth + 1 > kNestLimit) return fail(start, "exceed the maximum nesting depth (250)");
        // Reset here and not in parse_class, so that a byte found in a nested class still marks
        // the outermost one.
        byte_class_seen_ = false;
        icu::UnicodeSet set = KEL_TRY(parse_class(depth + 1));
        // A byte inside a class without Unicode mode makes the whole class a byte class; it stays
        // at its place in the tree so that refusals come in depth-first order.
        if (byte_class_seen_) return std::optional<Hir>(make(Hir::Kind::ByteClass));
        return std::optional<Hir>(class_hir(std::move(set)));
      }
      case '.': {
        ++pos_;
        if (!flags_.unicode) return std::optional<Hir>(make(Hir::Kind::ByteClass));
        icu::UnicodeSet set(0, 0x10FFFF);
        // Once class_hir has taken out the surrogates, this leaves the ranges 0-9, 0xB-0xD7FF and
        // 0xE000-0x10FFFF.
        if (!flags_.dot_matches_new_line) set.remove('\n');
        // A newline has no case variants, so folding could not change this set.
        return std::optional<Hir>(class_hir(std::move(set), /*fold=*/false));
      }
      case '^':
      case '$':
        ++pos_;
        // The node does not record which assertion it was; RegexCompiler answers them all with the
        // same error.
        return std::optional<Hir>(make(Hir::Kind::Assertion));
      case '\\':
        return parse_escape_atom();
      default:
        break;
    }
    const uint32_t cp = KEL_TRY(next_char());
    return std::optional<Hir>(literal_hir(cp));
  }

  // With the i flag a character becomes the class of its case variants. One without variants, such
  // as '1', ends up as a Literal again in class_hir.
  Hir literal_hir(uint32_t cp) {
    if (flags_.case_insensitive) {
      icu::UnicodeSet set(static_cast<UChar32>(cp), static_cast<UChar32>(cp));
      return class_hir(std::move(set));
    }
    Hir h = make(Hir::Kind::Literal);
    append_utf8(h.literal, cp);
    return h;
  }

  // A class node; a class of exactly one scalar value becomes a literal.
  Hir class_hir(icu::UnicodeSet set, bool fold = true) {
    if (fold && flags_.case_insensitive) {
      // Case closure can also add strings, such as "ss" for the sharp s. A class stands for one
      // scalar value, so the strings are removed.
      set.closeOver(USET_CASE_INSENSITIVE);
      set.removeAllStrings();
    }
    remove_surrogates(set);
    // An empty set has no last range, so isEmpty is tested before the end of the last range, its
    // highest member, is read.
    if (!flags_.unicode) {
      // Without Unicode mode a class is a class of bytes; only pure ASCII stays a text class.
      if (set.isEmpty() || set.getRangeEnd(set.getRangeCount() - 1) > 0x7F) return make(Hir::Kind::ByteClass);
    }
    if (set.size() == 1) {
      Hir h = make(Hir::Kind::Literal);
      append_utf8(h.literal, static_cast<uint32_t>(set.charAt(0)));
      return h;
    }
    Hir h = make(Hir::Kind::Class);
    h.ranges = ranges_of(set);
    return h;
  }

  PResult<std::optional<Hir>> parse_group(uint32_t depth) {
    const size_t open = pos_;
    if (depth + 1 > kNestLimit) return fail(open, "exceed the maximum nesting depth (250)");
    ++pos_;  // '('
    // Saved before any flag is read, so the changes made by "(?i:...)" and by a bare "(?i)" inside
    // the body both end at the closing parenthesis.
    const Flags outer = flags_;
    if (!at_end() && p_[pos_] == '?') {
      ++pos_;
      if (!at_end() && (p_[pos_] == 'P' || p_[pos_] == '<')) {
        if (p_[pos_] == 'P') ++pos_;
        // "(?P" has to be followed by '<', so "(?P=name)" and "(?P>name)" end here.
        if (at_end() || p_[pos_] != '<') return fail(open, "unrecognized flag");
        ++pos_;
        const size_t name_start = pos_;
        // The name is checked but not stored in the tree. "(?<=a)" and "(?<!a)" also come this way
        // and fail on the '=' or '!'.
        while (!at_end() && p_[pos_] != '>') {
          const char n = p_[pos_];
          const bool ok = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') ||
                          n == '_' || n == '.' || n == '[' || n == ']';
          if (!ok) return fail(pos_, "invalid capture group character");
          ++pos_;
        }
        if (at_end()) return fail(open, "unclosed capture group name");
        if (pos_ == name_start) return fail(pos_, "empty capture group name");
        ++pos_;  // '>'
      } else {
        // Flags: (?flags) applies to the rest of the enclosing group, (?flags:...) to its body.
        Flags f = flags_;
        // After a '-' the letters turn flags off: "(?i-s:...)" sets i and clears s. Changes gather
        // in f and reach flags_ once the ')' or ':' is found.
        bool negate = false;
        for (;;) {
          if (at_end()) return fail(open, "unclosed group");
          const char fc = p_[pos_];
          if (fc == ')' || fc == ':') break;
          bool value = !negate;
          switch (fc) {
            case '-':
              if (negate) return fail(pos_, "repeated negation");
              negate = true;
              ++pos_;
              // Skips the shared ++pos_ below, as this case has already advanced.
              continue;
            case 'i': f.case_insensitive = value; break;
            case 's': f.dot_matches_new_line = value; break;
            case 'x': f.ignore_whitespace = value; break;
            case 'U': f.swap_greed = value; break;
            case 'u': f.unicode = value; break;
            case 'm': break;  // only changes the anchors, which are refused anyway
            default:
              return fail(pos_, "unrecognized flag");
          }
          ++pos_;
        }
        // The saved flags are not put back on this path; the enclosing parse_group does that, so
        // "(a(?i)b)c" folds b but not c. At top level the change lasts to the end of the pattern.
        if (p_[pos_] == ')') {
          ++pos_;
          flags_ = f;  // until the end of the enclosing group
          return std::optional<Hir>{};
        }
        ++pos_;  // ':'
        flags_ = f;
      }
    }
    Hir body = KEL_TRY(parse_alternation(depth + 1));
    // The error points at the opening parenthesis, since the place where input ran out says little
    // about which group is open.
    if (at_end() || p_[pos_] != ')') return fail(open, "unclosed group");
    ++pos_;
    flags_ = outer;
    Hir g = make(Hir::Kind::Group);
    g.children.push_back(std::move(body));
    return std::optional<Hir>(std::move(g));
  }

  // Escapes outside classes.
  PResult<std::optional<Hir>> parse_escape_atom() {
    // Assertions are taken here and not in parse_escape, so inside a class "\b" and "\<" are
    // unrecognized escapes.
    const size_t start = pos_;
    if (pos_ + 1 >= p_.size()) return fail(start, "incomplete escape sequence, reached end of pattern prematurely");
    const char e = p_[pos_ + 1];
    switch (e) {
      case 'b': case 'B': case 'A': case 'z': case '<': case '>':
        pos_ += 2;
        return std::optional<Hir>(make(Hir::Kind::Assertion));
      default:
        break;
    }
    auto item = KEL_TRY(parse_escape(/*in_class=*/false));
    if (item.set) return std::optional<Hir>(class_hir(std::move(*item.set), /*fold=*/true));
    if (item.byte_literal) return std::optional<Hir>(make(Hir::Kind::ByteClass));
    return std::optional<Hir>(literal_hir(item.cp));
  }

  // When set holds a value, cp has no meaning. When byte_literal is true, cp is a byte from 0x80
  // up, to be treated as a raw byte and not as a character.
  struct EscapeItem {
    uint32_t cp = 0;
    std::optional<icu::UnicodeSet> set;
    bool byte_literal = false;
  };

  PResult<uint32_t> parse_hex(size_t start, size_t digits_fixed) {
    uint64_t v = 0;
    if (!at_end() && p_[pos_] == '{') {
      const size_t open = pos_;
      ++pos_;
      size_t n = 0;
      while (!at_end() && p_[pos_] != '}') {
        const int d = hex_digit(p_[pos_]);
        if (d < 0) return fail(pos_, "hexadecimal literal is not a Unicode scalar value");
        v = v * 16 + static_cast<uint64_t>(d);
        // Testing after each digit keeps v small however many digits follow, so it cannot
        // overflow; leading zeros do no harm.
        if (v > 0x10FFFF) return fail(start, "hexadecimal literal is not a Unicode scalar value");
        ++pos_;
        ++n;
      }
      if (at_end()) return fail(open, "unclosed hexadecimal literal");
      if (n == 0) return fail(open, "hexadecimal literal empty");
      ++pos_;
    } else {
      for (size_t i = 0; i < digits_fixed; ++i) {
        if (at_end()) return fail(start, "incomplete escape sequence, reached end of pattern prematurely");
        const int d = hex_digit(p_[pos_]);
        if (d < 0) return fail(pos_, "invalid hexadecimal digit");
        v = v * 16 + static_cast<uint64_t>(d);
        ++pos_;
      }
    }
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
      return fail(start, "hexadecimal literal is not a Unicode scalar value");
    return static_cast<uint32_t>(v);
  }

  // Returns -1 for a character that is not a hex digit; callers test for a negative result.
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  PResult<icu::UnicodeSet> property_set(size_t start, const std::string& name, bool negated) {
    // The name is spliced into an ICU set pattern, where brackets, backslashes or '$' would be
    // read as syntax. Names such as "Lu" or "Script=Greek" pass, and ICU then decides whether the
    // property exists.
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == ' ' || c == '=' || c == ':' || c == '-' || c == '.' || c == '&';
      if (!ok) return fail(start, "Unicode property not found");
    }
    std::string pat = "[\\p{" + name + "}]";
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pat), status);
    if (U_FAILURE(status)) return fail(start, "Unicode property not found");
    if (negated) set.complement();
    remove_surrogates(set);
    return set;
  }

  PResult<icu::UnicodeSet> perl_class(size_t start, char e) {
    icu::UnicodeSet set;
    // Maps 'D' to 'd', so both cases pick the same base set; the uppercase form is complemented at
    // the end.
    const char lower = static_cast<char>(e | 0x20);
    if (!flags_.unicode) {
      if (lower == 'd') set.add('0', '9');
      // '\t' to '\r' is 0x09 to 0x0D, which takes in the vertical tab and the form feed.
      if (lower == 's') set.add('\t', '\r').add(' ');
      if (lower == 'w') set.add('0', '9').add('A', 'Z').add('a', 'z').add('_');
    } else {
      const char* pat = lower == 'd'   ? "[\\p{Nd}]"
                        : lower == 's' ? "[\\p{White_Space}]"
                                       : "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
      UErrorCode status = U_ZERO_ERROR;
      set.applyPattern(icu::UnicodeString(pat, -1, US_INV), status);
      if (U_FAILURE(status)) return fail(start, "Unicode perl class not found");
    }
    // The complement covers all code points even without Unicode mode, so "(?-u)\D" reaches past
    // 0x7F and class_hir turns it into a ByteClass.
    if (e >= 'A' && e <= 'Z') set.complement();
    remove_surrogates(set);
    return set;
  }

  // An escape at pos_ ('\\'): a character, a class (\d \p{..}), or a byte literal.
  PResult<EscapeItem> parse_escape(bool in_class) {
    const size_t start = pos_;
    ++pos_;  // '\\'
    if (at_end()) return fail(start, "incomplete escape sequence, reached end of pattern prematurely");
    const char e = p_[pos_];
    EscapeItem item;
    switch (e) {
      case 'a': ++pos_; item.cp = 0x07; return item;
      case 'f': ++pos_; item.cp = 0x0C; return item;
      case 't': ++pos_; item.cp = '\t'; return item;
      case 'n': ++pos_; item.cp = '\n'; return item;
      case 'r': ++pos_; item.cp = '\r'; return item;
      case 'v': ++pos_; item.cp = 0x0B; return item;
      case 'x': case 'u': case 'U': {
        ++pos_;
        const size_t fixed = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        item.cp = KEL_TRY(parse_hex(start, fixed));
        if (!flags_.unicode && item.cp >= 0x80 && e == 'x') item.byte_literal = true;
        return item;
      }
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        ++pos_;
        item.set = KEL_TRY(perl_class(start, e));
        return item;
      case 'p': case 'P': {
        ++pos_;
        if (at_end()) return fail(start, "incomplete escape sequence, reached end of pattern prematurely");
        std::string name;
        // "\p{Lu}" takes the text between the braces; "\pL" takes a single byte as the name.
        if (p_[pos_] == '{') {
          const size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return fail(start, "unclosed Unicode class literal");
          name = std::string(p_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
          if (name.empty()) return fail(start, "Unicode property not found");
        } else {
          name = std::string(1, p_[pos_]);
          ++pos_;
        }
        // Two negations cancel: "\P{^Lu}" is the same set as "\p{Lu}".
        bool negated = e == 'P';
        if (!name.empty() && name[0] == '^') {
          negated = !negated;
          name.erase(0, 1);
        }
        item.set = KEL_TRY(property_set(start, name, negated));
        return item;
      }
      default:
        break;
    }
    // This takes in "\0" too, so octal escapes are not available.
    if (e >= '0' && e <= '9') return fail(start, "backreferences are not supported");
    static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
    if (kMeta.find(e) != std::string_view::npos || e == ' ' ||
        (in_class && (e == '-' || e == '&' || e == '~'))) {
      ++pos_;
      item.cp = static_cast<uint8_t>(e);
      return item;
    }
    return fail(start, "unrecognized escape sequence");
  }

  // [ ... ] starting at pos_; returns the set (case folding is applied by the caller).
  PResult<icu::UnicodeSet> parse_class(uint32_t depth) {
    const size_t open = pos_;
    ++pos_;  // '['
    bool negated = false;
    if (!at_end() && p_[pos_] == '^') {
      negated = true;
      ++pos_;
    }
    icu::UnicodeSet result = KEL_TRY(parse_class_union(open, depth, /*first=*/true));
    for (;;) {
      if (at_end()) return fail(open, "unclosed character class");
      if (p_[pos_] == ']') {
        ++pos_;
        break;
      }
      // Binary operators, evaluated left to right with equal precedence.
      const std::string_view op = p_.substr(pos_, 2);
      // parse_class_union returns at a ']' or at an operator, and the ']' was handled above.
      if (op != "&&" && op != "--" && op != "~~") return fail(pos_, "unclosed character class");
      pos_ += 2;
      // "[a-z--m&&k-n]" is a-z without m, then intersected with k-n, which gives k, l and n. An
      // operand may be empty: "[a&&]" gives the empty set.
      icu::UnicodeSet rhs = KEL_TRY(parse_class_union(open, depth, /*first=*/false));
      if (op == "&&") {
        result.retainAll(rhs);
      } else if (op == "--") {
        result.removeAll(rhs);
      } else {
        result.complementAll(rhs);
      }
    }
    // Folding has to come before the complement. "(?i)[^a]" then leaves out both a and A; in the
    // other order A would be in the complement and folding would bring a back.
    if (flags_.case_insensitive) {
      result.closeOver(USET_CASE_INSENSITIVE);
      result.removeAllStrings();
    }
    if (negated) result.complement();
    remove_surrogates(result);
    return result;
  }

  // At the last character substr yields one character, which equals no operator, so no length test
  // is needed.
  bool at_class_operator() const {
    const std::string_view op = p_.substr(pos_, 2);
    return op == "&&" || op == "--" || op == "~~";
  }

  // A run of items up to ']' or a binary operator.
  PResult<icu::UnicodeSet> parse_class_union(size_t open, uint32_t depth, bool first) {
    icu::UnicodeSet set;
    // Tells whether this run has an item yet. It makes the first ']' of "[]a]" a literal, and
    // leaves "[]" unclosed.
    bool any = false;
    for (;;) {
      skip_whitespace_and_comments();
      if (at_end()) return fail(open, "unclosed character class");
      const char c = p_[pos_];
      // A ']' right after '[' or '[^' is a literal.
      if (c == ']' && !(first && !any)) break;
      // At the start of a run a pair is not an operator, so "[&&a]" reads both '&' as literals.
      if (any && at_class_operator()) break;
      if (c == '[') {
        if (p_.substr(pos_, 2) == "[:") {
          const size_t close = p_.find(":]", pos_ + 2);
          // Without a closing ":]" the text is an ordinary nested class, so "[[:a]]" holds ':' and
          // 'a'.
          if (close != std::string_view::npos) {
            std::string name(p_.substr(pos_ + 2, close - pos_ - 2));
            bool neg = false;
            if (!name.empty() && name[0] == '^') {
              neg = true;
              name.erase(0, 1);
            }
            auto ascii = ascii_class(name);
            if (!ascii) return fail(pos_, "invalid ASCII character class");
            // Taken over all code points, so "[[:^digit:]]" holds non-ASCII characters too.
            if (neg) ascii->complement();
            set.addAll(*ascii);
            pos_ = close + 2;
            any = true;
            continue;
          }
        }
        if (depth + 1 > kNestLimit) return fail(pos_, "exceed the maximum nesting depth (250)");
        icu::UnicodeSet nested = KEL_TRY(parse_class(depth + 1));
        set.addAll(nested);
        any = true;
        continue;
      }
      // A single item, perhaps the start of a range.
      const size_t item_start = pos_;
      auto lo = KEL_TRY(class_atom());
      if (lo.set) {
        set.addAll(*lo.set);
        any = true;
        continue;
      }
      if (lo.byte_literal) {
        // The byte adds no member to the set. Parsing goes on, so a syntax error later in the
        // pattern is still reported ahead of the refusal of byte classes.
        byte_class_seen_ = true;
        any = true;
        continue;
      }
      // A '-' makes a range unless it stands right before ']' or starts a "--": "[a-]" holds a and
      // '-', while "[a--b]" is a difference.
      if (!at_end() && p_[pos_] == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']' &&
          !at_class_operator()) {
        ++pos_;
        auto hi = KEL_TRY(class_atom());
        if (hi.set) return fail(item_start, "invalid range boundary, must be a literal");
        if (hi.cp < lo.cp) return fail(item_start, "invalid character class range, the start must be <= the end");
        set.add(static_cast<UChar32>(lo.cp), static_cast<UChar32>(hi.cp));
      } else {
        set.add(static_cast<UChar32>(lo.cp));
      }
      any = true;
    }
    return set;
  }

  // Needs a character at pos_, which both calls in parse_class_union have checked.
  PResult<EscapeItem> class_atom() {
    if (p_[pos_] == '\\') return parse_escape(/*in_class=*/true);
    EscapeItem item;
    item.cp = KEL_TRY(next_char());
    return item;
  }

  // In the return statements the comma runs the add calls first and then yields s. Names are
  // matched exactly, case included, and an unknown one gives nullopt.
  static std::optional<icu::UnicodeSet> ascii_class(const std::string& name) {
    icu::UnicodeSet s;
    if (name == "alnum") return s.add('0', '9').add('A', 'Z').add('a', 'z'), s;
    if (name == "alpha") return s.add('A', 'Z').add('a', 'z'), s;
    if (name == "ascii") return s.add(0, 0x7F), s;
    if (name == "blank") return s.add('\t').add(' '), s;
    if (name == "cntrl") return s.add(0, 0x1F).add(0x7F), s;
    if (name == "digit") return s.add('0', '9'), s;
    if (name == "graph") return s.add('!', '~'), s;
    if (name == "lower") return s.add('a', 'z'), s;
    if (name == "print") return s.add(' ', '~'), s;
    // The four runs around the digits and letters are 0x21-0x2F, 0x3A-0x40, 0x5B-0x60 and
    // 0x7B-0x7E.
    if (name == "punct") return s.add('!', '/').add(':', '@').add('[', '`').add('{', '~'), s;
    if (name == "space") return s.add('\t', '\r').add(' '), s;
    if (name == "upper") return s.add('A', 'Z'), s;
    if (name == "word") return s.add('0', '9').add('A', 'Z').add('a', 'z').add('_'), s;
    if (name == "xdigit") return s.add('0', '9').add('A', 'F').add('a', 'f'), s;
    return std::nullopt;
  }

 private:
  // A view, not a copy: the pattern text must outlive the Parser.
  std::string_view p_;
  // Byte index of the next unread character. It does not pass p_.size(), which at_end and the
  // substr calls rely on.
  size_t pos_ = 0;
  // The flags in force at pos_.
  Flags flags_;
  bool byte_class_seen_ = false;  // set while parsing a class that holds a byte literal
};

// "regex parse error:", the pattern, a caret under the offending position, then the message.
std::string render(std::string_view pattern, const ParseError& e) {
  std::string out = "regex parse error:\n    ";
  out.append(pattern);
  out += "\n    ";
  // Continuation bytes are not counted, so the caret moves one column per character. For "é(" the
  // error offset is 2 but col is 1, which puts the caret under the '('.
  size_t col = 0;
  for (size_t i = 0; i < e.offset && i < pattern.size(); ++i)
    if ((static_cast<uint8_t>(pattern[i]) & 0xC0) != 0x80) ++col;
  out.append(col, ' ');
  out += "^\nerror: ";
  out += e.message;
  return out;
}

}  // namespace

// A failure leaves as finished text with the pattern copied in, so the error does not depend on
// the argument staying alive.
common::Result<Hir, std::string> parse(std::string_view pattern) {
  Parser parser(pattern);
  auto r = parser.parse_all();
  if (!r.ok()) return common::err(render(pattern, r.error()));
  return std::move(r).value();
}

}  // namespace morvane::fst::regex
