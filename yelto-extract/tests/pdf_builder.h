// PDF documents built for the tests: one line of text a page, with a page of the tree that names no
// object, and an update appended to a sound document and cut short before its end.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace yelto::extract::testing {

// Objects 1 (catalog), 2 (page tree), 3 (font), then 4 + 2i (page i) and 5 + 2i (its content).
// `kids` are the page tree's entries (the pages' objects when empty); an entry naming no object is a
// page the reader cannot make.
inline std::string pdf_of_pages(const std::vector<std::string>& pages, std::vector<int> kids = {}) {
  if (kids.empty()) {
    for (std::size_t i = 0; i < pages.size(); ++i) kids.push_back(4 + 2 * static_cast<int>(i));
  }
  std::string tree;
  for (const int k : kids) tree += std::to_string(k) + " 0 R ";
  std::vector<std::pair<int, std::string>> objects = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [" + tree + "] /Count " + std::to_string(kids.size()) + " >>"},
      {3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const int page = 4 + 2 * static_cast<int>(i);
    const std::string content = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objects.emplace_back(page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                               ">> >> /Contents " + std::to_string(page + 1) + " 0 R >>");
    objects.emplace_back(page + 1, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                       "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::map<int, std::size_t> offsets;
  for (const auto& [number, body] : objects) {
    offsets[number] = out.size();
    out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  const int size = offsets.rbegin()->first + 1;
  out += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  char entry[32];
  for (int i = 1; i < size; ++i) {
    const auto at = offsets.find(i);
    std::snprintf(entry, sizeof entry, at == offsets.end() ? "0000000000 65535 f \n" : "%010zu 00000 n \n",
                  at == offsets.end() ? std::size_t{0} : at->second);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

// `pdf` (of pdf_of_pages, three pages) with an update appended that adds a fourth page, `last`, cut
// short in it: after the update's objects, before its cross-reference section and its "%%EOF". A
// reader rebuilds the document it can, of the first three pages.
inline std::string pdf_with_update_cut_short(const std::string& pdf, const std::string& last) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + last + ") Tj ET";
  return pdf +
         "10 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
         "/Contents 11 0 R >>\nendobj\n"
         "11 0 obj\n<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream\nendobj\n"
         "2 0 obj\n<< /Type /Pages /Kids [4 0 R 6 0 R 8 0 R 10 0 R] /Count 4 >>\nendobj\n";
}

}  // namespace yelto::extract::testing
