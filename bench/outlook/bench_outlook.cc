// The Outlook bridge's reading side: mail lines as the synchronisation script prints them (read,
// decoded, parsed and turned into documents) and folder lines for the folder picker. Each runs
// once through a stand-in "powershell" on PATH that prints a prepared file (the process start and
// the pipe included) and once over the same lines in memory (the readers alone). The
// synchronisation job runs the mail lines end to end into an empty index.
//
// Reproduce: scripts/bench.sh bench_outlook
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <string>

#include "morvane-common/channel.h"
#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/mail/outlook/powershell.h"
#include "yelto-app/src/main/mail/outlook/records.h"
#include "yelto-app/src/main/mail/outlook/sync.h"
#include "yelto-app/src/main/mail/outlook/sync_job.h"
#include "yelto-app/src/main/platform/process.h"
#include "yelto-app/src/main/shell/app_state.h"
#include "yelto-app/tests/jobs_engine_handles.h"

namespace {

namespace outlook = yelto::outlook;
namespace json = morvane::common::json;

constexpr int kMails = 3000;
constexpr int kFolders = 20000;

// A folder with a stand-in "powershell" that prints the file "out" beside it, put first on PATH.
struct Stand {
  std::string dir;
  Stand() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-outlook-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    std::ofstream(dir + "/powershell") << "#!/bin/sh\nexec cat '" + dir + "/out'\n";
    ::chmod((dir + "/powershell").c_str(), 0755);
    std::filesystem::create_directories(dir + "/Yelto/outlookatt");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir + ":" + (path ? path : "")).c_str(), 1);
  }
  void print(const std::string& text) const { std::ofstream(dir + "/out", std::ios::binary) << text; }
};

const Stand& stand() {
  static Stand s;
  return s;
}

// Mails of a realistic shape: a few hundred bytes to a few KiB of body, a third with attachments
// (not saved: the sync is measured without extraction).
std::string mail_lines() {
  std::mt19937 rng(7);
  const std::string words[] = {"informe", "reunión", "presupuesto", "cliente", "entrega", "factura", "semana",
                               "proyecto", "revisión", "acuerdo", "pedido", "año"};
  std::string out;
  for (int i = 0; i < kMails; ++i) {
    std::string body;
    const int n = 40 + static_cast<int>(rng() % 400);
    for (int w = 0; w < n; ++w) body += words[rng() % 12] + (w % 17 == 16 ? "\\r\\n" : " ");
    // A 64-digit entry id, distinct for every mail (the buffer holds the terminating NUL too).
    char id[65];
    std::snprintf(id, sizeof id, "00000000%056X", i);
    out += "{\"id\":\"" + std::string(id) + "\",\"folder\":\"Buzón/Bandeja de entrada\",\"subject\":\"Asunto " +
           std::to_string(i) + "\",\"sender\":\"Ana Pérez\",\"senderEmail\":\"ana@example.org\",\"to\":\"Luis; Marta\","
           "\"body\":\"" + body + "\",\"receivedMs\":" + std::to_string(1700000000000LL + i * 60000LL) +
           ",\"attachments\":[";
    if (i % 3 == 0) out += "{\"name\":\"adjunto.pdf\",\"path\":\"\"},{\"name\":\"foto.png\",\"path\":\"\"}";
    out += "]}\r\n";
  }
  return out;
}

std::string folder_lines() {
  std::string out;
  for (int i = 0; i < kFolders; ++i)
    out += "{\"path\":\"Buzón/Proyectos/Cliente " + std::to_string(i / 100) + "/Carpeta " + std::to_string(i) +
           "\",\"count\":-1}\r\n";
  return out;
}

class CountingSink final : public outlook::MailSink {
 public:
  std::uint64_t docs = 0, bytes = 0;
  bool upsert(const yelto::extract::IndexDocument& d) override {
    ++docs;
    bytes += d.body.size();
    return true;
  }
  bool commit(std::vector<std::pair<std::string, std::string>>& rows) override {
    rows.clear();
    return true;
  }
};

void BM_SyncMailLinesThroughPowerShell(benchmark::State& state) {
  const std::string lines = mail_lines();
  stand().print(lines);
  yelto::platform::PosixProcessLauncher launcher;
  outlook::SyncIo io;
  io.processes = &launcher;
  io.temp_dir = stand().dir + "/Yelto";
  for (auto _ : state) {
    CountingSink sink;
    std::uint64_t counter = 0;
    std::vector<std::pair<std::string, std::string>> rows;
    auto r = outlook::sync_outlook_mail(io, {0, stand().dir + "/Yelto/outlookatt", ""}, sink, counter, rows);
    if (!r.read.ok() || *r.read != kMails) state.SkipWithError("wrong mail count");
    benchmark::DoNotOptimize(sink.docs);
  }
  state.SetItemsProcessed(state.iterations() * kMails);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_SyncMailLinesThroughPowerShell)->Unit(benchmark::kMillisecond);

// The synchronisation job end to end: the same 3,000 lines through the script, into a new, empty
// index each iteration (documents, commits every 300 mails, rows, cursor); set-up not timed.
struct LastOutlookState final : public yelto::app::EventSink {
  void emit(const std::string& event, const std::string& payload) override {
    if (event == "outlook:state") last = payload;
  }
  std::string last;
};

void BM_SyncJobIntoEmptyIndex(benchmark::State& state) {
  namespace fs = std::filesystem;
  using namespace yelto;
  LastOutlookState outcome;
  stand().print(mail_lines());
  platform::PosixProcessLauncher launcher;
  outlook::OutlookJobIo io;
  io.processes = &launcher;
  io.temp_dir = stand().dir + "/Yelto";
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = (fs::temp_directory_path() / "kel-bench-outlook-job-XXXXXX").string();
    const fs::path data = ::mkdtemp(tmpl.data());
    auto opened = state::Engine::open(data.string());
    if (!opened.ok()) {
      state.SkipWithError("cannot open the engine");
      break;
    }
    auto engine = std::make_shared<state::Engine>(std::move(opened).value());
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
    handle->events = &outcome;
    {
      jobs::JobContext ctx(handle, paused, cancel);
      state.ResumeTiming();
      outlook::run_outlook_sync(ctx, true, io);
      state.PauseTiming();
    }
    const auto rows = engine->count_keys_with_prefix("outlook:");
    if (!rows.ok() || *rows < static_cast<std::uint64_t>(kMails)) {
      std::fprintf(stderr, "%s\n", outcome.last.c_str());
      state.SkipWithError("mails missing from the index");
      break;
    }
    handle->state().engine.lock()->close();
    fs::remove_all(data);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMails);
}
BENCHMARK(BM_SyncJobIntoEmptyIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MailLinesInMemory(benchmark::State& state) {
  const std::string lines = mail_lines();
  for (auto _ : state) {
    std::uint64_t docs = 0;
    std::size_t pos = 0;
    while (pos < lines.size()) {
      const std::size_t nl = lines.find('\n', pos);
      auto text = outlook::record_candidate(std::string_view(lines).substr(pos, nl - pos));
      pos = nl + 1;
      if (!text) continue;
      auto mail = outlook::parse_out_mail_line(*text);
      if (!mail.ok()) continue;
      auto doc = outlook::mail_document(*mail);
      docs += 1 + mail->attachments.size();
      for (std::size_t i = 0; i < mail->attachments.size(); ++i)
        benchmark::DoNotOptimize(outlook::attachment_document(*mail, i, ""));
      benchmark::DoNotOptimize(doc);
    }
    if (docs == 0) state.SkipWithError("nothing read");
  }
  state.SetItemsProcessed(state.iterations() * kMails);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_MailLinesInMemory)->Unit(benchmark::kMillisecond);

// The folder picker's whole command: settings read, script written, PowerShell run, 20,000 lines
// read and parsed, the answer written as JSON.
void BM_OutlookFoldersCommand(benchmark::State& state) {
  stand().print(folder_lines());
  yelto::platform::PosixProcessLauncher launcher;
  yelto::commands::CommandServices services;
  services.processes = &launcher;
  services.temp_dir = stand().dir + "/Yelto";
  yelto::commands::Dispatcher dispatcher(services);
  auto [jt, jr] = morvane::common::channel<yelto::app::Job>();
  auto [wt, wr] = morvane::common::channel<yelto::app::WatchCommand>();
  // The settings come from the shell's in-memory stand-in store (defaults: no selected folder).
  auto backend = yelto::app::stub_engine_backend();
  auto index = backend->open_index_folder(stand().dir + "/data/index");
  auto store = backend->open_state_store(stand().dir + "/data/state.halv");
  if (!index.ok() || !store.ok()) {
    state.SkipWithError("no stand-in engine");
    return;
  }
  yelto::app::AppHandle app;
  app.manage(std::make_shared<yelto::app::AppState>(
      std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
      yelto::app::Engine(std::move(index).value(), std::move(store).value()), std::move(jt), std::move(wt)));
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto out = dispatcher.invoke(app, "outlook_folders", yelto::app::CommandInput(json::parse("{}").value()));
    if (!out || out->kind != yelto::app::CommandOutput::Kind::Json) state.SkipWithError(out ? out->data.c_str() : "none");
    answer_bytes = out ? out->data.size() : 0;
  }
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_OutlookFoldersCommand)->Unit(benchmark::kMillisecond);

void BM_FolderLinesInMemory(benchmark::State& state) {
  const std::string lines = folder_lines();
  for (auto _ : state) {
    std::vector<outlook::OutFolder> folders;
    std::size_t pos = 0;
    while (pos < lines.size()) {
      const std::size_t nl = lines.find('\n', pos);
      auto text = outlook::record_candidate(std::string_view(lines).substr(pos, nl - pos));
      pos = nl + 1;
      if (!text) continue;
      auto f = outlook::parse_out_folder_line(*text);
      if (f.ok()) folders.push_back(std::move(f).value());
    }
    if (folders.size() != kFolders) state.SkipWithError("wrong folder count");
  }
  state.SetItemsProcessed(state.iterations() * kFolders);
}
BENCHMARK(BM_FolderLinesInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
