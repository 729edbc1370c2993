/*
 * Tests the path from pattern text to automaton at its stages: the instruction listing, the
 * refusals and their texts, the size limit, the parser's errors, and matching, first on single
 * keys and then over a transducer's stream. compile_program serves where the listing matters,
 * since it stops before the automaton; FstRegex::create runs the whole path. The UTF-8 range
 * generator is checked apart, against an encoder written in the test.
 */
#include "morvane-fst/src/regex/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane-fst/src/raw/builder.h"
#include "morvane-fst/src/regex/syntax.h"

namespace morvane::fst::regex {
namespace {

constexpr size_t kLimit = 10 * (1 << 20);

std::vector<std::string> listing(std::string_view pattern, size_t limit = kLimit) {
  auto prog = compile_program(pattern, limit);
  EXPECT_TRUE(prog.ok()) << pattern << ": " << (prog.ok() ? "" : prog.error().display());
  std::vector<std::string> out;
  if (prog.ok())
    for (const auto& i : *prog) out.push_back(i.display());
  return out;
}

TEST(RegexCompiler, Listings) {
  struct Case { const char* pattern; std::vector<std::string> want; };
  // Targets are absolute positions in the program. In a{2,3} two copies of a are required, then
  // SPLIT 3, 4 either takes the third or goes on to Match; in a{0,2} both splits exit to 4. (?i)k
  // has a third branch, E2 84 AA, because the Kelvin sign U+212A also folds to k. RANGE 01-00 has
  // its low end above its high end, so no byte passes it.
  const Case cases[] = {
      {"abc", {"RANGE 61-61", "RANGE 62-62", "RANGE 63-63", "Match"}},
      {"a*", {"SPLIT 1, 3", "RANGE 61-61", "JUMP 0", "Match"}},
      {"ab|cd", {"SPLIT 1, 4", "RANGE 61-61", "RANGE 62-62", "JUMP 6", "RANGE 63-63", "RANGE 64-64", "Match"}},
      {"a{2,3}", {"RANGE 61-61", "RANGE 61-61", "SPLIT 3, 4", "RANGE 61-61", "Match"}},
      {"[a-cx-z]", {"SPLIT 1, 3", "RANGE 61-63", "JUMP 4", "RANGE 78-7A", "Match"}},
      {"\xC3\xA9", {"RANGE C3-C3", "RANGE A9-A9", "Match"}},
      {"", {"Match"}},
      {"(?:)", {"Match"}},
      {"a{0,2}", {"SPLIT 1, 4", "RANGE 61-61", "SPLIT 3, 4", "RANGE 61-61", "Match"}},
      // Case folding turns a literal into a class of its cases.
      {"(?i)k", {"SPLIT 1, 3", "RANGE 4B-4B", "JUMP 9", "SPLIT 4, 6", "RANGE 6B-6B", "JUMP 9",
                 "RANGE E2-E2", "RANGE 84-84", "RANGE AA-AA", "Match"}},
      // Repeating what consumes nothing emits nothing, however large the count (this used to
      // walk the count, four billion empty steps).
      {"(?:){4294967295}b", {"RANGE 62-62", "Match"}},
      {"(?:(?:a{0})*){4294967295,}", {"Match"}},
      // A class of no character can never be crossed.
      {"a[^\\x00-\\x{10FFFF}]", {"RANGE 61-61", "RANGE 01-00", "Match"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listing(c.pattern), c.want) << c.pattern;
}

TEST(RegexCompiler, Refusals) {
  struct Case { const char* pattern; RegexError::Kind kind; const char* text; };
  const char* lazy = "Lazy reptition operators such as '+?' are not allowed.";
  const char* empty = "Empty match operators are not allowed (hopefully temporary).";
  // [ab]*a[ab]{10} has a short program, but its automaton must remember which of the last 11 bytes
  // were a, 2^11 = 2048 combinations, more than the 1,000 states allowed. (?:){3}? is refused for
  // its lazy mark though its body consumes nothing.
  const Case cases[] = {
      {"a+?", RegexError::Kind::NoLazy, lazy},
      {"a*?", RegexError::Kind::NoLazy, lazy},
      {"(?:){3}?", RegexError::Kind::NoLazy, lazy},
      {"^abc", RegexError::Kind::NoEmpty, empty},
      {"abc$", RegexError::Kind::NoEmpty, empty},
      {"\\bfoo", RegexError::Kind::NoEmpty, empty},
      {"(?-u:\\xFF)", RegexError::Kind::NoBytes, "Byte literals are not allowed."},
      {"(?-u).", RegexError::Kind::NoBytes, "Byte literals are not allowed."},
      {"(?-u:[a\\xFF])", RegexError::Kind::NoBytes, "Byte literals are not allowed."},
      // The first offending node in depth-first order decides, also with a byte class after it.
      {"^(?-u:[\\xFF])", RegexError::Kind::NoEmpty, empty},
      {"a+?(?-u:[\\xFF])", RegexError::Kind::NoLazy, lazy},
      {"[ab]*a[ab]{10}", RegexError::Kind::TooManyStates, "Compiled regex exceeds size limit of 1000 states"},
  };
  for (const auto& c : cases) {
    auto r = FstRegex::create(c.pattern, kLimit);
    ASSERT_FALSE(r.ok()) << c.pattern;
    EXPECT_EQ(r.error().kind(), c.kind) << c.pattern;
    EXPECT_EQ(r.error().display(), c.text) << c.pattern;
  }
}

TEST(RegexCompiler, SizeLimit) {
  // Three ranges at 24 bytes apiece make 72, over 48. Two make exactly 48 and pass, so the limit
  // is inclusive and the closing Match is not held against it.
  auto big = FstRegex::create("abc", 48);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "Compiled regex exceeds size limit of 48 bytes");
  EXPECT_TRUE(FstRegex::create("ab", 48).ok());
  // A huge count stops at the limit instead of exhausting memory.
  auto huge = FstRegex::create("(a{1000}){1000}", kLimit);
  ASSERT_FALSE(huge.ok());
  // In full this would be 1,000,000 ranges, or 24,000,000 bytes, against a limit of 10,485,760.
  EXPECT_EQ(huge.error().kind(), RegexError::Kind::CompiledTooBig);
}

TEST(RegexParser, SyntaxErrors) {
  for (const char* p : {"(abc", "abc)", "[abc", "a{3,2}", "*a", "\\q", "\\p{NoSuchProperty}", "[z-a]",
                        "a{", "(?z)", "\\1"}) {
    auto r = FstRegex::create(p, kLimit);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().kind(), RegexError::Kind::Syntax) << p;
    EXPECT_EQ(r.error().display().rfind("regex parse error:\n", 0), 0u) << r.error().display();
  }
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "(";
  deep += "a";
  for (int i = 0; i < 300; ++i) deep += ")";
  EXPECT_FALSE(FstRegex::create(deep, kLimit).ok());
  // Stacked stars nest as well, one repetition inside the next, so 300 of them pass the limit of
  // 250 like the 300 groups above.
  EXPECT_FALSE(FstRegex::create(std::string("a") + std::string(300, '*'), kLimit).ok());
}

// Acceptance is read only after the last byte, which makes this a whole-key match; a dead state
// stays dead through the remaining steps.
bool matches(const FstRegex& re, std::string_view key) {
  auto s = re.start_state();
  for (char c : key) s = re.step(s, static_cast<uint8_t>(c));
  return re.is_accepting(s);
}

TEST(FstRegex, WholeKeyMatching) {
  struct Case { const char* pattern; std::vector<const char*> yes, no; };
  // Counts and dots work on characters, not bytes: \d{2} takes the four bytes D9 A3 D9 A4 as two
  // digits, and the dot takes a four-byte emoji but refuses FF, which begins no UTF-8 sequence.
  const Case cases[] = {
      {"abc", {"abc"}, {"abcd", "ab", ""}},
      {"a*", {"", "a", "aaaa"}, {"b", "ab"}},
      {"abc.*", {"abc", "abcdef", "abc\xC3\xA9"}, {"ab", "xabc"}},
      {"[a-c]+x", {"ax", "abcx"}, {"x", "adx"}},
      {"(?i)hello", {"HELLO", "hElLo"}, {"hell"}},
      {"\\p{Greek}+", {"\xCE\xB1\xCE\xB2"}, {"ab", ""}},
      {"\\d{2}", {"12", "\xD9\xA3\xD9\xA4"}, {"1", "ab"}},
      {"[[:alpha:]&&[^aeiou]]+", {"bcd"}, {"bad"}},
      {"[a-z--[aeiou]]", {"b"}, {"a"}},
      {"caf\xC3\xA9|tea", {"caf\xC3\xA9", "tea"}, {"cafe", "te"}},
      {".", {"a", "\xF0\x9F\x98\x80"}, {"\n", "", "ab", "\xFF"}},
      {"a[^\\x00-\\x{10FFFF}]?", {"a"}, {"ab", ""}},
      {"(?x) a b # comment", {"ab"}, {"a b"}},
  };
  for (const auto& c : cases) {
    auto re = FstRegex::create(c.pattern, kLimit);
    ASSERT_TRUE(re.ok()) << c.pattern << ": " << re.error().display();
    for (const char* k : c.yes) EXPECT_TRUE(matches(**re, k)) << c.pattern << " ~ " << k;
    for (const char* k : c.no) EXPECT_FALSE(matches(**re, k)) << c.pattern << " !~ " << k;
  }
}

TEST(FstRegex, StatesAndDebugForm) {
  auto abc = FstRegex::create("abc", kLimit);
  ASSERT_TRUE(abc.ok());
  ASSERT_EQ((*abc)->states().size(), 4u);
  // There is one state per number of bytes read, 0 to 3, and just the last matches.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*abc)->states()[i].is_match, i == 3);
  auto star = FstRegex::create("a*", kLimit);
  ASSERT_TRUE(star.ok());
  ASSERT_EQ((*star)->states().size(), 1u);
  EXPECT_TRUE((*star)->states()[0].is_match);
  // After a, JUMP 0 and SPLIT lead back to positions 1 and 3, the set the start state already has,
  // so the transition returns to state 0.
  EXPECT_EQ((*star)->states()[0].next[0x61], 0);
  // The star after 000 marks a match state; the list holds Range and Match positions, without the
  // split and the jump, and 97 is 0x61 in decimal.
  EXPECT_EQ((*star)->debug(),
            "Regex(\"a*\")\n000: SPLIT 1, 3\n001: RANGE 61-61\n002: JUMP 0\n003: Match\n"
            "------------\n000*: [1, 3]\n  97 => 000\n");
}

TEST(Utf8Sequences, CoverExactlyTheRange) {
  // Every scalar value of a few ranges is matched by exactly one sequence; neighbours by none.
  struct Range { uint32_t lo, hi; };
  // The ranges cross the values where the encoded length changes, and D000 to E100 spans the
  // surrogates.
  for (Range r : {Range{0, 0x10FFFF}, Range{0x7F, 0x80}, Range{0x7FF, 0x10000}, Range{0xD000, 0xE100},
                  Range{0x61, 0x7A}}) {
    const auto seqs = utf8_sequences(r.lo, r.hi);
    // Encodes on its own instead of calling encode_utf8, which utf8_sequences relies on, so an
    // error there cannot hide itself.
    auto count = [&](uint32_t cp) {
      uint8_t buf[4];
      size_t n;
      if (cp < 0x80) { buf[0] = uint8_t(cp); n = 1; }
      else if (cp < 0x800) { buf[0] = uint8_t(0xC0 | cp >> 6); buf[1] = uint8_t(0x80 | (cp & 63)); n = 2; }
      else if (cp < 0x10000) { buf[0] = uint8_t(0xE0 | cp >> 12); buf[1] = uint8_t(0x80 | ((cp >> 6) & 63)); buf[2] = uint8_t(0x80 | (cp & 63)); n = 3; }
      else { buf[0] = uint8_t(0xF0 | cp >> 18); buf[1] = uint8_t(0x80 | ((cp >> 12) & 63)); buf[2] = uint8_t(0x80 | ((cp >> 6) & 63)); buf[3] = uint8_t(0x80 | (cp & 63)); n = 4; }
      int hits = 0;
      for (const auto& s : seqs) {
        if (s.size() != n) continue;
        bool ok = true;
        for (size_t i = 0; i < n; ++i) ok = ok && s[i].first <= buf[i] && buf[i] <= s[i].second;
        hits += ok;
      }
      return hits;
    };
    for (uint32_t cp = r.lo; cp <= r.hi; cp += (r.hi - r.lo > 5000 ? 97 : 1)) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      ASSERT_EQ(count(cp), 1) << std::hex << cp;
    }
    if (r.lo > 0) {
      EXPECT_EQ(count(r.lo - 1), 0);
    }
    if (r.hi < 0x10FFFF && !(r.hi + 1 >= 0xD800 && r.hi + 1 <= 0xDFFF)) {
      EXPECT_EQ(count(r.hi + 1), 0);
    }
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_LE(seqs[i - 1].front().first, seqs[i].front().first);
  }
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FstRegex, StreamsATransducer) {
  raw::FstBuilder builder = raw::FstBuilder::memory();
  // The keys are in byte order, as insert demands: the byte C3 after b sorts behind the a of bar.
  const std::vector<std::string> keys = {"", "abc", "abcd", "abd", "bar", "b\xC3\xA9", "zz"};
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(builder.insert(bytes(keys[i]), i).ok());
  ASSERT_TRUE(builder.finish().ok());
  const raw::Fst fst = std::move(raw::Fst::open(common::OwnedBytes(builder.into_bytes()))).value();
  struct Case { const char* pattern; std::vector<std::string> want; };
  // The pattern b. yields the key of b plus a two-byte character but not bar, which has two
  // characters after b. a* yields just the empty key, as no key consists of a alone.
  const Case cases[] = {
      {"abc.*", {"abc", "abcd"}},
      {"b.", {"b\xC3\xA9"}},
      {"a*", {""}},
      {".*d", {"abcd", "abd"}},
      {"q.*", {}},
  };
  for (const auto& c : cases) {
    auto re = FstRegex::create(c.pattern, kLimit);
    ASSERT_TRUE(re.ok());
    auto stream = raw::FstStreamBuilder(fst, *re).into_stream();
    ASSERT_TRUE(stream.ok());
    std::vector<std::string> got;
    for (;;) {
      auto e = stream->next();
      ASSERT_TRUE(e.ok());
      if (!e->has_value()) break;
      got.emplace_back((*e)->key.begin(), (*e)->key.end());
    }
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

}  // namespace
}  // namespace morvane::fst::regex
