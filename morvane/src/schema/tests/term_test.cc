/*
 * Fixes the byte form of index terms and their debug text. A term is a field id of four bytes,
 * high byte first, then a type code and a value. Setters replace the value, while append calls
 * extend it, which is how a JSON term gets its path, zero byte, leaf type and value. Numbers are
 * encoded so that comparing bytes compares values, and the order test depends on this. Further
 * tests cover dates cut to seconds, debug text for well-formed and malformed values, and unknown
 * type codes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "morvane-common/fatal.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/schema/tests/schema_test_util.h"

namespace morvane::schema {
namespace {

using testing::hex;

Term typed(Field f, Type t) {
  Term term;
  term.set_field_and_type(f, t);
  return term;
}

// Ends right after the leaf type code, so the caller appends the value. Without the zero byte the
// end of the path could not be found.
Term json_term(Field f, std::string_view path, Type leaf) {
  Term t = typed(f, Type::Json);
  t.append_text(path);
  const std::uint8_t tail[] = {0, static_cast<std::uint8_t>(leaf)};
  t.append_bytes(tail);
  return t;
}

TEST(Term, GoldenBytes) {
  struct Case {
    const char* name;
    Term term;
    const char* bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"u64 5", Term::from_field_number(Field{2}, 5), "00 00 00 02 75 00 00 00 00 00 00 00 05"});
  {
    Term t = typed(Field{2}, Type::I64);
    // The sign bit is flipped: -1 is FF FF .. FF and becomes 7F FF .. FF, below 0, which becomes
    // 80 00 .. 00. The smallest value becomes all zeros.
    t.set_i64(-1);
    cases.push_back({"i64 -1", t, "00 00 00 02 69 7F FF FF FF FF FF FF FF"});
  }
  {
    Term t = typed(Field{0}, Type::F64);
    // A positive double gets its sign bit set, so 3F F0 becomes BF F0. For a negative one all bits
    // are inverted, BF F0 00 .. to 40 0F FF .., so that larger magnitudes sort lower.
    t.set_f64(1.0);
    cases.push_back({"f64 1.0", t, "00 00 00 00 66 BF F0 00 00 00 00 00 00"});
    t.set_f64(-1.0);
    cases.push_back({"f64 -1.0", t, "00 00 00 00 66 40 0F FF FF FF FF FF FF"});
  }
  {
    Term t = typed(Field{3}, Type::Bool);
    // A bool takes the full eight bytes of a number.
    t.set_bool(true);
    cases.push_back({"bool true", t, "00 00 00 03 6F 00 00 00 00 00 00 00 01"});
  }
  cases.push_back({"text hello", Term::from_field_text(Field{1}, "hello"), "00 00 00 01 73 68 65 6C 6C 6F"});
  {
    Term t = typed(Field{4}, Type::Date);
    // The .75 is cut before encoding, so the bytes hold the nanoseconds of the whole second with
    // the sign bit flipped.
    t.set_date_nanos(1'704'067'200'750'000'000);  // 2024-01-01T00:00:00.75Z
    cases.push_back({"date", t, "00 00 00 04 64 97 A6 10 17 01 65 00 00"});
  }
  {
    Term t = typed(Field{4}, Type::Facet);
    const std::uint8_t path[] = {'a', 0, 'b'};
    t.set_bytes(path);
    cases.push_back({"facet /a/b", t, "00 00 00 04 68 61 00 62"});
  }
  {
    Term t = typed(Field{6}, Type::IpAddr);
    t.set_ip_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1});
    cases.push_back({"ip", t, "00 00 00 06 70 00 00 00 00 00 00 00 00 00 00 FF FF C0 A8 00 01"});
  }
  {
    Term t = json_term(Field{5}, "a\x01" "b", Type::Str);
    t.append_text("x");
    cases.push_back({"json text", t, "00 00 00 05 6A 61 01 62 00 73 78"});
    Term n = json_term(Field{5}, "n", Type::U64);
    const std::vector<std::uint8_t> v = encode_u64_value(7);
    n.append_bytes(v);
    cases.push_back({"json u64", n, "00 00 00 05 6A 6E 00 75 00 00 00 00 00 00 00 07"});
  }
  cases.push_back({"empty text", Term::from_field_text(Field{7}, ""), "00 00 00 07 73"});
  {
    Term t = typed(Field{7}, Type::Facet);
    // An empty value leaves just the five header bytes, for a facet as for a text.
    t.set_bytes({});
    cases.push_back({"root facet", t, "00 00 00 07 68"});
  }
  {
    Term t = typed(Field{1}, Type::I64);
    t.set_i64(std::numeric_limits<std::int64_t>::min());
    cases.push_back({"i64 min", t, "00 00 00 01 69 00 00 00 00 00 00 00 00"});
    t.set_i64(std::numeric_limits<std::int64_t>::max());
    cases.push_back({"i64 max", t, "00 00 00 01 69 FF FF FF FF FF FF FF FF"});
  }
  for (const Case& c : cases) EXPECT_EQ(hex(c.term.serialized()), c.bytes) << c.name;
}

TEST(Term, SettersCutStaleBytes) {
  Term t = Term::from_field_text(Field{1}, "a long text value");
  t.set_field_and_type(Field{1}, Type::U64);
  t.set_u64(1);
  // The text term had 5 + 17 = 22 bytes; a u64 needs 5 + 8 = 13. Bytes left over from the longer
  // value would make equal numbers compare as different terms.
  EXPECT_EQ(t.size(), 13u);
  t.set_bytes({});
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.typ(), Type::U64);  // setters leave the type byte alone
  EXPECT_EQ(t.field(), Field{1});
}

TEST(Term, OrderFollowsValues) {
  auto i64_term = [](std::int64_t v) {
    Term t = typed(Field{0}, Type::I64);
    t.set_i64(v);
    return t;
  };
  auto f64_term = [](double v) {
    Term t = typed(Field{0}, Type::F64);
    t.set_f64(v);
    return t;
  };
  EXPECT_LT(i64_term(std::numeric_limits<std::int64_t>::min()), i64_term(-5));
  EXPECT_LT(i64_term(-1), i64_term(0));
  EXPECT_LT(i64_term(0), i64_term(std::numeric_limits<std::int64_t>::max()));
  // Listed in rising order, so comparing neighbours is enough to prove the order of the whole
  // list.
  const std::vector<double> floats = {-std::numeric_limits<double>::infinity(), -1e300, -1.0, -1e-300, -0.0,
                                      0.0, 1e-300, 1.0, 1e300, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 1; i < floats.size(); ++i) EXPECT_LT(f64_term(floats[i - 1]), f64_term(floats[i])) << i;
  // The two zeros are equal as doubles but have different bits, so they are different terms, with
  // -0.0 first.
  EXPECT_NE(f64_term(0.0), f64_term(-0.0));
  EXPECT_GT(f64_term(std::nan("")), f64_term(std::numeric_limits<double>::infinity()));
  // Big-endian field ids: field 1 before field 256 whatever the values.
  EXPECT_LT(Term::from_field_text(Field{1}, "\xFF\xFF"), Term::from_field_text(Field{256}, ""));
  // A path sorts before the paths that extend it.
  EXPECT_LT(json_term(Field{5}, "a", Type::U64), json_term(Field{5}, "a\x01" "b", Type::Bool));
  // Float images decode back bit for bit.
  for (double d : {0.0, -0.0, 1.5, -2.25, std::numeric_limits<double>::denorm_min()}) {
    // Compares bit patterns because == would accept 0.0 in place of -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(f64_to_u64(d))), std::bit_cast<std::uint64_t>(d));
  }
}

TEST(Term, DatesTruncateToWholeSecondsTowardZero) {
  auto date_term = [](std::int64_t nanos) {
    Term t = typed(Field{0}, Type::Date);
    t.set_date_nanos(nanos);
    return t;
  };
  EXPECT_EQ(date_term(1'750'000'000), date_term(1'200'000'000));
  // -1.5 s becomes -1 s, not -2 s. Cutting toward zero from both sides means that -0.9 s and 0.9 s
  // share the term of second 0.
  EXPECT_EQ(date_term(-1'500'000'000), date_term(-1'000'000'000));
  EXPECT_NE(date_term(-1'500'000'000), date_term(-2'000'000'000));
}

TEST(Term, DebugText) {
  struct Case {
    Term term;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({Term::from_field_number(Field{2}, 5), "Term(field=2, type=U64, 5)"});
  cases.push_back({Term::from_field_text(Field{1}, "hello"), "Term(field=1, type=Str, \"hello\")"});
  // The byte FF cannot occur in UTF-8, so the value is left blank while field and type are still
  // shown.
  cases.push_back({Term::from_field_text(Field{1}, "\xFF"), "Term(field=1, type=Str, )"});
  {
    // The 0x01 between path keys is shown as a dot.
    Term t = json_term(Field{5}, "a\x01" "b", Type::U64);
    t.append_bytes(encode_u64_value(7));
    cases.push_back({t, "Term(field=5, type=Json, path=a.b, type=U64, 7)"});
  }
  {
    Term t = typed(Field{0}, Type::F64);
    t.set_f64(1.0);
    cases.push_back({t, "Term(field=0, type=F64, 1.0)"});
    t.set_f64(-2.5);
    cases.push_back({t, "Term(field=0, type=F64, -2.5)"});
  }
  {
    Term t = typed(Field{0}, Type::I64);
    t.set_i64(-7);
    cases.push_back({t, "Term(field=0, type=I64, -7)"});
    // Two bytes are too few for an i64, so the value is left blank instead of being decoded.
    t.set_bytes(std::vector<std::uint8_t>{1, 2});
    cases.push_back({t, "Term(field=0, type=I64, )"});
  }
  {
    Term t = typed(Field{3}, Type::Bool);
    t.set_bool(false);
    cases.push_back({t, "Term(field=3, type=Bool, false)"});
  }
  {
    Term t = typed(Field{4}, Type::Date);
    t.set_date_nanos(1'705'314'600'000'000'000);
    cases.push_back({t, "Term(field=4, type=Date, 2024-01-15T10:30:00Z)"});
  }
  {
    Term t = typed(Field{4}, Type::Facet);
    // The zero byte separates facet segments and is shown as "/"; a "/" inside a segment gets a
    // backslash, so the two stay distinguishable.
    const std::uint8_t path[] = {'a', 0, 'b', '/', 'c'};
    t.set_bytes(path);
    cases.push_back({t, "Term(field=4, type=Facet, Facet(/a/b\\/c))"});
    t.set_bytes({});
    cases.push_back({t, "Term(field=4, type=Facet, Facet(/))"});
  }
  {
    Term t = typed(Field{7}, Type::Bytes);
    t.set_bytes(std::vector<std::uint8_t>{1, 2, 3});
    cases.push_back({t, "Term(field=7, type=Bytes, [1, 2, 3])"});
  }
  {
    Term t = typed(Field{6}, Type::IpAddr);
    t.set_ip_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1});
    cases.push_back({t, "Term(field=6, type=IpAddr, ::ffff:192.168.0.1)"});
  }
  {
    Term t = typed(Field{5}, Type::Json);
    // No zero byte ends the path here, so neither path nor leaf type can be shown.
    t.append_text("nozero");
    cases.push_back({t, "Term(field=5, type=Json, )"});
  }
  for (const Case& c : cases) EXPECT_EQ(c.term.debug(), c.want);
}

TEST(Term, IpAddrDebugTextIsTheStandardForm) {
  struct Case {
    std::array<std::uint8_t, 16> address;
    const char* want;
  };
  // Only the ::ffff: prefix gives the dotted form. Otherwise "::" replaces the longest run of two
  // or more zero groups: in 1234:abcd::fff:0 it covers four groups, and the single zero at the end
  // stays.
  const std::vector<Case> cases = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, "::1:2"},  // not the dotted ::0.1.0.2
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, "::ffff:10.0.0.1"},
      {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},  // first of equal runs
      {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero stays
      {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "fe80::"},
      {{0x12, 0x34, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0, 0}, "1234:abcd::fff:0"},
  };
  for (const Case& c : cases) {
    Term t = typed(Field{6}, Type::IpAddr);
    t.set_ip_addr(c.address);
    EXPECT_EQ(t.debug(), std::string("Term(field=6, type=IpAddr, ") + c.want + ")");
  }
}

TEST(Term, InvalidTypeCodeIsAProgrammingError) {
  // wrap takes the bytes as they are; the unknown code is noticed only when the type is read, by
  // typ or by debug.
  const std::uint8_t raw[] = {0, 0, 0, 1, 'z', 1};
  const Term t = Term::wrap(raw);
  EXPECT_THROW((void)t.typ(), common::FatalError);
  EXPECT_THROW((void)t.debug(), common::FatalError);
  // type_from_code answers an unknown code with nullopt, so a caller can test a code without an
  // exception.
  EXPECT_EQ(type_from_code('z'), std::nullopt);
  EXPECT_EQ(type_from_code('j'), Type::Json);
}

}  // namespace
}  // namespace morvane::schema
