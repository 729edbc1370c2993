/*
 * Turns the bytes of Word, PowerPoint and Excel packages (docx, pptx, xlsx) into plain text. Each
 * reader opens the ZIP archive, finds the XML parts it needs and walks them. A package that cannot
 * be opened is an error, while a lost slide, sheet or rest of a part costs its own words and is
 * told in the partial note. For a workbook, XlsxWorkbook::open first gathers the sheet list,
 * number formats and shared strings, because sheet_text needs them to turn cells into text;
 * SheetCells then orders each sheet's cells and holds them to the text limit.
 */
#include "yelto-extract/src/lib/office.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/xml.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Result;

namespace {

constexpr char kDocumentPart[] = "word/document.xml";

// The text runs of one part, read in part when its XML stops being readable part way.
ReaderText part_text_runs(std::string_view part, std::string_view xml) {
  bool stopped = false;
  ReaderText read{xml_text_runs(xml, &stopped), std::nullopt};
  if (stopped) read.partial = xml_stopped_reason(part);
  return read;
}

}  // namespace

// Only the main part is read, so text that Word stores in parts of its own, such as headers and
// footnotes, is not in the result. A main part that cannot be read is an error, but one whose XML
// breaks off still gives the text before the break.
Result<ReaderText, std::string> docx_text(ZipArchive& archive) {
  const std::string xml = KEL_TRY(archive.read_text(kDocumentPart));
  return part_text_runs(kDocumentPart, xml);
}

Result<ReaderText, std::string> docx_text(std::string_view bytes, std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  return docx_text(archive);
}

// The slides keep the order of the names given and are not sorted by number: slide10.xml stays
// before slide2.xml if the archive lists it first.
std::vector<std::string> pptx_slide_parts(const std::vector<std::string>& entry_names) {
  static constexpr std::string_view kPrefix = "ppt/slides/slide";
  static constexpr std::string_view kSuffix = ".xml";
  std::vector<std::string> slides;
  for (const std::string& name : entry_names) {
    const std::string_view n(name);
    // The prefix is 16 characters long, so the length test also keeps the subtraction for the
    // suffix from wrapping. "ppt/slides/slide3.xml" passes; "ppt/slides/_rels/slide3.xml.rels"
    // already fails at the prefix.
    if (n.size() >= 16 && n.substr(0, kPrefix.size()) == kPrefix &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      slides.push_back(name);
    }
  }
  return slides;
}

Result<ReaderText, std::string> pptx_text(std::string_view bytes, std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  return pptx_text(archive);
}

// An error only when slides exist and none of them could be read; the first slide's error then
// stands for all. A presentation without slide parts gives an empty text.
Result<ReaderText, std::string> pptx_text(ZipArchive& archive) {
  ReaderText read;
  PartialNote stops;
  std::optional<std::string> first_error;
  bool any_read = false;
  for (const std::string& slide : pptx_slide_parts(archive.entry_names())) {
    // A slide that cannot be read costs the presentation that slide's words, not the others'.
    auto xml = archive.read_text(slide);
    if (!xml.ok()) {
      if (!first_error) first_error = xml.error();
      stops.add(format("{}: {}", slide, xml.error()));
      continue;
    }
    any_read = true;
    ReaderText runs = part_text_runs(slide, *xml);
    read.text += runs.text;
    // Without this space the last word of one slide and the first of the next would run together.
    read.text.push_back(' ');
    if (runs.partial) stops.add(std::move(*runs.partial));
  }
  if (!any_read && first_error) return err(std::move(*first_error));
  read.partial = stops.why();
  return read;
}

std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // whatever the locale: 0.1 gives "0.1". That is at most 24 characters for a double, so the
  // buffer always suffices and the error code needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::optional<std::string> serial_date_text(double serial, bool date1904, bool date, bool time) {
  // Serial 2958465 is 9999-12-31 in the 1900 system, the last day of a four-digit year. The bound
  // also keeps the product below inside what llround can return. Callers show a refused value as a
  // plain number.
  if (!std::isfinite(serial) || serial < 0 || serial >= 2958466) return std::nullopt;
  // Whole seconds, rounded, as spreadsheets show them.
  auto seconds = static_cast<std::int64_t>(std::llround(serial * 86400.0));
  // Day and time are split only after rounding, so a time just short of midnight carries into the
  // next day: 0.999999 is 86399.91 seconds, rounds to 86400 and becomes day 1 at 00:00:00.
  std::int64_t days = seconds / 86400;
  const std::int64_t secs = seconds % 86400;
  // Days from 1970-01-01. The 1900 system counts a 29 February 1900 that never was (serial 60):
  // serials from 61 on are one day ahead, and 60 itself is shown as 1900-02-28 here.
  std::int64_t unix_days;
  if (date1904) {
    unix_days = days - 24107;  // 1904-01-01 is serial 0
  } else {
    if (days >= 61) days -= 1;
    unix_days = days - 25568;  // 1899-12-31 is serial 0
  }
  // Civil date from a day count (proleptic Gregorian).
  const std::int64_t z = unix_days + 719468;
  // Years are counted from 1 March here, so a leap day falls at the end of its year, and eras are
  // blocks of 400 years. Serial 45292 of the 1900 system gives unix_days 19723 and z 739191: era
  // 5, doe 8706, yoe 23, doy 306, mp 10, hence day 1, month 1. January and February belong to the
  // next civil year, so y is 2000 + 23 + 1 = 2024.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char buf[96];
  std::string out;
  if (date) {
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d));
    out += buf;
  }
  if (time) {
    // The separating space is written only when a date stands before the time: "2024-01-01
    // 12:00:00" for 45292.5 with both, "12:00:00" with the time alone.
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", date ? " " : "",
                  static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                  static_cast<long long>(secs % 60));
    out += buf;
  }
  return out;
}

// Ids below 164 are the built-in formats and are settled by the id alone; `code` is looked at only
// from 164 on, and an empty one there means a plain number.
NumberShown shown_by_format(std::uint32_t id, std::string_view code) {
  using Shown = NumberShown;
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) return Shown::Date;
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return Shown::Time;
  if (id == 22) return Shown::DateTime;
  if (id < 164) return Shown::Number;
  // A custom code: look at its letters outside quoted text, escapes and [brackets] (colours,
  // conditions and elapsed-time markers).
  bool date = false, time = false;
  bool quoted = false;
  int bracket = 0;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    // Letters in quotes are text to show, not date fields: 0 "days" stays a plain number although
    // it holds d, y and s.
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    if (c == '"') {
      quoted = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal
    } else if (c == '[') {
      ++bracket;
      // [h], [mm], [ss]: elapsed time
      if (i + 1 < code.size() && (code[i + 1] == 'h' || code[i + 1] == 'H' || code[i + 1] == 's' ||
                                  code[i + 1] == 'S' || code[i + 1] == 'm' || code[i + 1] == 'M')) {
        time = true;
      }
    } else if (c == ']') {
      if (bracket > 0) --bracket;
    } else if (bracket == 0) {
      switch (c) {
        case 'y': case 'Y': case 'd': case 'D': date = true; break;
        case 'h': case 'H': case 's': case 'S': time = true; break;
        // The scan runs left to right, so in "h:mm" the h has set `time` before the m is met and
        // no date is claimed, while the m of "yyyy-mm" finds no time and counts as a month.
        case 'm': case 'M': date = date || !time; break;  // months unless beside hours or seconds
        default: break;
      }
    }
    // A semicolon in quotes or after a backslash never gets here, as those branches step over it;
    // only one that separates sections ends the scan.
    if (c == ';') break;  // the first section decides
  }
  if (date && time) return Shown::DateTime;
  if (date) return Shown::Date;
  if (time) return Shown::Time;
  return Shown::Number;
}

// Gives one entry for each cell format, in the same order, since cells name their format by its
// position. Each distinct id has its code scanned and counted in `looked_at` once: a thousand cell
// formats sharing id 164 cost one scan and otherwise only map lookups. An id without a code is
// judged by the id alone.
std::vector<NumberShown> shown_by_styles(const std::vector<std::uint32_t>& format_ids,
                                         const std::unordered_map<std::uint32_t, std::string>& codes,
                                         std::uint64_t& looked_at) {
  std::unordered_map<std::uint32_t, NumberShown> shown;
  std::vector<NumberShown> styles;
  styles.reserve(format_ids.size());
  for (const std::uint32_t id : format_ids) {
    const auto [it, fresh] = shown.try_emplace(id, NumberShown::Number);
    if (fresh) {
      const auto code = codes.find(id);
      const std::string_view text = code == codes.end() ? std::string_view() : std::string_view(code->second);
      looked_at += text.size();
      it->second = shown_by_format(id, text);
    }
    styles.push_back(it->second);
  }
  return styles;
}

std::string number_cell_text(double value, NumberShown shown, bool date1904) {
  if (shown != NumberShown::Number) {
    // The two flags ask for the date unless only a time is shown, and for the time unless only a
    // date is. A value with no date, such as -1 in a date format, falls through to its plain
    // number.
    if (auto date = serial_date_text(value, date1904, shown != NumberShown::Time, shown != NumberShown::Date)) {
      return std::move(*date);
    }
  }
  return number_text(value);
}

namespace {

// The directory part of an entry name, with its trailing slash ("xl/" of "xl/workbook.xml").
std::string_view part_dir(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// A relationship target resolved against the directory of the part that names it.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the target starts at the package root, not at the naming part's
  // directory. From "xl/", the target "worksheets/sheet1.xml" becomes "xl/worksheets/sheet1.xml",
  // and both "/docs/a.xml" and "../docs/a.xml" become "docs/a.xml".
  std::string joined = target.substr(0, 1) == "/" ? std::string(target.substr(1))
                                                  : std::string(base_dir) + std::string(target);
  // These segments are views into `joined`, which must stay unchanged until `out` is built. A ".."
  // with nothing left to remove is ignored, so the result never climbs above the package root.
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
  }
  std::string out;
  for (std::string_view seg : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(seg);
  }
  return out;
}

// Relationship types are matched by their last segment because the transitional and strict forms
// of the Office standard use different prefixes for the same type.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Relationship {
  std::string type;
  std::string target;
};

// The relationships of `part` (its "_rels/<name>.rels" entry) by id; empty when there are none.
std::unordered_map<std::string, Relationship> read_relationships(ZipArchive& archive,
                                                                 std::string_view part) {
  std::unordered_map<std::string, Relationship> rels;
  const std::string_view dir = part_dir(part);
  // "xl/workbook.xml" has its relationships in "xl/_rels/workbook.xml.rels". An empty `part` means
  // the package itself and gives "_rels/.rels".
  const std::string rels_name =
      std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
  auto xml = archive.read_part_text(rels_name);
  if (!xml.ok()) return rels;
  XmlReader reader(*xml);
  while (reader.next()) {
    if (reader.event() != XmlReader::Event::Start || reader.local_name() != "Relationship") continue;
    auto id = reader.attribute("Id");
    auto target = reader.attribute("Target");
    if (!id || !target) continue;
    // emplace leaves an existing entry alone, so the first relationship with a given id wins.
    // Targets are stored already resolved and can be used as entry names directly.
    rels.emplace(*id, Relationship{reader.attribute("Type").value_or(""),
                                   resolve_target(dir, *target)});
  }
  return rels;
}

// "AB12" -> column 28, row 12 (both from 1); false for anything else.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  // Letters are digits of base 26 without a zero: "AB" is 1 * 26 + 2 = 28. The loop takes up to
  // four letters so that a fourth one can be seen and refused below.
  while (i < ref.size() && i < 4 && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
    ++i;
  }
  if (i == 0 || i > 3) return false;
  std::uint32_t r = 0;
  const std::size_t digits = ref.size() - i;
  // At most seven digits keeps the row below ten million, so the sum in the loop cannot overflow.
  // `row` and `col` are written only once the whole reference has passed.
  if (digits == 0 || digits > 7) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<std::uint32_t>(ref[i] - '0');
  }
  if (r == 0) return false;
  row = r;
  col = c;
  return true;
}

// True only when the whole text is one unsigned number that fits in 32 bits; empty text, signs and
// spaces fail. On "12x" it returns false although `out` already holds 12, so a caller that needs a
// valid number must check the result.
bool parse_u32(std::string_view s, std::uint32_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

// Both ways of adding a cell pass through here. A cell is charged its text plus the one space
// written after it, and one that would pass the limit is refused with nothing changed. Comparing
// with the previous cell alone is enough: if each position is greater than the one before, the
// whole list is ordered and free of duplicates.
bool SheetCells::keep(std::uint32_t row, std::uint32_t col, const char* shared, std::uint64_t begin,
                      std::uint64_t size) {
  if (held_ + size + 1 > limit_) return false;
  if (!cells_.empty()) {
    const Cell& last = cells_.back();
    if (row < last.row || (row == last.row && col <= last.col)) ordered_ = false;
  }
  cells_.push_back({row, col, shared, begin, size});
  held_ += size + 1;
  return true;
}

// The start offset is taken before the text is appended, and the text is appended only if the cell
// was accepted. An offset is kept rather than a pointer because `texts_` may move as it grows.
bool SheetCells::add(std::uint32_t row, std::uint32_t col, std::string_view text) {
  if (!keep(row, col, nullptr, texts_.size(), text.size())) return false;
  texts_.append(text);
  return true;
}

// Keeps only a pointer into the caller's text, which must stay in place and unchanged until text()
// has run. A non-null pointer is also what tells text() to read from there and not from `texts_`.
bool SheetCells::add_shared(std::uint32_t row, std::uint32_t col, std::string_view text) {
  return keep(row, col, text.data(), 0, text.size());
}

// Uses up the object, so it is called once, after the last cell. The sort has to be stable: cells
// of equal position stay in the order they came, which lets the loop after it replace an earlier
// one with a later one.
std::string SheetCells::text() && {
  if (!ordered_) {
    // Cells stored out of order: sorted into the range's order; a position given twice keeps the
    // later cell.
    std::stable_sort(cells_.begin(), cells_.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    std::vector<Cell> unique;
    for (const Cell& c : cells_) {
      if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) {
        unique.back() = c;
      } else {
        unique.push_back(c);
      }
    }
    cells_.swap(unique);
  }
  std::string out;
  // An upper bound: `held_` counts every accepted cell with its space, including duplicates
  // dropped above, so the string never has to grow.
  out.reserve(held_);
  for (const Cell& c : cells_) {
    out.append(c.shared != nullptr ? std::string_view(c.shared, c.size)
                                   : std::string_view(texts_).substr(c.begin, c.size));
    out.push_back(' ');
  }
  return out;
}

XlsxWorkbook::XlsxWorkbook(ZipArchive archive, std::uint64_t text_limit)
    : archive_(std::make_unique<ZipArchive>(std::move(archive))), text_limit_(text_limit) {}

// `shared_ends_` holds where each string ends in the joined text; its start is the end of the one
// before. "ab", "" and "c" are stored as "abc" with ends 2, 2, 3, so string 1 is empty and string
// 2 is "c". The index is not checked here: callers must make sure it is below the number of ends.
std::string_view XlsxWorkbook::shared_string(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? 0 : shared_ends_[i - 1];
  return std::string_view(shared_text_).substr(begin, shared_ends_[i] - begin);
}

Result<XlsxWorkbook, std::string> XlsxWorkbook::open(std::string_view bytes,
                                                     std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  return open(std::move(archive), inflate_limit);
}

Result<XlsxWorkbook, std::string> XlsxWorkbook::open(ZipArchive archive,
                                                     std::uint64_t inflate_limit) {
  // The workbook part is named by the package's officeDocument relationship.
  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : read_relationships(archive, "")) {
    if (ends_with(rel.type, "/officeDocument")) workbook_part = rel.target;
  }
  const std::string workbook_xml = KEL_TRY(archive.read_part_text(workbook_part));
  const auto rels = read_relationships(archive, workbook_part);

  // From here on the archive belongs to `book` and is reached through `archive_`; the local one
  // has been moved from, so both reads above must come first. The inflate limit also serves as the
  // limit of each sheet's text.
  XlsxWorkbook book(std::move(archive), inflate_limit);
  {
    XmlReader reader(workbook_xml);
    bool root = true;
    while (reader.next()) {
      if (reader.event() != XmlReader::Event::Start) continue;
      // Only the first element is checked. If no element is met at all, `root` is still true after
      // the loop and the part is reported as damaged.
      if (root && reader.local_name() != "workbook") {
        return err(format("{} no es un libro de cálculo", workbook_part));
      }
      root = false;
      if (reader.local_name() == "workbookPr") {
        const auto d1904 = reader.attribute("date1904");
        // A missing attribute compares unequal to both values, which leaves the 1900 system.
        book.date1904_ = d1904 == "1" || d1904 == "true";
      }
      if (reader.local_name() != "sheet") continue;
      Sheet sheet;
      sheet.name = reader.attribute("name").value_or("");
      if (auto id = reader.attribute("id")) {
        auto it = rels.find(*id);
        if (it != rels.end()) sheet.part = it->second.target;
      }
      // A sheet whose relationship is not found is still listed, with an empty part, so that
      // sheet_text can report it by name instead of the sheet vanishing unnoticed.
      book.sheets_.push_back(std::move(sheet));
    }
    if (root) return err(format("{}: XML dañado", workbook_part));
  }

  std::string shared_part, styles_part;
  for (const auto& [id, rel] : rels) {
    if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
    if (ends_with(rel.type, "/styles")) styles_part = rel.target;
  }
  // Cell styles: only which number format each one uses. A missing or damaged styles part leaves
  // every number a number.
  if (!styles_part.empty()) {
    if (auto xml = book.archive_->read_part_text(styles_part); xml.ok()) {
      std::unordered_map<std::uint32_t, std::string> codes;
      std::vector<std::uint32_t> formats;
      XmlReader reader(*xml);
      bool in_xfs = false;
      while (reader.next()) {
        const std::string_view name = reader.local_name();
        if (reader.event() == XmlReader::Event::Start) {
          std::uint32_t id = 0;
          if (name == "numFmt" && parse_u32(reader.attribute("numFmtId").value_or(""), id)) {
            codes[id] = reader.attribute("formatCode").value_or("");
          } else if (name == "cellXfs") {
            // Only the xf elements inside cellXfs count, since a cell's style number is a position
            // in that list. cellStyleXfs holds xf elements too, and taking those in would shift
            // every position.
            in_xfs = !reader.is_empty_element();
          } else if (in_xfs && name == "xf") {
            parse_u32(reader.attribute("numFmtId").value_or("0"), id);
            // An entry is added even when its format id is missing, because leaving one out would
            // give all later styles the wrong format.
            formats.push_back(id);
          }
        } else if (reader.event() == XmlReader::Event::End && name == "cellXfs") {
          in_xfs = false;
        }
      }
      // Done after the whole part has been walked, so it does not matter whether the codes stand
      // before or after the cell formats that use them.
      book.styles_ = shown_by_styles(formats, codes, book.cost_.format_bytes);
    }
  }
  // A workbook that names no shared strings in its relationships may still hold them under the
  // usual entry name.
  if (shared_part.empty() && book.archive_->locate("xl/sharedStrings.xml").ok()) {
    shared_part = "xl/sharedStrings.xml";
  }
  if (!shared_part.empty()) {
    // Shared strings that cannot be read, wholly or from some point on, cost the cells that show
    // the strings lacking; every other cell is still read.
    auto part = book.archive_->read_part_text(shared_part);
    if (!part.ok()) {
      book.shared_cut_ = format("{}: {}", shared_part, part.error());
      return book;
    }
    const std::string xml = std::move(part).value();
    XmlReader reader(xml);
    bool in_si = false, in_t = false;
    int phonetic_depth = 0;  // inside <rPh>: phonetic guides are not part of the text
    while (reader.next()) {
      switch (reader.event()) {
        case XmlReader::Event::Start: {
          const std::string_view name = reader.local_name();
          if (name == "si") {
            in_si = true;
            if (reader.is_empty_element()) {
              // An empty string needs its entry as well: cells refer to strings by position, and a
              // skipped one would make every later cell show its neighbour's text.
              book.shared_ends_.push_back(book.shared_text_.size());
              in_si = false;
            }
          } else if (name == "rPh" && !reader.is_empty_element()) {
            ++phonetic_depth;
          } else if (name == "t" && in_si && phonetic_depth == 0 && !reader.is_empty_element()) {
            in_t = true;
          }
          break;
        }
        case XmlReader::Event::End: {
          const std::string_view name = reader.local_name();
          if (name == "t") {
            in_t = false;
          } else if (name == "rPh" && phonetic_depth > 0) {
            --phonetic_depth;
          } else if (name == "si" && in_si) {
            // The string is entered only here, at its end. If the XML breaks off inside a string,
            // its text so far has no entry, so no cell can show half a string.
            book.shared_ends_.push_back(book.shared_text_.size());
            in_si = false;
          }
          break;
        }
        case XmlReader::Event::Text:
          if (in_t) book.shared_text_.append(reader.text());
          break;
        case XmlReader::Event::Other:
          break;
      }
    }
    if (reader.failed()) book.shared_cut_ = xml_stopped_reason(shared_part);
  }
  return book;
}

// An index past the last sheet throws from at(). An error result means the sheet gives no text at
// all, while a result with a partial note keeps the cells read before the stop.
Result<ReaderText, std::string> XlsxWorkbook::sheet_text(std::size_t i) {
  const Sheet& sheet = sheets_.at(i);
  if (sheet.part.empty()) return err(format("la hoja {} no tiene contenido", sheet.name));
  auto part = archive_->read_part_text(sheet.part);
  if (!part.ok()) return err(format("{}: {}", sheet.part, part.error()));
  const std::string xml = std::move(part).value();

  SheetCells cells(text_limit_);
  XmlReader reader(xml);
  std::uint32_t row = 0, col = 0;
  // Inside one <c>: its type, position, and what its <v> or <is> hold.
  bool in_cell = false, in_v = false, in_is = false, in_t = false, has_value = false;
  int phonetic_depth = 0;
  std::string type, value;
  std::uint32_t cell_row = 0, cell_col = 0;
  Shown shown = Shown::Number;
  // Keeps the cell just closed; false once the sheet's text is full. An error text for a cell that
  // is not one: such a sheet is left out whole, as sheets listed over and over before a damaged cell
  // would otherwise each keep what they gathered.
  auto finish_cell = [&]() -> Result<bool, std::string> {
    if (!has_value) return true;
    std::string_view text;
    // Declared out here because `text` is a view into it until add() below has copied the
    // characters.
    std::string formatted;
    if (type == "s") {
      std::uint32_t index = 0;
      const bool number = parse_u32(value, index);
      // A string the shared strings lack because they stop short is told once for the workbook.
      if (number && index >= shared_ends_.size() && shared_cut_) {
        shared_lacked_ = true;
        return true;
      }
      if (!number || index >= shared_ends_.size()) {
        return err(format("índice de texto compartido no válido: {}", value));
      }
      if (!cells.add_shared(cell_row, cell_col, shared_string(index))) return false;
      // Only the cell's space is counted now, as its text is not copied until the sheet is
      // written, where the total size is added.
      ++cost_.text_bytes;
      return true;
    } else if (type == "b") {
      text = value == "1" ? "true" : value == "0" ? "false" : std::string_view(value);
    } else if (type == "str" || type == "inlineStr" || type == "e" || type == "d") {
      text = value;
    } else {
      if (value.empty()) return true;  // <v></v>: no value
      double number = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), number);
      // The whole value has to be a number that fits a double: "1.5E3" is read as 1500, while
      // "12abc" stops early and makes the sheet unreadable.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return err(format("número no válido en la celda: {}", value));
      }
      formatted = number_cell_text(number, shown, date1904_);
      text = formatted;
    }
    if (!cells.add(cell_row, cell_col, text)) return false;
    cost_.text_bytes += text.size() + 1;
    return true;
  };

  bool full = false;
  // `full` is tested first, so after the cell that did not fit nothing more of the sheet is
  // parsed.
  while (!full && reader.next()) {
    switch (reader.event()) {
      case XmlReader::Event::Start: {
        const std::string_view name = reader.local_name();
        if (name == "row") {
          std::uint32_t r = 0;
          auto attr = reader.attribute("r");
          if (attr) {
            if (!parse_u32(*attr, r) || r == 0) return err(format("{}: fila no válida: {}", sheet.part, *attr));
            row = r;
          } else {
            // A row without a number follows the one before it, and the first such row is row 1.
            ++row;
          }
          col = 0;
        } else if (name == "c") {
          if (auto ref = reader.attribute("r")) {
            std::uint32_t r = 0, c = 0;
            if (!parse_cell_ref(*ref, r, c)) return err(format("{}: celda no válida: {}", sheet.part, *ref));
            cell_row = r;
            cell_col = c;
          } else {
            // A cell without a reference stands right of the previous cell: after C2 it takes
            // column 4, or column 1 at the start of a row. Outside any numbered row it is put in
            // row 1.
            cell_row = row == 0 ? 1 : row;
            cell_col = col + 1;
          }
          col = cell_col;
          type = reader.attribute("t").value_or("n");
          std::uint32_t style = 0;
          shown = Shown::Number;
          if (parse_u32(reader.attribute("s").value_or("0"), style) && style < styles_.size()) {
            shown = styles_[style];
          }
          value.clear();
          has_value = false;
          // A cell such as <c r="A1" s="3"/> carries only a style. It is closed at once, so
          // nothing that follows can be taken for its value.
          in_cell = !reader.is_empty_element();
        } else if (in_cell && name == "v" && !reader.is_empty_element()) {
          in_v = true;
          has_value = true;
        } else if (in_cell && name == "is") {
          in_is = true;
          has_value = true;
        } else if (in_is && name == "rPh" && !reader.is_empty_element()) {
          ++phonetic_depth;
        } else if (in_is && name == "t" && phonetic_depth == 0 && !reader.is_empty_element()) {
          in_t = true;
        }
        break;
      }
      case XmlReader::Event::End: {
        const std::string_view name = reader.local_name();
        if (name == "v") {
          in_v = false;
        } else if (name == "t") {
          in_t = false;
        } else if (name == "rPh" && phonetic_depth > 0) {
          --phonetic_depth;
        } else if (name == "is") {
          in_is = false;
        } else if (name == "c" && in_cell) {
          // Only at the cell's end is its value complete, as its text may arrive in several pieces
          // or several runs.
          auto kept = finish_cell();
          if (!kept.ok()) return err(format("{}: {}", sheet.part, kept.error()));
          full = !*kept;
          in_cell = in_v = in_is = in_t = false;
        }
        break;
      }
      case XmlReader::Event::Text:
        // The text of a formula element is in neither <v> nor <is>, so a formula cell gives its
        // stored result and not the formula.
        if (in_v || (in_is && in_t && phonetic_depth == 0)) value.append(reader.text());
        break;
      case XmlReader::Event::Other:
        break;
    }
  }
  // XML that stops being readable part way keeps the cells before that point, as a full text does.
  std::optional<std::string> stopped;
  if (reader.failed()) stopped = xml_stopped_reason(sheet.part);
  if (full) stopped = text_limit_reason(text_limit_);

  ReaderText read{std::move(cells).text(), std::move(stopped)};
  cost_.text_bytes += read.text.size();
  return read;
}

Result<ReaderText, std::string> xlsx_text(std::string_view bytes, std::uint64_t inflate_limit, XlsxCost* cost) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  return xlsx_text(std::move(archive), inflate_limit, cost);
}

Result<ReaderText, std::string> xlsx_text(ZipArchive archive, std::uint64_t inflate_limit, XlsxCost* cost) {
  XlsxWorkbook book = KEL_TRY(XlsxWorkbook::open(std::move(archive), inflate_limit));
  ReaderText read;
  PartialNote stops;
  bool shared_told = false;
  for (std::size_t i = 0; i < book.sheets().size(); ++i) {
    auto sheet = book.sheet_text(i);
    // The flag stays set in the workbook once any sheet has met a missing string, so `shared_told`
    // keeps the note from being repeated. It is looked at before the sheet's own error, because a
    // sheet can lack strings and then fail as well.
    if (book.shared_strings_lacked() && !shared_told) {
      stops.add(*book.shared_strings_cut());
      shared_told = true;
    }
    if (!sheet.ok()) {
      stops.add(std::move(sheet).error());  // an unreadable sheet is left out
      continue;
    }
    if (sheet->partial) stops.add(std::move(*sheet->partial));
    if (read.text.size() + sheet->text.size() > inflate_limit) {
      // Full: what fits is kept, cut after a space (never inside a character).
      const std::size_t room = static_cast<std::size_t>(inflate_limit - read.text.size());
      // With no room left, `room - 1` would wrap round, hence the separate case. With a limit of
      // 10, 6 bytes kept and the sheet "ab cdef ", room is 4, the last space at or before index 3
      // is at 2, and "ab " is added. As cells may contain spaces themselves, the cut can fall
      // between two words of one cell.
      const std::size_t cut = room == 0 ? std::string::npos : sheet->text.rfind(' ', room - 1);
      if (cut != std::string::npos) read.text.append(sheet->text, 0, cut + 1);
      stops.add(text_limit_reason(inflate_limit));
      break;
    }
    read.text += sheet->text;
  }
  // The figures are added to what the caller already has, so one object can sum several workbooks.
  // A workbook that could not be opened adds nothing.
  if (cost != nullptr) {
    cost->format_bytes += book.cost().format_bytes;
    cost->text_bytes += book.cost().text_bytes;
  }
  read.partial = stops.why();
  return read;
}

}  // namespace yelto::extract
