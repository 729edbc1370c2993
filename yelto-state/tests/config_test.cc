/*
 * Pins the values default_config returns, and checks that its indexing, language and ui sections
 * equal what their own default functions return. The preview's split sizes are compared bit by bit
 * through a small helper. The last test leaves the defaults aside and fixes the order in which the
 * column width map is walked.
 */
#include "yelto-state/src/lib/config.h"

#include <gtest/gtest.h>

#include <cstring>

namespace yelto::state {
namespace {

// Copies the float's bytes with memcpy, since reading them through a cast pointer would be
// undefined behaviour.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

TEST(Config, FreshDefaults) {
  const Config c = default_config();
  EXPECT_EQ(c.version, 1u);

  const std::vector<std::string> types = {"pdf",  "docx", "xlsx", "xlsm",     "xls",  "pptx",
                                          "txt",  "csv",  "md",   "markdown", "html", "htm",
                                          "png",  "jpg",  "jpeg", "gif",      "webp", "bmp",
                                          "svg",  "ico",  "tif",  "tiff"};
  // Vector equality looks at order too, so moving an entry fails just as adding or dropping one
  // does.
  EXPECT_EQ(c.indexing.file_types, types);
  EXPECT_TRUE(c.indexing.paths.empty());
  EXPECT_TRUE(c.indexing.disabled_paths.empty());
  EXPECT_EQ(c.indexing.polling_interval_sec, 300u);
  EXPECT_EQ(c.indexing.debounce_ms, 300u);
  EXPECT_EQ(c.indexing.commit_every_sec, 5u);
  EXPECT_EQ(c.indexing.commit_every_docs, 5000u);
  EXPECT_EQ(c.indexing.writer_heap_mb, 512u);

  EXPECT_EQ(c.mail, Mail{});
  EXPECT_FALSE(c.mail.account.has_value());

  EXPECT_EQ(c.language.ui, "es");
  EXPECT_EQ(c.language.content, (std::vector<std::string>{"es", "en"}));
  EXPECT_EQ(c.language.default_language, "es");

  EXPECT_EQ(c.ui.theme, "system");
  EXPECT_EQ(c.ui.density, "comfortable");
  EXPECT_EQ(c.ui.hotkey, "Alt+Space");
  EXPECT_EQ(c.ui.view, "list");
  EXPECT_TRUE(c.ui.preview.visible);
  EXPECT_EQ(c.ui.preview.position, "right");
  // The bit patterns are the 32-bit floats nearest to 0.42 and 0.3; even a neighbouring float
  // fails.
  EXPECT_EQ(bits(c.ui.preview.split_right), 0x3ED70A3Du);
  EXPECT_EQ(bits(c.ui.preview.split_bottom), 0x3E99999Au);
  EXPECT_TRUE(c.ui.column_widths.empty());
  EXPECT_EQ(c.ui.sort_default, (SortDefault{"relevance", "desc"}));
  EXPECT_EQ(c.ui.sort_default, default_sort());

  EXPECT_EQ(c.cache, (Cache{512, 512, 8}));
  EXPECT_EQ(c.searches, Searches{});
}

TEST(Config, DefaultsAreBuiltFromTheirOwnFunctions) {
  const Config c = default_config();
  EXPECT_EQ(c.indexing, default_indexing());
  EXPECT_EQ(c.language, default_language());
  EXPECT_EQ(c.ui, default_ui());
}

TEST(Config, ColumnWidthKeysOrderByBytes) {
  Ui u;
  u.column_widths["b"]["x"] = 1;
  u.column_widths["B"]["x"] = 2;
  u.column_widths["a"]["x"] = 3;
  u.column_widths["\xc3\xa9"]["x"] = 4;  // é: a non-ASCII lead byte sorts after every ASCII key
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.column_widths) keys.push_back(k);
  // The first bytes 0x42, 0x61, 0x62 and 0xC3 decide, so upper case comes before lower case
  // whatever the insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace yelto::state
