// Helpers shared by the state and engine tests: a fresh temporary folder removed at the end, and
// raw rows written straight into a database file (what another version of the program, or damage,
// may have left there).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "halv/halv.h"

namespace yelto::state::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string tpl = (std::filesystem::temp_directory_path() / "kel-state-XXXXXX").string();
    if (::mkdtemp(tpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Inserts the rows into `table` of the database file at `path` in one commit, then closes it.
inline void write_raw_rows(const std::string& path, const std::string& table,
                           const std::vector<std::pair<std::string, std::string>>& rows) {
  auto db = halv::Database::create(path);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto txn = db->begin_write();
  ASSERT_TRUE(txn.ok());
  {
    auto t = txn->open_table(table);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    for (const auto& [k, v] : rows) ASSERT_TRUE(t->insert(k, v).ok());
  }
  ASSERT_TRUE(txn->commit().ok());
}

}  // namespace yelto::state::testing
