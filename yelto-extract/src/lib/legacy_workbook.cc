#include "yelto-extract/src/lib/legacy_workbook.h"

#include <bit>
#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvane-common/byte_order.h"
#include "morvane-common/fmt.h"
#include "yelto-extract/src/lib/office.h"
#include "yelto-extract/src/lib/text.h"

namespace yelto::extract {

using morvane::common::err;
using morvane::common::format;
using morvane::common::Result;

namespace {

constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kContinue = 0x003C;
constexpr std::uint16_t kBoundSheet = 0x0085, kSst = 0x00FC, kFormat = 0x041E, kXf = 0x00E0;
constexpr std::uint16_t kDateMode = 0x0022, kFilePass = 0x002F;
constexpr std::uint16_t kLabelSst = 0x00FD, kLabel = 0x0204, kRString = 0x00D6, kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E, kMulRk = 0x00BD, kBoolErr = 0x0205, kFormula = 0x0006, kString = 0x0207;
constexpr std::uint16_t kBiff8 = 0x0600, kBiff5 = 0x0500;
constexpr std::uint16_t kGlobals = 0x0005, kWorksheet = 0x0010;
constexpr std::uint8_t kWorksheetSheet = 0;  // the sheet type of a BOUNDSHEET record

std::uint16_t u16(std::string_view b, std::size_t at) {
  return morvane::common::load_le<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(b.data()) + at);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return morvane::common::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(b.data()) + at);
}
double f64(std::string_view b, std::size_t at) {
  return std::bit_cast<double>(morvane::common::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(b.data()) + at));
}

struct Record {
  std::uint16_t type = 0;
  std::string_view body;
  std::size_t next = 0;  // where the record after it starts
};

// The records of the stream, every one looked at counted in `cost`.
struct Records {
  std::string_view stream;
  Biff8Cost& cost;

  // The record at `pos`; none at the end of the stream (too few bytes left for a header); an error
  // when its body passes the end.
  Result<std::optional<Record>, std::string> at(std::size_t pos) const {
    ++cost.records;
    if (pos > stream.size() || stream.size() - pos < 4) return std::optional<Record>();
    const std::uint16_t length = u16(stream, pos + 2);
    if (length > stream.size() - pos - 4) return err(format("registro truncado en el byte {}", pos));
    return std::optional<Record>(Record{u16(stream, pos), stream.substr(pos + 4, length), pos + 4 + length});
  }
};

// The body of `first` followed by those of the CONTINUE records right after it: one logical
// record that the format splits where it passes a record's size. The bytes of those records are
// taken from `budget`, and none is walked past it: when they take more than it holds there is no
// run, and what was walked of it is taken all the same. Sheets listed over and over before one
// cell reach its run again and again; a run given up for free would be walked up to the budget
// once by each of them.
struct Continued {
  std::vector<std::string_view> pieces;
  std::size_t next = 0;  // where the record after the last of them starts
};
std::optional<Continued> continued(const Records& records, const Record& first, std::size_t& budget) {
  Continued run{{first.body}, first.next};
  bool whole = true;
  for (;;) {
    auto next = records.at(run.next);
    if (!next.ok() || !*next || (*next)->type != kContinue) break;
    if ((*next)->next - first.next > budget) {
      whole = false;
      break;
    }
    run.pieces.push_back((*next)->body);
    run.next = (*next)->next;
  }
  budget -= run.next - first.next;
  if (!whole) return std::nullopt;
  return run;
}

// A cursor over the pieces of a continued record. Plain bytes run on from one piece into the next;
// a string's characters that run on begin the next piece with their flags byte.
class Pieces {
 public:
  explicit Pieces(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}

  // Reads (or, without `out`, skips) `n` bytes; false when the pieces end first.
  bool bytes(std::uint64_t n, std::string* out) {
    while (n > 0) {
      if (k_ >= pieces_.size()) return false;
      if (pos_ == pieces_[k_].size()) {
        ++k_;
        pos_ = 0;
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, pieces_[k_].size() - pos_));
      if (out != nullptr) out->append(pieces_[k_].substr(pos_, take));
      pos_ += take;
      n -= take;
    }
    return true;
  }
  template <class T>
  bool integer(T& value) {
    std::string b;
    if (!bytes(sizeof(T), &b)) return false;
    value = morvane::common::load_le<T>(reinterpret_cast<const std::uint8_t*>(b.data()));
    return true;
  }
  // `count` characters, two bytes each when `wide`, else one byte of Latin-1, appended to
  // `utf16le` as UTF-16 little-endian.
  bool chars(std::uint32_t count, bool wide, std::string& utf16le) {
    while (count > 0) {
      if (k_ >= pieces_.size()) return false;
      if (pos_ == pieces_[k_].size()) {
        ++k_;
        if (k_ >= pieces_.size() || pieces_[k_].empty()) return false;
        wide = (static_cast<std::uint8_t>(pieces_[k_][0]) & 0x01) != 0;
        pos_ = 1;
        continue;
      }
      const std::size_t width = wide ? 2 : 1;
      const std::size_t fit = (pieces_[k_].size() - pos_) / width;
      if (fit == 0) return false;  // half a character before the piece's end
      const std::size_t take = std::min<std::size_t>(count, fit);
      const std::string_view run = pieces_[k_].substr(pos_, take * width);
      if (wide) {
        utf16le.append(run);
      } else {
        for (const char c : run) {
          utf16le.push_back(c);
          utf16le.push_back('\0');
        }
      }
      pos_ += take * width;
      count -= static_cast<std::uint32_t>(take);
    }
    return true;
  }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t k_ = 0, pos_ = 0;
};

// A string of the format: count, flags, (for a shared string: rich-text runs and phonetic data
// sizes), characters, (runs and phonetic data, skipped). False when it is cut short.
bool read_string(Pieces& r, bool shared, std::string& out) {
  std::uint16_t count = 0, runs = 0;
  std::uint8_t flags = 0;
  std::uint32_t phonetic = 0;
  if (!r.integer(count) || !r.integer(flags)) return false;
  if (shared && (flags & 0x08) != 0 && !r.integer(runs)) return false;
  if (shared && (flags & 0x04) != 0 && !r.integer(phonetic)) return false;
  std::string utf16le;
  if (!r.chars(count, (flags & 0x01) != 0, utf16le)) return false;
  if (!r.bytes(4ull * runs, nullptr) || !r.bytes(phonetic, nullptr)) return false;
  out = utf16le_to_utf8(utf16le);
  return true;
}

// What the globals substream gives the sheets.
struct Globals {
  struct Sheet {
    std::uint32_t offset;  // of its BOF in the stream
    std::uint8_t type;
  };
  std::vector<Sheet> sheets;
  // Shared strings in one buffer: string i is strings[ends[i-1] .. ends[i]).
  std::string strings;
  std::vector<std::size_t> ends;
  std::vector<NumberShown> formats;  // what each cell format shows
  bool date1904 = false;

  std::optional<std::string_view> shared(std::uint32_t i) const {
    if (i >= ends.size()) return std::nullopt;
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(strings).substr(begin, ends[i] - begin);
  }
  NumberShown shown(std::uint16_t xf) const { return xf < formats.size() ? formats[xf] : NumberShown::Number; }
};

// The shared strings: the total and unique counts, then the strings. The counts are not trusted:
// strings are read while the record holds them.
void read_shared_strings(std::vector<std::string_view> pieces, Globals& g) {
  Pieces r(std::move(pieces));
  std::uint32_t total = 0, unique = 0;
  if (!r.integer(total) || !r.integer(unique)) return;
  std::string s;
  for (std::uint32_t i = 0; i < unique && read_string(r, true, s); ++i) {
    g.strings += s;
    g.ends.push_back(g.strings.size());
  }
}

Result<Globals, std::string> read_globals(const Records& records) {
  const auto first = KEL_TRY(records.at(0));
  if (!first || first->type != kBof || first->body.size() < 4) {
    return err(std::string("no es un libro de Excel (no empieza por su registro inicial)"));
  }
  const std::uint16_t version = u16(first->body, 0);
  if (version == kBiff5) return err(std::string("libro de Excel 5.0/95: formato no soportado"));
  if (version != kBiff8) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", version);
    return err(format("libro de Excel en un formato no soportado ({})", hex));
  }
  if (u16(first->body, 2) != kGlobals) return err(std::string("el libro no empieza por sus datos globales"));

  Globals g;
  std::unordered_map<std::uint32_t, std::string> codes;
  std::vector<std::uint32_t> xf_formats;
  bool shared_seen = false;
  for (std::size_t pos = first->next;;) {
    const auto rec = KEL_TRY(records.at(pos));
    if (!rec || rec->type == kEof) break;
    pos = rec->next;
    const std::string_view b = rec->body;
    switch (rec->type) {
      case kFilePass:
        return err(std::string("libro protegido con contraseña"));
      case kDateMode:
        if (b.size() >= 2) g.date1904 = u16(b, 0) == 1;
        break;
      case kFormat:
        if (b.size() >= 2) {
          Pieces r({b.substr(2)});
          std::string code;
          if (read_string(r, false, code)) codes[u16(b, 0)] = std::move(code);
        }
        break;
      case kXf:
        if (b.size() >= 4) xf_formats.push_back(u16(b, 2));
        break;
      case kBoundSheet:
        if (b.size() >= 6) g.sheets.push_back({u32(b, 0), static_cast<std::uint8_t>(b[5])});
        break;
      case kSst:
        if (!shared_seen) {
          std::size_t budget = records.stream.size();  // the one run the globals walk: it always fits
          if (auto run = continued(records, *rec, budget)) read_shared_strings(std::move(run->pieces), g);
        }
        shared_seen = true;
        break;
      default:
        break;
    }
  }
  g.formats = shown_by_styles(xf_formats, codes, records.cost.format_bytes);
  return g;
}

double rk_number(std::uint32_t rk) {
  double v = (rk & 0x02) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                              : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32);
  if ((rk & 0x01) != 0) v /= 100;
  return v;
}

std::string_view error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "";
  }
}

std::string_view bool_or_error_text(std::uint8_t value, bool error) {
  if (error) return error_text(value);
  return value != 0 ? "true" : "false";
}

// The text of the worksheet whose BOF is at `offset`, at most `limit` bytes. `scan_budget` is what
// the sheets may still walk of the stream all together: what a sheet walks is taken from it as it
// goes, whether the sheet is then read or left out. Sound sheets lie one after the other, so sheets
// that a damaged file lists over and over inside one another end instead of walking the stream
// once per listing. What a sheet gathers is then bounded by its walk, but for the cells of shared
// strings: those it keeps without a copy, so that a sheet left out costs none of their text.
// A sheet that comes to the BOF of a listed sheet (`starts`) has run past an end it lacks, a
// damaged EOF: walking on, it would walk every sheet after it, which would then find the budget
// spent, so it ends there, unread. `full` is set when its text reached the limit with cells left.
Result<std::string, std::string> sheet_text(const Globals& g, const Records& records, std::uint32_t offset,
                                            const std::unordered_set<std::uint32_t>& starts, std::uint64_t limit,
                                            std::size_t& scan_budget, bool& full) {
  const auto first = KEL_TRY(records.at(offset));
  if (!first || first->type != kBof || first->body.size() < 4 || u16(first->body, 0) != kBiff8 ||
      u16(first->body, 2) != kWorksheet) {
    return err(format("no hay una hoja en el byte {} del libro", offset));
  }
  SheetCells cells(limit);
  // Keeps a cell's text; false once the sheet's text is full. The text made for the cell is counted
  // as it is copied, a shared string's when the sheet's text is written.
  const auto add = [&](std::uint32_t r, std::uint32_t c, std::string_view text) {
    if (!cells.add(r, c, text)) return false;
    records.cost.text_bytes += text.size() + 1;
    return true;
  };
  std::size_t depth = 1;  // substreams nest: a chart inside the sheet has its own BOF and EOF
  std::optional<std::pair<std::uint16_t, std::uint16_t>> formula_string;  // its text is the next STRING
  std::string number;
  std::size_t pos = first->next;
  // Moves on by `walked` bytes of the stream, within what the sheets may still walk.
  const auto walk = [&](std::size_t walked) -> morvane::common::Status<std::string> {
    if (walked > scan_budget) return err(std::string("hojas del libro superpuestas"));
    scan_budget -= walked;
    pos += walked;
    return morvane::common::ok_unit;
  };
  // The pieces of the text record just walked and of its CONTINUE records, which the walk then
  // steps over: however many sheets a damaged file lists before one cell, the run after it is
  // walked within the budget.
  const auto pieces_of = [&](const Record& text) -> Result<Pieces, std::string> {
    std::optional<Continued> run = continued(records, text, scan_budget);
    if (!run) return err(std::string("hojas del libro superpuestas"));
    pos = run->next;
    return Pieces(std::move(run->pieces));
  };
  for (;;) {
    const auto rec = KEL_TRY(records.at(pos));
    if (!rec || (rec->type == kBof && pos <= UINT32_MAX && starts.contains(static_cast<std::uint32_t>(pos)))) {
      return err(format("la hoja del byte {} no tiene final", offset));
    }
    KEL_TRY_STATUS(walk(rec->next - pos));
    if (rec->type == kBof) {
      ++depth;
      continue;
    }
    if (rec->type == kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth > 1) continue;
    const std::string_view b = rec->body;
    const auto row = [&] { return u16(b, 0); };
    const auto col = [&] { return u16(b, 2); };
    const auto number_text_of = [&](double v, std::uint16_t xf) -> std::string_view {
      number = number_cell_text(v, g.shown(xf), g.date1904);
      return number;
    };
    bool kept = true;
    switch (rec->type) {
      case kLabelSst: {
        if (b.size() < 10) return err(std::string("celda de texto dañada"));
        const auto text = g.shared(u32(b, 6));
        if (!text) return err(format("índice de texto compartido no válido: {}", u32(b, 6)));
        kept = cells.add_shared(row(), col(), *text);
        if (kept) ++records.cost.text_bytes;
        break;
      }
      case kLabel:
      case kRString: {
        if (b.size() < 6) return err(std::string("celda de texto dañada"));
        Record rest = *rec;
        rest.body = b.substr(6);
        Pieces r = KEL_TRY(pieces_of(rest));
        std::string text;
        if (!read_string(r, false, text)) return err(std::string("celda de texto dañada"));
        kept = add(row(), col(), text);
        break;
      }
      case kNumber:
        if (b.size() < 14) return err(std::string("celda numérica dañada"));
        kept = add(row(), col(), number_text_of(f64(b, 6), u16(b, 4)));
        break;
      case kRk:
        if (b.size() < 10) return err(std::string("celda numérica dañada"));
        kept = add(row(), col(), number_text_of(rk_number(u32(b, 6)), u16(b, 4)));
        break;
      case kMulRk: {
        // Row, first column, then a format and a number per cell, then the last column.
        if (b.size() < 6) return err(std::string("celdas numéricas dañadas"));
        const std::size_t n = (b.size() - 6) / 6;
        for (std::size_t k = 0; k < n && kept; ++k) {
          kept = add(row(), static_cast<std::uint32_t>(col() + k),
                     number_text_of(rk_number(u32(b, 6 + 6 * k)), u16(b, 4 + 6 * k)));
        }
        break;
      }
      case kBoolErr:
        if (b.size() < 8) return err(std::string("celda lógica dañada"));
        kept = add(row(), col(), bool_or_error_text(static_cast<std::uint8_t>(b[6]), b[7] != 0));
        break;
      case kFormula: {
        // The cached result: a double, or (when its last two bytes are FFFF) its first byte says a
        // string (in the STRING record that follows), a boolean, an error or an empty string.
        if (b.size() < 14) return err(std::string("celda de fórmula dañada"));
        if (u16(b, 12) != 0xFFFF) {
          kept = add(row(), col(), number_text_of(f64(b, 6), u16(b, 4)));
        } else if (b[6] == 1 || b[6] == 2) {
          kept = add(row(), col(), bool_or_error_text(static_cast<std::uint8_t>(b[8]), b[6] == 2));
        }
        break;
      }
      case kString: {
        if (!formula_string) break;
        Pieces r = KEL_TRY(pieces_of(*rec));
        std::string text;
        if (!read_string(r, false, text)) return err(std::string("resultado de fórmula dañado"));
        kept = add(formula_string->first, formula_string->second, text);
        break;
      }
      default:
        continue;  // records that hold no cell, and the ones a STRING may follow its formula past
    }
    formula_string.reset();
    if (rec->type == kFormula && u16(b, 12) == 0xFFFF && b[6] == 0) formula_string.emplace(row(), col());
    if (!kept) {
      full = true;
      break;
    }
  }
  std::string text = std::move(cells).text();
  records.cost.text_bytes += text.size();
  return text;
}

}  // namespace

Result<ReaderText, std::string> biff8_text(std::string_view stream, std::uint64_t text_limit, Biff8Cost* cost) {
  Biff8Cost counted;
  const Records records{stream, cost != nullptr ? *cost : counted};
  const Globals g = KEL_TRY(read_globals(records));
  if (g.sheets.empty()) return err(std::string("el libro no tiene hojas"));
  std::string text;
  PartialNote stops;
  bool full = false;
  std::size_t worksheets = 0, read = 0;
  std::size_t scan_budget = stream.size();
  std::unordered_set<std::uint32_t> starts, done;
  for (const Globals::Sheet& sheet : g.sheets) starts.insert(sheet.offset);
  for (const Globals::Sheet& sheet : g.sheets) {
    // Chart sheets, macro sheets and modules hold no cells; a sheet listed twice is read once.
    if (sheet.type != kWorksheetSheet || !done.insert(sheet.offset).second) continue;
    ++worksheets;
    bool sheet_full = false;
    auto cells = sheet_text(g, records, sheet.offset, starts, text_limit - text.size(), scan_budget, sheet_full);
    if (!cells.ok()) {
      stops.add(format("hoja {}: {}", worksheets, cells.error()));  // an unreadable sheet is left out
      continue;
    }
    ++read;
    text += *cells;
    if (sheet_full && !full) stops.add(text_limit_reason(text_limit));
    full = full || sheet_full;
  }
  if (worksheets > 0 && read == 0) return err(std::string("no se pudo leer ninguna hoja del libro"));
  return ReaderText{std::move(text), stops.why()};
}

Result<ReaderText, std::string> legacy_workbook_text(const CompoundFile& file, std::uint64_t text_limit,
                                                     Biff8Cost* cost) {
  // Excel 5.0/95 names its stream "Book": its first record says which format it is.
  auto stream = file.read_stream("Workbook");
  if (!stream.ok()) {
    auto book = file.read_stream("Book");
    if (!book.ok()) return err(std::move(stream).error());
    stream = std::move(book);
  }
  return biff8_text(*stream, text_limit, cost);
}

}  // namespace yelto::extract
