#include "yelto-extract/src/lib/office.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/xml.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Result;

Result<std::string, std::string> docx_text(std::string_view bytes, std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  const std::string xml = KEL_TRY(archive.read_text("word/document.xml"));
  return xml_text_runs(xml);
}

std::vector<std::string> pptx_slide_parts(const std::vector<std::string>& entry_names) {
  static constexpr std::string_view kPrefix = "ppt/slides/slide";
  static constexpr std::string_view kSuffix = ".xml";
  std::vector<std::string> slides;
  for (const std::string& name : entry_names) {
    const std::string_view n(name);
    if (n.size() >= 16 && n.substr(0, kPrefix.size()) == kPrefix &&
        n.substr(n.size() - kSuffix.size()) == kSuffix) {
      slides.push_back(name);
    }
  }
  return slides;
}

Result<std::string, std::string> pptx_text(std::string_view bytes, std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  std::string text;
  for (const std::string& slide : pptx_slide_parts(archive.entry_names())) {
    const std::string xml = KEL_TRY(archive.read_text(slide));
    text += xml_text_runs(xml);
    text.push_back(' ');
  }
  return text;
}

std::string number_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

namespace {

// The directory part of an entry name, with its trailing slash ("xl/" of "xl/workbook.xml").
std::string_view part_dir(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : part.substr(0, slash + 1);
}

// A relationship target resolved against the directory of the part that names it.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  std::string joined = target.substr(0, 1) == "/" ? std::string(target.substr(1))
                                                  : std::string(base_dir) + std::string(target);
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
  const std::string rels_name =
      std::string(dir) + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
  auto xml = archive.read_text(rels_name);
  if (!xml.ok()) return rels;
  XmlReader reader(*xml);
  while (reader.next()) {
    if (reader.event() != XmlReader::Event::Start || reader.local_name() != "Relationship") continue;
    auto id = reader.attribute("Id");
    auto target = reader.attribute("Target");
    if (!id || !target) continue;
    rels.emplace(*id, Relationship{reader.attribute("Type").value_or(""),
                                   resolve_target(dir, *target)});
  }
  return rels;
}

// "AB12" -> column 28, row 12 (both from 1); false for anything else.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& col) {
  std::size_t i = 0;
  std::uint32_t c = 0;
  while (i < ref.size() && i < 4 && ref[i] >= 'A' && ref[i] <= 'Z') {
    c = c * 26 + static_cast<std::uint32_t>(ref[i] - 'A' + 1);
    ++i;
  }
  if (i == 0 || i > 3) return false;
  std::uint32_t r = 0;
  const std::size_t digits = ref.size() - i;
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

bool parse_u32(std::string_view s, std::uint32_t& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

XlsxWorkbook::XlsxWorkbook(ZipArchive archive, std::uint64_t text_limit)
    : archive_(std::make_unique<ZipArchive>(std::move(archive))), text_limit_(text_limit) {}

std::string_view XlsxWorkbook::shared_string(std::size_t i) const {
  const std::uint64_t begin = i == 0 ? 0 : shared_ends_[i - 1];
  return std::string_view(shared_text_).substr(begin, shared_ends_[i] - begin);
}

Result<XlsxWorkbook, std::string> XlsxWorkbook::open(std::string_view bytes,
                                                     std::uint64_t inflate_limit) {
  ZipArchive archive = KEL_TRY(ZipArchive::open(bytes, inflate_limit));
  // The workbook part is named by the package's officeDocument relationship.
  std::string workbook_part = "xl/workbook.xml";
  for (const auto& [id, rel] : read_relationships(archive, "")) {
    if (ends_with(rel.type, "/officeDocument")) workbook_part = rel.target;
  }
  const std::string workbook_xml = KEL_TRY(archive.read_text(workbook_part));
  const auto rels = read_relationships(archive, workbook_part);

  XlsxWorkbook book(std::move(archive), inflate_limit);
  {
    XmlReader reader(workbook_xml);
    bool root = true;
    while (reader.next()) {
      if (reader.event() != XmlReader::Event::Start) continue;
      if (root && reader.local_name() != "workbook") {
        return err(format("{} no es un libro de cálculo", workbook_part));
      }
      root = false;
      if (reader.local_name() != "sheet") continue;
      Sheet sheet;
      sheet.name = reader.attribute("name").value_or("");
      if (auto id = reader.attribute("id")) {
        auto it = rels.find(*id);
        if (it != rels.end()) sheet.part = it->second.target;
      }
      book.sheets_.push_back(std::move(sheet));
    }
    if (root) return err(format("{}: XML dañado", workbook_part));
  }

  std::string shared_part;
  for (const auto& [id, rel] : rels) {
    if (ends_with(rel.type, "/sharedStrings")) shared_part = rel.target;
  }
  if (shared_part.empty() && book.archive_->locate("xl/sharedStrings.xml").ok()) {
    shared_part = "xl/sharedStrings.xml";
  }
  if (!shared_part.empty()) {
    const std::string xml = KEL_TRY(book.archive_->read_text(shared_part));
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
    if (reader.failed()) return err(format("{}: XML dañado", shared_part));
  }
  return book;
}

Result<std::string, std::string> XlsxWorkbook::sheet_text(std::size_t i) {
  const Sheet& sheet = sheets_.at(i);
  if (sheet.part.empty()) return err(format("la hoja {} no tiene contenido", sheet.name));
  const std::string xml = KEL_TRY(archive_->read_text(sheet.part));

  struct Cell {
    std::uint32_t row, col;
    std::uint64_t begin, end;  // in `texts`
  };
  std::vector<Cell> cells;
  std::string texts;
  bool ordered = true;

  XmlReader reader(xml);
  std::uint32_t row = 0, col = 0;
  // Inside one <c>: its type, position, and what its <v> or <is> hold.
  bool in_cell = false, in_v = false, in_is = false, in_t = false, has_value = false;
  int phonetic_depth = 0;
  std::string type, value;
  std::uint32_t cell_row = 0, cell_col = 0;

  auto finish_cell = [&]() -> Result<bool, std::string> {
    if (!has_value) return true;
    std::string_view text;
    std::string formatted;
    if (type == "s") {
      std::uint32_t index = 0;
      if (!parse_u32(value, index) || index >= shared_ends_.size()) {
        return err(format("índice de texto compartido no válido: {}", value));
      }
      text = shared_string(index);
    } else if (type == "b") {
      text = value == "1" ? "true" : value == "0" ? "false" : std::string_view(value);
    } else if (type == "str" || type == "inlineStr" || type == "e" || type == "d") {
      text = value;
    } else {
      if (value.empty()) return true;  // <v></v>: no value
      double number = 0;
      const auto r = std::from_chars(value.data(), value.data() + value.size(), number);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size()) {
        return err(format("número no válido en la celda: {}", value));
      }
      formatted = number_text(number);
      text = formatted;
    }
    if (texts.size() + text.size() > text_limit_) return false;  // text limit reached
    if (!cells.empty()) {
      const Cell& last = cells.back();
      if (cell_row < last.row || (cell_row == last.row && cell_col <= last.col)) ordered = false;
    }
    cells.push_back({cell_row, cell_col, texts.size(), texts.size() + text.size()});
    texts.append(text);
    return true;
  };

  bool full = false;
  while (!full && reader.next()) {
    switch (reader.event()) {
      case XmlReader::Event::Start: {
        const std::string_view name = reader.local_name();
        if (name == "row") {
          std::uint32_t r = 0;
          auto attr = reader.attribute("r");
          if (attr) {
            if (!parse_u32(*attr, r) || r == 0) return err(format("fila no válida: {}", *attr));
            row = r;
          } else {
            ++row;
          }
          col = 0;
        } else if (name == "c") {
          if (auto ref = reader.attribute("r")) {
            std::uint32_t r = 0, c = 0;
            if (!parse_cell_ref(*ref, r, c)) return err(format("celda no válida: {}", *ref));
            cell_row = r;
            cell_col = c;
          } else {
            cell_row = row == 0 ? 1 : row;
            cell_col = col + 1;
          }
          col = cell_col;
          type = reader.attribute("t").value_or("n");
          value.clear();
          has_value = false;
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
          const bool kept = KEL_TRY(finish_cell());
          full = !kept;
          in_cell = in_v = in_is = in_t = false;
        }
        break;
      }
      case XmlReader::Event::Text:
        if (in_v || (in_is && in_t && phonetic_depth == 0)) value.append(reader.text());
        break;
      case XmlReader::Event::Other:
        break;
    }
  }
  if (reader.failed()) return err(format("{}: XML dañado", sheet.part));

  if (!ordered) {
    // Cells written out of order: sort into the range's order; a position given twice keeps the
    // later cell, as the range would.
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    std::vector<Cell> unique;
    for (const Cell& c : cells) {
      if (!unique.empty() && unique.back().row == c.row && unique.back().col == c.col) {
        unique.back() = c;
      } else {
        unique.push_back(c);
      }
    }
    cells.swap(unique);
  }
  std::string out;
  out.reserve(texts.size() + cells.size());
  for (const Cell& c : cells) {
    out.append(texts, c.begin, c.end - c.begin);
    out.push_back(' ');
  }
  return out;
}

Result<std::string, std::string> xlsx_text(std::string_view bytes, std::uint64_t inflate_limit) {
  XlsxWorkbook book = KEL_TRY(XlsxWorkbook::open(bytes, inflate_limit));
  std::string text;
  for (std::size_t i = 0; i < book.sheets().size(); ++i) {
    auto sheet = book.sheet_text(i);
    if (!sheet.ok()) continue;  // an unreadable sheet is left out
    if (text.size() + sheet->size() > inflate_limit) break;
    text += *sheet;
  }
  return text;
}

}  // namespace yelto::extract
