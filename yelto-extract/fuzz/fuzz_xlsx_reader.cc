// The xlsx reader over damaged workbooks. The input is split at "\n--\n" into the parts of a
// workbook archive (workbook, its relationships, shared strings, two sheets, the package's
// relationships, styles), which are stored in a ZIP built here, so the fuzzer works on the XML
// rather than on the archive's checksums. An input that starts with "PK" is read as an archive as
// it stands.
//
// The reader promises that what it looks at and makes is bounded by what the archive inflates
// (office.h, XlsxCost), itself held to the inflation budget: the codes of number formats are looked
// at once each, within the styles part; the text made for cells is copied from their own bytes or
// is a shared string that no cell copies, and the sheets read write at most twice the budget. A run
// that costs more, however quickly, stops as a finding, so that work growing with styles times
// codes, or with listings times shared strings, is found on small inputs.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "yelto-extract/src/lib/office.h"

namespace {

const char* const kParts[] = {
    "xl/workbook.xml",        "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml",
    "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "_rels/.rels", "xl/styles.xml",
};

std::string build_archive(const std::vector<std::string>& parts) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(buffer);
  zip_t* z = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (std::size_t i = 0; i < parts.size() && i < std::size(kParts); ++i) {
    zip_source_t* s = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
    const zip_int64_t index = zip_file_add(z, kParts[i], s, ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  zip_close(z);
  std::string out;
  zip_source_open(buffer);
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(buffer, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string archive;
  if (input.substr(0, 2) == "PK") {
    archive.assign(input);
  } else {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      const std::size_t sep = input.find("\n--\n", start);
      parts.emplace_back(input.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
      if (sep == std::string_view::npos) break;
      start = sep + 4;
    }
    archive = build_archive(parts);
  }
  // A small inflation budget keeps each run quick; the limit itself is part of what is tested.
  constexpr std::uint64_t kLimit = 1 << 20;
  yelto::extract::XlsxCost cost;
  auto text = yelto::extract::xlsx_text(archive, kLimit, &cost);
  if (text.ok() && (text->text.size() > kLimit || (text->partial && text->partial->empty()))) std::abort();
  if (cost.format_bytes > kLimit || cost.text_bytes > 4 * kLimit) {
    std::fprintf(stderr, "reading looked at %llu bytes of format codes and made %llu bytes of text\n",
                 static_cast<unsigned long long>(cost.format_bytes), static_cast<unsigned long long>(cost.text_bytes));
    std::abort();
  }
  return 0;
}
