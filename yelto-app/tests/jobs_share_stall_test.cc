// A listed share that stops answering, through the real worker, helpers and index: it costs one wait,
// not one per file; the other listed folders go on at once; its files keep their words and its folder
// is told as not answering; and once it answers its files are read again without anyone asking.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "morvane-common/stalled_places.h"
#include "morvane-common/testing/hanging_share.h"
#include "morvane-common/thread.h"
#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;
using ReadMode = mc::testing::HangingShare::ReadMode;

constexpr std::int64_t kTime = 1'700'000'000;

// Polls `done` until it holds or `limit` passes: a bound for a failure to show, not a figure.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The worker on a thread of its own over the application's own job queue, as the program runs it;
// it ends at the quit's flag.
class Worker {
 public:
  explicit Worker(Rig& rig) : rig_(rig) {
    thread_ = mc::spawn("test-worker", [this] {
      run_worker(rig_.app, std::move(*rig_.jobs_rx), rig_.paused, rig_.cancel, {}, {}, rig_.extraction);
    });
  }
  ~Worker() {
    app::AppState& state = rig_.app->state();
    state.stopping.store(true);
    state.cancel->store(true);
    send(app::Job{app::Job::Reindex{}});
    thread_.join();
  }
  void send(app::Job job) { EXPECT_TRUE(rig_.app->state().job_tx.lock()->send(std::move(job)).ok()); }

 private:
  Rig& rig_;
  mc::JoinHandle thread_;
};

enum class Held { Reads, Listings, Lookups };

struct StallCase {
  const char* name;
  Held held;
  ReadMode mode;
};

class ListedShareThatStopsAnswering : public ::testing::TestWithParam<StallCase> {};

// Twenty text files and a workbook on the share have changed when it stops answering; a pass over
// it is queued, and behind it the change of a file saved in a local listed folder, as the change
// handler queues it. The save is found while the share still holds its one call: every file after
// the first was refused without a thread, a process or a wait. The files on the share keep their
// words and are not told as unreadable; the share's folder is told as not answering. Once the share
// answers, every changed file on it is read: no Reindexar, no change, no job sent by the test.
TEST_P(ListedShareThatStopsAnswering, CostsOneWaitAndIsReadAgainOnceItAnswers) {
  Rig rig;
  rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
  const std::string share_dir = rig.files / "share";
  const std::string local = rig.files / "local";
  fs::create_directories(share_dir);
  fs::create_directories(local);
  mc::testing::HangingShare share(share_dir, GetParam().mode);
  if (!share.mounted()) GTEST_SKIP() << "no share can be mounted here: " << share.why();
  std::string workbook;
  {
    std::ifstream in(std::string(KEL_EXTRACT_FIXTURES) + "/legacy.xls", std::ios::binary);
    workbook.assign(std::istreambuf_iterator<char>(in), {});
  }
  constexpr int kFiles = 20;
  const auto name = [](int i) { return "sub" + std::to_string(i % 3) + "/nota" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) share.put(name(i), "nota antigua numero" + std::to_string(i), kTime);
  share.put("libro.xls", workbook, kTime);
  rig.configure({share_dir, local});
  index_folders(rig.ctx(), {share_dir, local});
  ASSERT_EQ(rig.hits("antigua"), static_cast<std::uint64_t>(kFiles));
  rig.events.take();

  for (int i = 0; i < kFiles; ++i) share.put(name(i), "nota nueva numero" + std::to_string(i), kTime + 60);
  share.put("libro.xls", workbook, kTime + 60);
  switch (GetParam().held) {
    case Held::Reads: share.hang_reads(); break;
    case Held::Listings: share.hang_listings(); break;
    case Held::Lookups: share.hang_lookups(); break;
  }
  const std::string saved = local + "/guardado.txt";
  std::ofstream(saved) << "documento guardado localmente";
  {
    Worker worker(rig);
    worker.send(app::Job{app::Job::IndexFolder{share_dir}});
    worker.send(app::Job{app::Job::UpsertFile{saved}});
    const bool found = eventually([&] { return rig.hits("localmente") == 1; });
    bool more_than_one = false;
    switch (GetParam().held) {
      case Held::Reads: more_than_one = share.wait_for_held_reads(2, std::chrono::seconds(0)); break;
      case Held::Listings: more_than_one = share.wait_for_held_listings(2, std::chrono::seconds(0)); break;
      case Held::Lookups: more_than_one = share.wait_for_held_lookups(2, std::chrono::seconds(0)); break;
    }
    const bool still_held = mc::place_counts().not_answering > 0;
    const std::vector<Event> events = rig.events.take();
    EXPECT_TRUE(found) << "the local save waited for the share";
    EXPECT_TRUE(still_held) << "the share answered before the save was found";
    EXPECT_FALSE(more_than_one) << "more than one call waits on the share";
    EXPECT_EQ(rig.hits("antigua"), static_cast<std::uint64_t>(kFiles)) << "the files on the share keep their words";
    EXPECT_EQ(rig.hits("nueva"), 0u);
    auto unread = rig.engine->unread_with_prefix(share_dir);
    ASSERT_TRUE(unread.ok());
    EXPECT_TRUE(unread->empty()) << "told as files whose text cannot be read";
    const auto told = std::find(events.begin(), events.end(),
                                Event{kFolderStateEvent, R"({"path":")" + share_dir +
                                                             R"(","complete":false,"unread":[{"path":")" + share_dir +
                                                             R"(","why":"noAnswer"}]})"});
    EXPECT_NE(told, events.end()) << "the share's folder is not told as not answering";

    share.answer_all();
    EXPECT_TRUE(eventually([&] { return rig.hits("nueva") == static_cast<std::uint64_t>(kFiles); }))
        << "the files on the share were not read again once it answered";
    EXPECT_EQ(rig.hits("antigua"), 0u);
    EXPECT_TRUE(eventually([&] {
      const auto rows = rig.rows();
      const auto row = rows.find(share_dir + "/libro.xls");
      return row != rows.end() && row->second == state::file_signature((kTime + 60) * 1000, workbook.size());
    })) << "the workbook on the share was not read again";
  }
  wait_for_stuck_calls();
}

INSTANTIATE_TEST_SUITE_P(Ways, ListedShareThatStopsAnswering,
                         ::testing::Values(StallCase{"ReadsSynchronous", Held::Reads, ReadMode::Synchronous},
                                           StallCase{"ReadsAsynchronous", Held::Reads, ReadMode::Asynchronous},
                                           StallCase{"Listings", Held::Listings, ReadMode::Asynchronous},
                                           StallCase{"Lookups", Held::Lookups, ReadMode::Synchronous}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yelto::jobs::testing
