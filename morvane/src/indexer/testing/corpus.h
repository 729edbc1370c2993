// Real text for indexing tests and benchmarks, from documentation that nobody in this project
// wrote.
//
// Source, in order of preference:
//   KEL_CORPUS=<folder made by make-corpus>: its text/ (.txt), markdown/ (.md) and html/ (.html,
//   .htm, tags stripped by strip_html) files;
//   otherwise the text sources of Debian's Python documentation (python3.11-doc), which make-corpus
//   draws from as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::indexer::testing {

struct CorpusFile {
  std::string name;  // relative to the source folder
  std::string text;  // HTML already stripped
};

// Every file of the source in name order; empty when no source is found. `max_bytes` stops the
// reading once that much text is loaded (0: no limit).
std::vector<CorpusFile> load_corpus(std::size_t max_bytes = 0);
// Where the corpus came from, for messages.
std::string corpus_source();

// The text of an HTML page: tags removed, script and style content dropped, the common entities
// decoded, block elements ending lines.
std::string strip_html(std::string_view html);

struct CorpusDocument {
  std::string id;     // "d<n>", unique
  std::string title;  // the paragraph's first line, at most 80 bytes
  std::string body;   // the paragraph
};

// `count` documents, one per paragraph (a run of non-blank lines of at least 40 bytes) of the
// files in order; when the paragraphs run out, they are taken again from the first (with new ids).
// Empty when the corpus is.
std::vector<CorpusDocument> corpus_documents(const std::vector<CorpusFile>& files, std::size_t count);

}  // namespace morvane::indexer::testing
