// PST mail: reading a real PST (enron.pst: folders, messages, attachment bytes), extracting the
// attachments' text, the mail commands' single-mail reads (mail_attachments reads the file from
// its start on every call: file, store, message by node id, attachment table), and the PST job
// from an empty index to committed (counting, walk, extraction on the pool, commits, rows).
//
// Reproduce: scripts/bench.sh bench_pst
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvane-common/channel.h"

#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/mail/pst/pst_job.h"
#include "yelto-app/src/main/mail/pst/pst_libpff.h"
#include "yelto-app/src/main/mail/pst/pst_records.h"
#include "yelto-app/src/main/mail/pst/pst_walk.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace {

namespace pst = yelto::mail::pst;
namespace json = morvane::common::json;

const std::string kEnron = KEL_PST_FIXTURE;

struct Walked {
  std::uint64_t mails = 0;
  std::uint64_t attachments = 0;
  std::uint64_t bytes = 0;
};

// The Unicode walk of the job without the index: every mail record and its raw attachments.
Walked walk_file(pst::PstOpener& opener, const std::string& path, std::vector<pst::RawAttachment>* keep) {
  Walked w;
  auto file = opener.open(path, pst::PstFormat::Unicode);
  auto store = (*file)->open_store();
  pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string& folder_path, pst::FolderHandle& f) {
    for (std::size_t row = 0; row < f.message_rows().value_or(0); ++row) {
      std::uint32_t node = 0;
      auto m = f.open_message(row, node);
      if (!m.ok()) continue;
      benchmark::DoNotOptimize(pst::pst_message_to_mail(**m, folder_path, node));
      auto raw = pst::read_attachments(**m);
      ++w.mails;
      w.attachments += raw.size();
      for (auto& a : raw) {
        w.bytes += a.bytes.size();
        if (keep) keep->push_back(std::move(a));
      }
    }
  });
  return w;
}

void BM_ReadMailAndAttachments(benchmark::State& state) {
  auto opener = pst::libpff_opener();
  Walked w;
  for (auto _ : state) w = walk_file(*opener, kEnron, nullptr);
  state.counters["mails/s"] = benchmark::Counter(static_cast<double>(w.mails), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(w.bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["mails"] = static_cast<double>(w.mails);
  state.counters["attachments"] = static_cast<double>(w.attachments);
}
BENCHMARK(BM_ReadMailAndAttachments)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's own checks of every mail and every attachment (their blocks' CRCs), as the job makes
// them before taking a mail, without reading the mails: beside BM_ReadMailAndAttachments in one
// run, what the checks add to the walk.
void BM_BlockChecksOfEveryMail(benchmark::State& state) {
  auto opener = pst::libpff_opener();
  std::uint64_t checked = 0, damaged = 0;
  for (auto _ : state) {
    checked = damaged = 0;
    auto file = opener->open(kEnron, pst::PstFormat::Unicode);
    auto store = (*file)->open_store();
    pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, pst::FolderHandle& f) {
      for (std::size_t row = 0; row < f.message_rows().value_or(0); ++row) {
        std::uint32_t node = 0;
        auto m = f.open_message(row, node);
        if (!m.ok()) continue;
        damaged += (*m)->intact() ? 0 : 1;
        ++checked;
        for (std::size_t a = 0; a < (*m)->attachment_rows().value_or(0); ++a) {
          auto att = (*m)->open_attachment(a);
          if (!att.ok()) continue;
          damaged += (*att)->intact() ? 0 : 1;
          ++checked;
        }
      }
    });
  }
  state.counters["checked"] = static_cast<double>(checked);
  state.counters["damaged"] = static_cast<double>(damaged);
}
BENCHMARK(BM_BlockChecksOfEveryMail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The attachments' text on one thread through the extractor (helpers for PDF, xls and Office).
void BM_ExtractAttachmentText(benchmark::State& state) {
  auto opener = pst::libpff_opener();
  std::vector<pst::RawAttachment> raw;
  walk_file(*opener, kEnron, &raw);
  yelto::extract::ExtractOptions options;
  options.helpers.path = KEL_EXTRACT_HELPER;
  yelto::extract::Extractor extractor(options);
  std::uint64_t chars = 0;
  for (auto _ : state) {
    chars = 0;
    for (const auto& a : raw) chars += pst::extract_attachment_text(extractor, a.name, a.bytes, a.size).size();
  }
  state.counters["attachments/s"] =
      benchmark::Counter(static_cast<double>(raw.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["text bytes"] = static_cast<double>(chars);
}
BENCHMARK(BM_ExtractAttachmentText)->Unit(benchmark::kMillisecond)->UseRealTime();

// mail_attachments through the dispatcher for the mail with the most attachments.
void BM_MailAttachmentsCommand(benchmark::State& state) {
  auto opener = pst::libpff_opener();
  std::uint32_t node = 0;
  std::size_t most = 0;
  auto file = opener->open(kEnron, pst::PstFormat::Unicode);
  auto store = (*file)->open_store();
  pst::walk_pst_folders(**store, *(*store)->ipm_subtree(), [&](const std::string&, pst::FolderHandle& f) {
    for (std::size_t row = 0; row < f.message_rows().value_or(0); ++row) {
      std::uint32_t id = 0;
      auto m = f.open_message(row, id);
      if (!m.ok()) continue;
      const auto rows = (*m)->attachment_rows();
      if (rows && *rows > most) {
        most = *rows;
        node = id;
      }
    }
  });
  yelto::app::AppHandle app;
  yelto::commands::Dispatcher dispatcher(yelto::commands::CommandServices{});
  std::string arg;
  json::Writer(arg).begin_object().key("id").string("pst:" + kEnron + "#" + std::to_string(node)).end_object();
  const auto input = yelto::app::CommandInput(json::parse(arg).value());
  for (auto _ : state) {
    auto out = dispatcher.invoke(app, "mail_attachments", input);
    if (!out || out->kind != yelto::app::CommandOutput::Kind::Json) state.SkipWithError("mail_attachments failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["attachments"] = static_cast<double>(most);
}
BENCHMARK(BM_MailAttachmentsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts the mails of the job's "index:timing".
class TimingSink final : public yelto::app::EventSink {
 public:
  void emit(const std::string& event, const std::string& payload) override {
    if (event != "index:timing") return;
    auto v = json::parse(payload);
    if (!v.ok()) return;
    auto get = [&](const char* k) { return v->as_object().find(k)->as_number().u64_value(); };
    mails = get("mails");
    attachments = get("attachments");
    walk_ms = get("walkMs");
    read_ms = get("readMs");
    extract_ms = get("extractMs");
  }
  std::uint64_t mails = 0, attachments = 0, walk_ms = 0, read_ms = 0, extract_ms = 0;
};

// The PST job over enron.pst into a new, empty data folder each iteration (its set-up and removal
// are not timed).
void BM_PstJobFromEmpty(benchmark::State& state) {
  namespace fs = std::filesystem;
  using namespace yelto;
  TimingSink sink;
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "kel-bench-pst-job-XXXXXX").string();
    const fs::path data = ::mkdtemp(tmpl.data());
    auto opened = state::Engine::open(data.string());
    if (!opened.ok()) {
      state.SkipWithError("cannot open the engine");
      break;
    }
    auto engine = std::make_shared<state::Engine>(std::move(opened).value());
    // The job writes only while its file is in the settings.
    auto config = engine->load_config();
    if (!config.ok()) {
      state.SkipWithError("cannot read the settings");
      break;
    }
    config->indexing.pst_paths = {kEnron};
    if (!engine->save_config(*config).ok()) {
      state.SkipWithError("cannot store the settings");
      break;
    }
    auto [jtx, jrx] = morvane::common::channel<app::Job>();
    auto [wtx, wrx] = morvane::common::channel<app::WatchCommand>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto st = std::make_shared<app::AppState>(
        paused, cancel,
        app::Engine(std::make_unique<jobs::testing::EngineIndex>(engine),
                    std::make_unique<jobs::testing::EngineStore>(engine)),
        std::move(jtx), std::move(wtx));
    auto handle = std::make_shared<app::AppHandle>();
    handle->manage(st);
    handle->events = &sink;
    extract::ExtractOptions options;
    options.helpers.path = KEL_EXTRACT_HELPER;
    {
      jobs::JobContext ctx(handle, paused, cancel, nullptr, options);
      state.ResumeTiming();
      pst::index_pst_file(ctx, kEnron);
      state.PauseTiming();
    }
    handle->state().engine.lock()->close();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.counters["mails/s"] =
      benchmark::Counter(static_cast<double>(sink.mails), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["mails"] = static_cast<double>(sink.mails);
  state.counters["attachments"] = static_cast<double>(sink.attachments);
  // The last run's own timing event: the walk, and within it reading and extracting attachments.
  state.counters["walkMs"] = static_cast<double>(sink.walk_ms);
  state.counters["readMs"] = static_cast<double>(sink.read_ms);
  state.counters["extractMs"] = static_cast<double>(sink.extract_ms);
}
BENCHMARK(BM_PstJobFromEmpty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
