/*
 * Loads text files from a documentation folder and cuts them into small documents for indexing
 * tests. load_corpus finds the files under corpus_source(), sorts them by name and passes HTML
 * through strip_html; corpus_documents then splits the texts into paragraphs and repeats them
 * until it has the number asked for. The results depend only on the files and the arguments, so
 * the same folder gives the same documents.
 */
#include "morvane/src/indexer/testing/corpus.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace morvane::indexer::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kDebianPythonDocs[] = "/usr/share/doc/python3.11/html/_sources";

// A file that cannot be opened gives an empty string, and load_corpus keeps it as a file without
// text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The comparison is exact and includes the dot, so ".TXT" does not match ".txt".
bool has_extension(const fs::path& p, std::initializer_list<std::string_view> exts) {
  const std::string e = p.extension().string();
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view x) { return e == x; });
}

// Folds ASCII capitals in `text` only, so `word` must be lower case. Text too short for the word
// gives false.
bool ieq_prefix(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string corpus_source() {
  if (const char* dir = std::getenv("KEL_CORPUS"); dir != nullptr && *dir != '\0') return dir;
  return kDebianPythonDocs;
}

std::vector<CorpusFile> load_corpus(std::size_t max_bytes) {
  std::vector<std::pair<std::string, fs::path>> paths;
  const std::string root = corpus_source();
  std::error_code ec;
  const bool make_corpus_folder = std::getenv("KEL_CORPUS") != nullptr;
  // With the error code nothing is thrown here: a missing folder gives no files, and an error on
  // the way ends the walk with the paths found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& p = it->path();
    const bool wanted = make_corpus_folder ? has_extension(p, {".txt", ".md", ".html", ".htm"})
                                           : has_extension(p, {".txt"});
    if (wanted) paths.emplace_back(fs::relative(p, root).string(), p);
  }
  // Directory order is unspecified; sorting fixes which files fit under max_bytes and how the
  // documents are numbered.
  std::sort(paths.begin(), paths.end());
  std::vector<CorpusFile> files;
  std::size_t total = 0;
  for (const auto& [name, path] : paths) {
    std::string text = read_file(path);
    if (has_extension(path, {".html", ".htm"})) text = strip_html(text);
    total += text.size();
    files.push_back(CorpusFile{name, std::move(text)});
    // Checked after the file is added, so the last one is kept whole. With a limit of 100 and
    // texts of 60, 70 and 50 bytes, the first two are returned and the third is not read.
    if (max_bytes != 0 && total >= max_bytes) break;
  }
  return files;
}

std::string strip_html(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      // Script and style content is not text.
      for (std::string_view skip : {std::string_view("script"), std::string_view("style")}) {
        if (ieq_prefix(html, i + 1, skip)) {
          const std::size_t end = html.find("</", i + 1 + skip.size());
          std::size_t pos = end;
          while (pos != std::string_view::npos && !ieq_prefix(html, pos + 2, skip)) pos = html.find("</", pos + 2);
          // Stops on the closing tag, which the code below handles like other tags:
          // "<script>a</b></script>x" gives " x". Without a closing tag the rest of the page is
          // dropped.
          i = pos == std::string_view::npos ? html.size() : pos;
          break;
        }
      }
      if (i >= html.size()) break;
      const std::size_t close = html.find('>', i);
      const std::string_view tag = html.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
      // Names match by prefix, so "h" covers h1 to h6 and also html and hr. Other tags leave a
      // space, which keeps the words around them apart.
      const bool block = ieq_prefix(tag, 0, "p") || ieq_prefix(tag, 0, "/p") || ieq_prefix(tag, 0, "br") ||
                         ieq_prefix(tag, 0, "div") || ieq_prefix(tag, 0, "/div") || ieq_prefix(tag, 0, "h") ||
                         ieq_prefix(tag, 0, "/h") || ieq_prefix(tag, 0, "li") || ieq_prefix(tag, 0, "tr") ||
                         ieq_prefix(tag, 0, "pre") || ieq_prefix(tag, 0, "/pre");
      out += block ? '\n' : ' ';
      i = close == std::string_view::npos ? html.size() : close + 1;
      continue;
    }
    if (c == '&') {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      bool decoded = false;
      for (const auto& [name, ch] : kEntities) {
        // Each entity is decoded once, since `i` moves past it: "&amp;lt;" becomes "&lt;", not
        // "<". Unlisted entities stay as they are.
        if (html.substr(i, name.size()) == name) {
          out += ch;
          i += name.size();
          decoded = true;
          break;
        }
      }
      if (decoded) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::vector<CorpusDocument> corpus_documents(const std::vector<CorpusFile>& files, std::size_t count) {
  // The paragraphs, once.
  std::vector<std::string_view> paragraphs;
  for (const CorpusFile& f : files) {
    std::string_view text = f.text;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find("\n\n", start);
      if (end == std::string_view::npos) end = text.size();
      // The views point into `files`; the text is copied when the documents are made. Trimming
      // comes before the length test, so leading blanks do not count towards the 40 bytes.
      std::string_view p = text.substr(start, end - start);
      while (!p.empty() && (p.front() == '\n' || p.front() == ' ' || p.front() == '\r')) p.remove_prefix(1);
      if (p.size() >= 40) paragraphs.push_back(p);
      start = end + 2;
    }
  }
  std::vector<CorpusDocument> docs;
  // Also keeps the modulo below from dividing by zero.
  if (paragraphs.empty()) return docs;
  docs.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    // With three paragraphs, document 4 takes paragraph 1 again under the id "d4".
    std::string_view p = paragraphs[n % paragraphs.size()];
    std::string_view first_line = p.substr(0, std::min(p.find('\n'), std::size_t{80}));
    docs.push_back(CorpusDocument{"d" + std::to_string(n), std::string(first_line), std::string(p)});
  }
  return docs;
}

}  // namespace morvane::indexer::testing
