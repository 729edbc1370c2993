// Random inserts, replaces and removes over many transactions, checked against std::map: after
// every commit the tree's order, separators, depth, count and checksums, its full contents, and
// the page accounting (the pages reachable now plus those waiting in the freed list are exactly
// the pages reachable at the last commit plus those allocated since).
#include <map>
#include <random>
#include <set>

#include "halv/src/tree_store/tests/harness.h"
#include "morvane-common/byte_order.h"

namespace halv::tree_store {
namespace {

using namespace testing;

struct ModelRun {
  uint32_t page_size;
  bool fixed_keys;  // 16-byte (transaction id, pagination) keys instead of text
  int transactions;
  int ops_per_transaction;
  size_t target_entries;
  uint32_t seed;
};

std::string random_fixed_key(std::mt19937& rng) {
  std::string k(16, '\0');
  morvane::common::store_le<uint64_t>(reinterpret_cast<uint8_t*>(k.data()), rng() % 300);
  morvane::common::store_le<uint64_t>(reinterpret_cast<uint8_t*>(k.data()) + 8, rng() % 40);
  return k;
}

std::string random_key(std::mt19937& rng) {
  static const char alphabet[] = "abcdefghij/._-0123456789";
  // Now and then a long key, so that branches of one or two keys are not always underfull.
  size_t len = rng() % 100 < 3 ? 100 + rng() % 120 : 1 + rng() % 40;
  std::string k;
  for (size_t i = 0; i < len; ++i) k += alphabet[rng() % (sizeof alphabet - 1)];
  return k;
}

std::string random_value(std::mt19937& rng, uint32_t page_size) {
  uint32_t roll = rng() % 1000;
  size_t len = roll < 4 ? page_size + rng() % (2 * page_size) : roll < 60 ? rng() % (page_size / 2) : rng() % 24;
  std::string v(len, static_cast<char>('A' + rng() % 26));
  if (!v.empty()) v[0] = static_cast<char>(rng());
  return v;
}

void run(const ModelRun& r) {
  Db db(r.page_size);
  std::mt19937 rng(r.seed);
  const TreeKind kind = r.fixed_keys ? TreeKind{16u, std::nullopt, transaction_id_with_pagination_compare} : str_kind();
  auto next_key = [&] { return r.fixed_keys ? random_fixed_key(rng) : random_key(rng); };
  struct Order {
    KeyCompare compare;
    bool operator()(const std::string& a, const std::string& b) const { return compare(as_bytes(a), as_bytes(b)) < 0; }
  };
  std::map<std::string, std::string, Order> model(Order{kind.compare});
  std::vector<std::string> keys;  // keys ever used, to pick replaces and removes
  std::optional<BtreeHeader> committed;
  std::set<uint64_t> committed_pages;
  auto tree = db.tree(std::nullopt, kind);
  for (int t = 0; t < r.transactions; ++t) {
    for (int op = 0; op < r.ops_per_transaction; ++op) {
      // Phases of growth and of shrinking to nearly empty, so that merges and collapses happen
      // at every level.
      bool grow = (t / 12) % 2 == 0 ? model.size() < r.target_entries : model.size() < 8;
      uint32_t roll = rng() % 100;
      std::string key = (!keys.empty() && roll < 50) ? keys[rng() % keys.size()] : next_key();
      if (roll < (grow ? 70u : 25u)) {
        std::string value = random_value(rng, r.page_size);
        auto old = tree.insert(as_bytes(key), as_bytes(value));
        ASSERT_TRUE(old.ok()) << old.error().to_string();
        auto it = model.find(key);
        ASSERT_EQ(old->has_value(), it != model.end()) << key;
        if (it != model.end()) {
          ASSERT_EQ(as_string((*old)->value()), it->second);
        }
        model[key] = value;
        keys.push_back(key);
      } else {
        if (!model.empty() && roll % 5 != 0) {
          auto present = model.lower_bound(key);
          key = (present == model.end() ? model.begin() : present)->first;
        }
        auto removed = tree.remove(as_bytes(key));
        ASSERT_TRUE(removed.ok()) << removed.error().to_string();
        auto it = model.find(key);
        ASSERT_EQ(removed->has_value(), it != model.end()) << key;
        if (it != model.end()) {
          ASSERT_EQ(as_string((*removed)->value()), it->second);
          model.erase(it);
        }
      }
      ASSERT_EQ(tree.root() ? tree.root()->length : 0, model.size());
      if (op % 97 == 0 && !model.empty()) {
        auto probe = model.lower_bound(next_key());
        if (probe == model.end()) probe = model.begin();
        auto got = tree.get(as_bytes(probe->first));
        ASSERT_TRUE(got.ok() && got->has_value());
        ASSERT_EQ(as_string((*got)->value()), probe->second);
      }
    }
    if (keys.size() > 4 * r.target_entries) keys.erase(keys.begin(), keys.begin() + static_cast<long>(keys.size() / 2));

    // Page accounting before the commit releases the freed list.
    std::set<uint64_t> reachable = reachable_pages(db, tree.root(), kind);
    std::set<uint64_t> pending;
    for (const auto& p : db.freed->lock()->pages) {
      ASSERT_TRUE(pending.insert(p.to_u64()).second) << "page freed twice";
      ASSERT_FALSE(reachable.count(p.to_u64())) << "freed page still reachable";
    }
    std::set<uint64_t> allocated = committed_pages;
    for (const auto& p : db.tracker->pages()) allocated.insert(p.to_u64());
    std::set<uint64_t> accounted = reachable;
    accounted.insert(pending.begin(), pending.end());
    ASSERT_EQ(accounted, allocated) << "transaction " << t;

    committed = db.commit(tree);
    committed_pages = reachable;
    TreeChecker checker{db, kind};
    checker.check(committed);
    ASSERT_TRUE(checker.problems.empty()) << "transaction " << t << ": " << checker.problems.front();
    auto verified = UntypedTreeView(committed, kind.fixed_key, kind.fixed_value, db.pm).verify_checksum();
    ASSERT_TRUE(verified.ok() && *verified);
    if (t % 10 == 9 || t == r.transactions - 1) {
      auto it = tree.range(RangeBounds::all());
      ASSERT_TRUE(it.ok());
      auto m = model.begin();
      for (;;) {
        auto e = it->next_guard();
        ASSERT_TRUE(e.ok());
        if (!*e) break;
        ASSERT_NE(m, model.end());
        ASSERT_EQ(as_string((*e)->first.value()), m->first);
        ASSERT_EQ(as_string((*e)->second.value()), m->second);
        ++m;
      }
      ASSERT_EQ(m, model.end());
    }
  }
}

TEST(Model, RandomChangesAgainstAMapAt512BytePages) { run({512, false, 150, 1000, 1500, 1}); }
TEST(Model, RandomChangesAgainstAMapAt4096BytePages) { run({4096, false, 120, 1500, 5000, 2}); }
TEST(Model, FixedWidthKeysAt512BytePages) { run({512, true, 80, 1000, 3000, 3}); }

}  // namespace
}  // namespace halv::tree_store
