/*
 * Covers segment ids, the handles of segment records and the inventory that lists them. Ids are
 * generated or parsed and end up as the stem of the file names. Records are registered with track,
 * and with_max_doc and with_delete_meta derive new ones from them, while copies of a handle share
 * one record and its temporary-store flag. The inventory tests check that a record is listed only
 * while a handle of it exists, also across threads. The closing tests fix the debug text.
 */
#include "morvane/src/index/segment_meta.h"

#include <gtest/gtest.h>

#include <set>
#include <chrono>
#include <thread>

namespace morvane::index {
namespace {

SegmentId fixed_id() {
  return *SegmentId::parse("0123456789abcdef0123456789ABCDEF");
}

TEST(SegmentId, RandomIdsAreVersionFourAndDistinct) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 200; ++i) {
    SegmentId id = SegmentId::generate_random();
    // Version 4 sits in the high half of byte 6, and the variant in the top two bits of byte 8,
    // binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(id).second);
    const std::string digits = id.uuid_string();
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    std::string h = id.hyphenated();
    std::erase(h, '-');
    EXPECT_EQ(h, digits);
  }
}

TEST(SegmentId, ParsesEveryAcceptedForm) {
  const std::string want = "67e5504410b1426f9247bb680e5fe0c8";
  for (const char* text :
       {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto id = SegmentId::parse(text);
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_EQ(id->uuid_string(), want);
    EXPECT_EQ(id->hyphenated(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  }
  // The last three texts have 36 characters like the accepted hyphenated form, so length alone is
  // not enough: they fail on a non-hex digit, a misplaced hyphen and a wrong separator.
  for (const char* bad : {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg",
                          "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044+10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(SegmentId::parse(bad).ok()) << bad;
  }
}

TEST(SegmentMeta, FileNamesAndCounts) {
  SegmentMetaInventory inv;
  // The flag pointer must be set, since include_temp_doc_store() and clear_temp_doc_store()
  // dereference it. The id was parsed from mixed case, but the file names use lower case.
  SegmentMeta fresh = inv.track(InnerSegmentMeta{fixed_id(), 0, std::nullopt,
                                                 std::make_shared<std::atomic<bool>>(true)});
  const std::string p = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(fresh.relative_path(SegmentComponent::Delete), p + ".0.del");
  SegmentMeta done = fresh.with_max_doc(10);
  EXPECT_EQ(done.num_deleted_docs(), 0u);
  EXPECT_EQ(done.num_docs(), 10u);
  EXPECT_FALSE(done.has_deletes());
  const std::set<std::string> eight = {p + ".idx",       p + ".pos",   p + ".fast",
                                       p + ".fieldnorm", p + ".term",  p + ".store",
                                       p + ".store.temp", p + ".0.del"};
  EXPECT_EQ(done.list_files(), eight);
  SegmentMeta copy = done;
  done.clear_temp_doc_store();
  // The copy was made before the flag was cleared and still loses the name, because both handles
  // point to one record.
  EXPECT_EQ(copy.list_files().size(), 7u);
  EXPECT_FALSE(copy.list_files().contains(p + ".store.temp"));

  SegmentMeta del = done.with_delete_meta(3, 42);
  EXPECT_EQ(del.num_docs(), 7u);
  EXPECT_TRUE(del.has_deletes());
  EXPECT_EQ(del.relative_path(SegmentComponent::Delete), p + ".42.del");
  // The count is the new total and not an increment: 3 deletes followed by 10 give 10, not 13.
  SegmentMeta del2 = del.with_delete_meta(10, 50);  // equal to max_doc is allowed
  EXPECT_EQ(del2.num_deleted_docs(), 10u);
  EXPECT_EQ(*del2.delete_opstamp(), 50u);
  EXPECT_EQ(del2.relative_path(SegmentComponent::Delete), p + ".50.del");
  EXPECT_EQ(debug_string(*del.deletes()), "DeleteMeta { num_deleted_docs: 3, opstamp: 42 }");
  // Deletes present with a zero count count as none.
  EXPECT_FALSE(done.with_delete_meta(0, 7).has_deletes());
}

TEST(SegmentMeta, BrokenPreconditionsAreFatal) {
  SegmentMetaInventory inv;
  SegmentMeta done = inv.track(new_inner_segment_meta()).with_max_doc(10);
  EXPECT_THROW(done.with_delete_meta(11, 1), common::FatalError);
  // The inner call is valid, 1 of 10 documents, so the exception comes from with_max_doc, whose
  // record already has deletes and a max_doc other than 0.
  EXPECT_THROW(done.with_delete_meta(1, 1).with_max_doc(5), common::FatalError);
}

TEST(SegmentMetaInventory, ListsExactlyTheRecordsThatStillHaveHandles) {
  SegmentMetaInventory inv;
  std::vector<SegmentMeta> kept;
  {
    std::vector<SegmentMeta> dropped;
    // Every fifth handle is kept, so 10 records outlive the block and 40 leave the inventory with
    // it.
    for (int i = 0; i < 50; ++i) {
      auto m = inv.track(new_inner_segment_meta());
      (i % 5 == 0 ? kept : dropped).push_back(m);
    }
    EXPECT_EQ(inv.all().size(), 50u);
  }
  // Ids are compared as sets, so the test does not depend on the order in which all() lists the
  // records. The handles returned by all() are temporaries here; storing them would keep the
  // records alive.
  auto ids = [](const std::vector<SegmentMeta>& v) {
    std::set<SegmentId> s;
    for (const auto& m : v) s.insert(m.id());
    return s;
  };
  EXPECT_EQ(ids(inv.all()), ids(kept));
  kept.clear();
  EXPECT_TRUE(inv.all().empty());
}

TEST(Inventory, WaitersWakeWhenTheLiveCountChanges) {
  Inventory<int> inv;
  // The unique_ptr holds the only reference, so that reset() releases the value at a chosen
  // moment.
  auto a = std::make_unique<std::shared_ptr<const int>>(inv.track(1));
  std::thread waiter([&] { inv.wait_until_live_count(0); });
  // The pause gives the waiter time to block first. If it starts late, the count is already 0 and
  // it returns at once, so the outcome does not depend on timing; a missed wake-up would hang the
  // join.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  a.reset();
  waiter.join();
  EXPECT_TRUE(inv.list().empty());
}

TEST(SegmentMetaInventory, ConcurrentTrackAndRelease) {
  SegmentMetaInventory inv;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // all() hands out handles of the other threads' records too, so the last handle of a record
    // may be released by a thread that did not create it. The count is fixed only after the joins,
    // when the 2000 records must be gone.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        SegmentMeta m = inv.track(new_inner_segment_meta());
        (void)inv.all();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(inv.all().empty());
}

}  // namespace
}  // namespace morvane::index

namespace morvane::index {
namespace {

TEST(SegmentMetaDebug, InnerRecordShowsEveryFieldInOrder) {
  const SegmentId id = *SegmentId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  struct Case {
    std::uint32_t max_doc;
    std::optional<DeleteMeta> deletes;
    std::shared_ptr<std::atomic<bool>> temp;
    const char* want;
  };
  // The id is cut to its first eight digits. A null flag pointer prints as false, and the numbers
  // reach the limits of u32 and u64.
  const Case cases[] = {
      {0, std::nullopt, std::make_shared<std::atomic<bool>>(true),
       R"(InnerSegmentMeta { segment_id: Seg("67e55044"), max_doc: 0, deletes: None, include_temp_doc_store: true })"},
      {10, DeleteMeta{3, 42}, std::make_shared<std::atomic<bool>>(false),
       R"(InnerSegmentMeta { segment_id: Seg("67e55044"), max_doc: 10, deletes: Some(DeleteMeta { num_deleted_docs: 3, opstamp: 42 }), include_temp_doc_store: false })"},
      // Deletes present with a zero count are still shown as present.
      {4294967295u, DeleteMeta{0, 18446744073709551615u}, std::make_shared<std::atomic<bool>>(true),
       R"(InnerSegmentMeta { segment_id: Seg("67e55044"), max_doc: 4294967295, deletes: Some(DeleteMeta { num_deleted_docs: 0, opstamp: 18446744073709551615 }), include_temp_doc_store: true })"},
      {1, std::nullopt, nullptr,
       R"(InnerSegmentMeta { segment_id: Seg("67e55044"), max_doc: 1, deletes: None, include_temp_doc_store: false })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_string(InnerSegmentMeta{id, c.max_doc, c.deletes, c.temp}), c.want);
  }
}

TEST(SegmentMetaDebug, FlagIsReadAtCallTimeThroughEveryHandle) {
  SegmentMetaInventory inv;
  InnerSegmentMeta inner = new_inner_segment_meta();
  // The pointer is copied before the record is moved into the inventory, because the move leaves
  // the local one empty.
  auto flag = inner.include_temp_doc_store;
  SegmentMeta meta = inv.track(std::move(inner));
  // SegmentMeta does not give out its inner record, so an unregistered one is built around the
  // same flag; clearing the flag through a copy of the handle must then show in its text.
  const InnerSegmentMeta view{meta.id(), meta.max_doc(), meta.deletes(), flag};
  EXPECT_NE(debug_string(view).find("include_temp_doc_store: true }"), std::string::npos);
  SegmentMeta copy = meta;
  copy.clear_temp_doc_store();
  EXPECT_NE(debug_string(view).find("include_temp_doc_store: false }"), std::string::npos);
}

}  // namespace
}  // namespace morvane::index
