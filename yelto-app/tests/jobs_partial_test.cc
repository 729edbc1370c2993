// A file whose text was read in part, through the real folder job and single-file job and the real
// extraction helper: its document holds the words before the point its reader stopped at, its row
// keeps why the rest is missing beside its signature (so it is not read again until it changes),
// every pass tells it among what the folder could not read, and a change that reads it whole, or
// removes it, ends that.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yelto-app/src/main/jobs/folder_job.h"
#include "yelto-app/src/main/jobs/worker.h"
#include "yelto-app/tests/jobs_fixture.h"

namespace yelto::jobs::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kTime = 1'700'000'000;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KEL_EXTRACT_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& bytes, std::int64_t secs) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  set_mtime(path, secs);
}

std::vector<Event> folder_states(const std::vector<Event>& events) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.name == kFolderStateEvent) out.push_back(e);
  }
  return out;
}

// The rows of "unread" below `folder`.
std::vector<state::MtimeRow> notes(Rig& rig, const std::string& folder) {
  auto rows = rig.engine->unread_with_prefix(folder);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? std::move(rows).value() : std::vector<state::MtimeRow>{};
}

TEST(FileReadInPart, KeepsItsFirstWordsIsToldFromPassToPassAndUntilReadWhole) {
  Rig rig;
  rig.extraction.helpers.path = KEL_EXTRACT_HELPER;
  const std::string docs = rig.files / "docs";
  fs::create_directories(docs);
  rig.configure({docs});
  const std::string informe = docs + "/informe.docx";
  const std::string vacio = docs + "/vacio.pdf";
  put(informe, fixture("report_cut_paragraph.docx"), kTime);
  put(vacio, "", kTime);
  const std::string why = "word/document.xml: XML ilegible a partir de un punto";

  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(rig.hits("pingüino"), 1u) << "the words before the point are found";
  EXPECT_EQ(rig.hits("cuatro"), 0u) << "those after it are not";
  EXPECT_EQ(rig.rows().at(informe), state::file_signature(kTime * 1000, fs::file_size(informe)));
  EXPECT_EQ(notes(rig, docs), (std::vector<state::MtimeRow>{{informe, "\t" + why}, {vacio, "el fichero está vacío"}}));
  const std::string told = R"({"path":")" + docs + R"(","complete":false,"unread":[{"path":")" + informe +
                           R"(","why":"textPart"},{"path":")" + vacio + R"(","why":"text"}]})";
  EXPECT_EQ(folder_states(rig.events.take()), (std::vector<Event>{{kFolderStateEvent, told}}));

  // Its signature is stored: the next pass does not read it again, and tells it again.
  index_folders(rig.ctx(), {docs});
  const std::vector<Event> again = rig.events.take();
  EXPECT_NE(std::find(again.begin(), again.end(), progress_event(0, 0)), again.end());
  EXPECT_EQ(folder_states(again), (std::vector<Event>{{kFolderStateEvent, told}}));

  // Mended: a change reads it whole, and the folder names it no more.
  put(informe, fixture("report.docx"), kTime + 60);
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{informe}});
  EXPECT_EQ(rig.hits("cuatro"), 1u);
  EXPECT_EQ(notes(rig, docs), (std::vector<state::MtimeRow>{{vacio, "el fichero está vacío"}}));
  EXPECT_EQ(folder_states(rig.events.take()),
            (std::vector<Event>{{kFolderStateEvent, R"({"path":")" + docs + R"(","complete":false,"unread":[{"path":")" +
                                                        vacio + R"(","why":"text"}]})"}}));

  // Damaged again, seen by a change: its words after the point leave with its old document.
  put(informe, fixture("report_cut_paragraph.docx"), kTime + 120);
  run_job(rig.ctx(), {}, app::Job{app::Job::UpsertFile{informe}});
  EXPECT_EQ(rig.hits("cuatro"), 0u);
  EXPECT_EQ(rig.hits("pingüino"), 1u);
  EXPECT_EQ(notes(rig, docs), (std::vector<state::MtimeRow>{{informe, "\t" + why}, {vacio, "el fichero está vacío"}}));
  // The next pass tells it again.
  index_folders(rig.ctx(), {docs});
  EXPECT_EQ(folder_states(rig.events.take()), (std::vector<Event>{{kFolderStateEvent, told}}));

  // Removed: its note goes with its row, and the folder names it no more.
  fs::remove(informe);
  run_job(rig.ctx(), {}, app::Job{app::Job::RemoveFile{informe}});
  EXPECT_EQ(notes(rig, docs), (std::vector<state::MtimeRow>{{vacio, "el fichero está vacío"}}));
  EXPECT_EQ(rig.rows().count(informe), 0u);
}

}  // namespace
}  // namespace yelto::jobs::testing
