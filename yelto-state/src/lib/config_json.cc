/*
 * Converts the settings tree to and from JSON. Each reader pairs a field table with a switch:
 * json::read_record reports a field by its index in the table, and the switch stores the value in
 * the matching member. read_config calls the section readers, which call the readers of nested
 * records, and the first error ends the whole read. Writing goes the other way in a single pass
 * over one Writer, whose status is checked once at the end. A change to a record therefore has to
 * touch its table, its switch and write_config together.
 */
#include "yelto-state/src/lib/config_json.h"

#include <cmath>

#include "morvane-common/json.h"

namespace yelto::state {

using json::Field;
using json::JsonResult;
using json::JsonStatus;
using json::Presence;
using json::RecordShape;
using json::Source;
using json::Writer;
using morvane::common::err;
using morvane::common::Unit;

namespace {

// The position of an entry is the case number in read_indexing: "paths" is 0 and "listedLeads" is
// 11. Inserting an entry in the middle shifts all later cases, and since many neighbours share a
// type, a mismatch would compile and put values in the wrong members. The other tables here are
// tied to their readers in the same way.
constexpr Field kIndexingFields[] = {
    {"paths"},
    {"disabledPaths", Presence::Optional},
    {"pstPaths"},
    {"excluded"},
    {"fileTypes"},
    {"cloudOptIn"},
    {"pollingIntervalSec"},
    {"debounceMs"},
    {"commitEverySec"},
    {"commitEveryDocs"},
    {"writerHeapMb"},
    {"listedLeads", Presence::Optional},
};
constexpr Field kMailFields[] = {
    {"enabled"},
    {"account", Presence::ObjectOptional},
    {"outlookEnabled", Presence::Optional},
    {"outlookCursorMs", Presence::Optional},
    {"outlookFolders", Presence::Optional},
};
// The key "default" is a C++ keyword, so its member is called default_language; the table and
// write_config must both keep the JSON spelling.
constexpr Field kLanguageFields[] = {{"ui"}, {"content"}, {"default"}};
constexpr Field kUiFields[] = {{"theme"}, {"density"},      {"hotkey"},     {"view"},
                               {"preview"}, {"columnWidths"}, {"sortDefault"}};
constexpr Field kPreviewFields[] = {{"visible"}, {"position"}, {"splitRight"}, {"splitBottom"}};
constexpr Field kSortFields[] = {{"field"}, {"dir"}};
constexpr Field kCacheFields[] = {{"previewMb"}, {"extractedTextMb"}, {"prefetchN"}};
constexpr Field kSearchesFields[] = {{"recent"}, {"saved"}};
// The three optional keys leave an empty type list and empty texts when absent, so a saved search
// with just a name and a query can be read.
constexpr Field kSavedSearchFields[] = {
    {"name"},
    {"query"},
    {"types", Presence::Optional},
    {"scope", Presence::Optional},
    {"searchIn", Presence::Optional},
};
// The order here is also the order in which write_config emits the sections. A text without
// "searches" gives empty recent and saved lists.
constexpr Field kConfigFields[] = {
    {"version"}, {"indexing"}, {"mail"}, {"language"},
    {"ui"},      {"cache"},    {"searches", Presence::Optional},
};

constexpr RecordShape kIndexingRecord{"Indexing", kIndexingFields};
constexpr RecordShape kMailRecord{"Mail", kMailFields};
constexpr RecordShape kLanguageRecord{"LanguageCfg", kLanguageFields};
constexpr RecordShape kUiRecord{"Ui", kUiFields};
constexpr RecordShape kPreviewRecord{"PreviewPrefs", kPreviewFields};
constexpr RecordShape kSortRecord{"SortDefault", kSortFields};
constexpr RecordShape kCacheRecord{"Cache", kCacheFields};
constexpr RecordShape kSearchesRecord{"Searches", kSearchesFields};
constexpr RecordShape kSavedSearchRecord{"SavedSearch", kSavedSearchFields};
constexpr RecordShape kConfigRecord{"Config", kConfigFields};

// Starts from a value-initialised record, so an optional key that is absent keeps its empty value,
// not the one default_indexing would give. A failed read inside the callback is passed out through
// read_record and returned from here, so a half-filled record never reaches the caller.
JsonResult<Indexing> read_indexing(Source& src) {
  Indexing v;
  KEL_TRY_STATUS(json::read_record(src, kIndexingRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.paths = KEL_TRY(json::read_string_list(in)); break;
      case 1: v.disabled_paths = KEL_TRY(json::read_string_list(in)); break;
      case 2: v.pst_paths = KEL_TRY(json::read_string_list(in)); break;
      case 3: v.excluded = KEL_TRY(json::read_string_list(in)); break;
      case 4: v.file_types = KEL_TRY(json::read_string_list(in)); break;
      case 5: v.cloud_opt_in = KEL_TRY(json::read_string_list(in)); break;
      case 6: v.polling_interval_sec = KEL_TRY(json::read_u64(in)); break;
      case 7: v.debounce_ms = KEL_TRY(json::read_u64(in)); break;
      case 8: v.commit_every_sec = KEL_TRY(json::read_u64(in)); break;
      case 9: v.commit_every_docs = KEL_TRY(json::read_u64(in)); break;
      case 10: v.writer_heap_mb = KEL_TRY(json::read_u64(in)); break;
      case 11:
        // The map is filled entry by entry, and assignment through operator[] lets a later entry
        // with the same folder text replace the earlier one.
        KEL_TRY_STATUS(json::read_map(in, [&](std::string&& root, Source& in2) -> JsonStatus {
          v.listed_leads[std::move(root)] = KEL_TRY(json::read_string(in2));
          return Unit{};
        }));
        break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<Mail> read_mail(Source& src) {
  Mail v;
  KEL_TRY_STATUS(json::read_record(src, kMailRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.enabled = KEL_TRY(json::read_bool(in)); break;
      // A JSON null is accepted here and leaves the account unset, which is distinct from an
      // account holding an empty text.
      case 1: v.account = KEL_TRY(json::read_nullable(in, json::read_string)); break;
      case 2: v.outlook_enabled = KEL_TRY(json::read_bool(in)); break;
      // The cursor is signed, unlike the intervals and sizes in the other records, so it is read
      // with read_i64 and must be written with i64.
      case 3: v.outlook_cursor_ms = KEL_TRY(json::read_i64(in)); break;
      case 4: v.outlook_folders = KEL_TRY(json::read_string_list(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<LanguageCfg> read_language(Source& src) {
  LanguageCfg v;
  KEL_TRY_STATUS(json::read_record(src, kLanguageRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.ui = KEL_TRY(json::read_string(in)); break;
      case 1: v.content = KEL_TRY(json::read_string_list(in)); break;
      case 2: v.default_language = KEL_TRY(json::read_string(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<PreviewPrefs> read_preview(Source& src) {
  PreviewPrefs v;
  KEL_TRY_STATUS(json::read_record(src, kPreviewRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.visible = KEL_TRY(json::read_bool(in)); break;
      case 1: v.position = KEL_TRY(json::read_string(in)); break;
      // Both split values go through read_finite_f32 because to_json fails on a float that is not
      // finite: one accepted here would make the settings impossible to save again.
      case 2: v.split_right = KEL_TRY(read_finite_f32(in)); break;
      case 3: v.split_bottom = KEL_TRY(read_finite_f32(in)); break;
    }
    return Unit{};
  }));
  return v;
}

// An object of objects of u32; a key repeated in the text keeps its later value.
JsonResult<ColumnWidths> read_column_widths(Source& src) {
  ColumnWidths widths;
  KEL_TRY_STATUS(json::read_map(src, [&](std::string&& view, Source& in) -> JsonStatus {
    // Each view gets a fresh column map that replaces any earlier one whole, so repeated views are
    // not merged: {"list":{"a":10},"list":{"b":20}} yields just b = 20 for "list".
    std::map<std::string, std::uint32_t> columns;
    KEL_TRY_STATUS(json::read_map(in, [&](std::string&& column, Source& in2) -> JsonStatus {
      columns[std::move(column)] = KEL_TRY(json::read_u32(in2));
      return Unit{};
    }));
    // Stored after the inner map has been read in full; a bad width returns before this point.
    widths[std::move(view)] = std::move(columns);
    return Unit{};
  }));
  return widths;
}

// The nested records are read from the same source by their own readers, so an error inside
// "preview" or "columnWidths" fails the whole Ui record.
JsonResult<Ui> read_ui(Source& src) {
  Ui v;
  KEL_TRY_STATUS(json::read_record(src, kUiRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.theme = KEL_TRY(json::read_string(in)); break;
      case 1: v.density = KEL_TRY(json::read_string(in)); break;
      case 2: v.hotkey = KEL_TRY(json::read_string(in)); break;
      case 3: v.view = KEL_TRY(json::read_string(in)); break;
      case 4: v.preview = KEL_TRY(read_preview(in)); break;
      case 5: v.column_widths = KEL_TRY(read_column_widths(in)); break;
      case 6: v.sort_default = KEL_TRY(read_sort_default(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<Cache> read_cache(Source& src) {
  Cache v;
  KEL_TRY_STATUS(json::read_record(src, kCacheRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.preview_mb = KEL_TRY(json::read_u64(in)); break;
      case 1: v.extracted_text_mb = KEL_TRY(json::read_u64(in)); break;
      case 2: v.prefetch_n = KEL_TRY(json::read_u32(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<SavedSearch> read_saved_search(Source& src) {
  SavedSearch v;
  KEL_TRY_STATUS(json::read_record(src, kSavedSearchRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.name = KEL_TRY(json::read_string(in)); break;
      case 1: v.query = KEL_TRY(json::read_string(in)); break;
      case 2: v.types = KEL_TRY(json::read_string_list(in)); break;
      case 3: v.scope = KEL_TRY(json::read_string(in)); break;
      case 4: v.search_in = KEL_TRY(json::read_string(in)); break;
    }
    return Unit{};
  }));
  return v;
}

JsonResult<Searches> read_searches(Source& src) {
  Searches v;
  KEL_TRY_STATUS(json::read_record(src, kSearchesRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.recent = KEL_TRY(json::read_string_list(in)); break;
      case 1:
        // The elements below are appended, so the list is emptied first to make this case replace
        // the value, as the plain assignments in the other cases do.
        v.saved.clear();
        KEL_TRY_STATUS(json::read_array(in, [&](Source& el) -> JsonStatus {
          // An element is appended only once it has been read completely; one bad saved search
          // fails the whole list and is not skipped.
          v.saved.push_back(KEL_TRY(read_saved_search(el)));
          return Unit{};
        }));
        break;
    }
    return Unit{};
  }));
  return v;
}

// Writes the value for a key the caller has just emitted. An empty list comes out as an empty
// array, so the key is still present for the reader.
void write_strings(Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

}  // namespace

JsonResult<float> read_finite_f32(Source& src) {
  // The kind is checked before anything is consumed, so a text or null is reported as a wrong type
  // and not as a bad number.
  if (KEL_TRY(src.peek()) != json::Kind::Number) return err(json::invalid_type(src, "f32"));
  float f = 0;
  const json::Number n = KEL_TRY(src.read_number(&f));
  // A number too large for a float has become infinite by now: 1e39 is above the float maximum of
  // about 3.4e38 and is refused with the number as written in the message, while 0.42 passes as
  // the nearest float.
  if (!std::isfinite(f))
    return err(json::invalid_value(src, json::describe_number(n), "a finite f32"));
  return f;
}

// Takes any two texts; whether they name a known field or direction is not checked here.
JsonResult<SortDefault> read_sort_default(Source& src) {
  SortDefault v;
  KEL_TRY_STATUS(json::read_record(src, kSortRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.field = KEL_TRY(json::read_string(in)); break;
      case 1: v.dir = KEL_TRY(json::read_string(in)); break;
    }
    return Unit{};
  }));
  return v;
}

// The version number is stored as read and does not change how the rest is interpreted. No
// default_* function is consulted, so a missing optional section stays empty.
JsonResult<Config> read_config(Source& src) {
  Config v;
  KEL_TRY_STATUS(json::read_record(src, kConfigRecord, [&](std::size_t i, Source& in) -> JsonStatus {
    switch (i) {
      case 0: v.version = KEL_TRY(json::read_u32(in)); break;
      case 1: v.indexing = KEL_TRY(read_indexing(in)); break;
      case 2: v.mail = KEL_TRY(read_mail(in)); break;
      case 3: v.language = KEL_TRY(read_language(in)); break;
      case 4: v.ui = KEL_TRY(read_ui(in)); break;
      case 5: v.cache = KEL_TRY(read_cache(in)); break;
      case 6: v.searches = KEL_TRY(read_searches(in)); break;
    }
    return Unit{};
  }));
  return v;
}

// Does not report failure itself: a value the writer refuses shows up in w.status(), which the
// caller must check before using the text, as to_json does. Key spellings must match the field
// tables, because the readers skip names they do not know and a misspelt optional key would be
// lost silently.
void write_config(Writer& w, const Config& c) {
  w.begin_object();
  w.key("version").u64(c.version);

  const Indexing& ix = c.indexing;
  w.key("indexing").begin_object();
  w.key("paths"); write_strings(w, ix.paths);
  w.key("disabledPaths"); write_strings(w, ix.disabled_paths);
  w.key("pstPaths"); write_strings(w, ix.pst_paths);
  w.key("excluded"); write_strings(w, ix.excluded);
  w.key("fileTypes"); write_strings(w, ix.file_types);
  w.key("cloudOptIn"); write_strings(w, ix.cloud_opt_in);
  w.key("pollingIntervalSec").u64(ix.polling_interval_sec);
  w.key("debounceMs").u64(ix.debounce_ms);
  w.key("commitEverySec").u64(ix.commit_every_sec);
  w.key("commitEveryDocs").u64(ix.commit_every_docs);
  w.key("writerHeapMb").u64(ix.writer_heap_mb);
  // Left out when empty, which is possible because the key is optional: reading the text back
  // gives an empty map again, so the round trip still compares equal. The other optional keys are
  // written even when empty.
  if (!ix.listed_leads.empty()) {
    w.key("listedLeads").begin_object();
    for (const auto& [root, lead] : ix.listed_leads) w.key(root).string(lead);
    w.end_object();
  }
  w.end_object();

  const Mail& m = c.mail;
  w.key("mail").begin_object();
  w.key("enabled").boolean(m.enabled);
  w.key("account").optional_string(m.account);
  w.key("outlookEnabled").boolean(m.outlook_enabled);
  w.key("outlookCursorMs").i64(m.outlook_cursor_ms);
  w.key("outlookFolders"); write_strings(w, m.outlook_folders);
  w.end_object();

  const LanguageCfg& l = c.language;
  w.key("language").begin_object();
  w.key("ui").string(l.ui);
  w.key("content"); write_strings(w, l.content);
  w.key("default").string(l.default_language);
  w.end_object();

  const Ui& u = c.ui;
  w.key("ui").begin_object();
  w.key("theme").string(u.theme);
  w.key("density").string(u.density);
  w.key("hotkey").string(u.hotkey);
  w.key("view").string(u.view);
  w.key("preview").begin_object();
  w.key("visible").boolean(u.preview.visible);
  w.key("position").string(u.preview.position);
  // f32 keeps the value in float precision, matching the reader. With the options to_json sets, a
  // value that is not finite turns into an error.
  w.key("splitRight").f32(u.preview.split_right);
  w.key("splitBottom").f32(u.preview.split_bottom);
  w.end_object();
  w.key("columnWidths").begin_object();
  for (const auto& [view, columns] : u.column_widths) {
    w.key(view).begin_object();
    // Widths are 32-bit and are merely widened for the writer, so read_u32 can take each one back;
    // the same holds for version and prefetchN.
    for (const auto& [column, width] : columns) w.key(column).u64(width);
    w.end_object();
  }
  w.end_object();
  w.key("sortDefault").begin_object();
  w.key("field").string(u.sort_default.field);
  w.key("dir").string(u.sort_default.dir);
  w.end_object();
  w.end_object();

  w.key("cache").begin_object();
  w.key("previewMb").u64(c.cache.preview_mb);
  w.key("extractedTextMb").u64(c.cache.extracted_text_mb);
  w.key("prefetchN").u64(c.cache.prefetch_n);
  w.end_object();

  w.key("searches").begin_object();
  w.key("recent"); write_strings(w, c.searches.recent);
  w.key("saved").begin_array();
  for (const SavedSearch& s : c.searches.saved) {
    w.begin_object();
    w.key("name").string(s.name);
    w.key("query").string(s.query);
    w.key("types"); write_strings(w, s.types);
    w.key("scope").string(s.scope);
    w.key("searchIn").string(s.search_in);
    w.end_object();
  }
  w.end_array();
  w.end_object();

  w.end_object();
}

morvane::common::Result<std::string, json::Error> Config::to_json() const {
  std::string out;
  // The writer appends to `out`, so `out` is declared first and outlives it. NonFinite::Error
  // makes a NaN or infinite split fail the save.
  Writer w(out, json::WriterOptions{json::Style::Compact, json::NonFinite::Error});
  write_config(w, *this);
  // Must come before the return: on failure the partial text in `out` is dropped and the caller
  // gets the error instead.
  KEL_TRY_STATUS(w.status());
  return out;
}

morvane::common::Result<Config, json::Error> Config::from_json(std::string_view text) {
  return json::read_text(text, [](Source& src) { return read_config(src); });
}

}  // namespace yelto::state
