/*
 * Checks the length table and the count-to-id search against fixed values, then compares the
 * search with a linear scan.
 */
#include "morvane/src/fieldnorm/code.h"

#include <gtest/gtest.h>

#include <random>

namespace morvane::fieldnorm {
namespace {

// The pairs sit around the step changes: id 41 adds 2 (40 to 42), id 49 adds 4 (56 to 60), id 57
// adds 8 (88 to 96).
TEST(FieldnormCode, TableCheckValues) {
  const std::pair<int, uint32_t> cases[] = {
      {0, 0},         {40, 40},         {41, 42},         {48, 56},         {49, 60},
      {56, 88},       {57, 96},         {64, 152},        {65, 168},        {100, 3096},
      {128, 32792},   {129, 36888},     {200, 16777240},  {254, 1879048216}, {255, 2013265944},
  };
  for (auto [id, len] : cases) EXPECT_EQ(FIELDNORM_LENGTHS[id], len) << id;
  for (int i = 1; i < 256; ++i) EXPECT_LT(FIELDNORM_LENGTHS[i - 1], FIELDNORM_LENGTHS[i]);
}

// Counts between two lengths round down: 100 lies between 96 (id 57) and 104 (id 58), so it gives
// 57. Counts above the last length stay at id 255.
TEST(FieldnormCode, CountToId) {
  const std::pair<uint32_t, int> cases[] = {
      {0, 0},         {40, 40},     {41, 40},          {42, 41},          {43, 41},
      {44, 42},       {100, 57},    {1000, 87},        {65535, 135},      {32791, 127},
      {32792, 128},   {2013265943, 254}, {2013265944, 255}, {4294967295u, 255},
  };
  for (auto [count, id] : cases) EXPECT_EQ(to_fieldnorm_id(count), id) << count;
}

TEST(FieldnormCode, IdIsTheLargestNotAboveTheCount) {
  // Every table length and its neighbours, then random counts, against a linear scan.
  auto reference = [](uint32_t count) {
    int best = 0;
    for (int i = 0; i < 256; ++i)
      if (FIELDNORM_LENGTHS[i] <= count) best = i;
    return best;
  };
  std::vector<uint32_t> counts;
  for (uint32_t t : FIELDNORM_LENGTHS) {
    counts.push_back(t);
    counts.push_back(t + 1);
    // Zero has no lower neighbour: the unsigned subtraction would wrap to 4294967295.
    if (t > 0) counts.push_back(t - 1);
  }
  // The fixed seed repeats the same counts on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 10000; ++i) counts.push_back(rng());
  for (uint32_t c : counts) {
    const uint8_t id = to_fieldnorm_id(c);
    EXPECT_EQ(id, reference(c)) << c;
    EXPECT_LE(from_fieldnorm_id(id), c);
  }
}

}  // namespace
}  // namespace morvane::fieldnorm
