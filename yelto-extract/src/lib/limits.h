// What one file may cost the program and what one batch of files may hold: every limit of text
// extraction, named and set here with the reason for its default. An Extractor takes them in its
// ExtractOptions and hands its helper processes theirs, so the folder job, the single-file job, the
// mail sources and the commands that extract all fall under the same figures.
//
// The program's own memory is bounded by the text it keeps, never by what a file claims to hold: a
// document keeps at most `document_text` bytes, and a batch stops starting files once the documents
// it holds pass `batch_text`. A batch therefore holds at most batch_text plus one document for each
// extraction thread (the files still running when the bound was passed), and each running file
// costs about twice its document while the helper's answer is turned into the document's body.
// What a file inflates to stays in its helper process, which has an address-space limit of its own.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace yelto::extract {

struct ExtractLimits {
  // Bytes of text one document keeps (UTF-8, before white space is normalised); longer text is cut
  // after its last whole character that fits, and a text file is read no further than this. 16 MiB
  // holds the whole text of a book of several thousand pages, while a small Office file whose main
  // part inflates to hundreds of MiB of text costs no more than that.
  std::uint64_t document_text = 16ull << 20;
  // Bytes of document text one batch holds before it stops starting files (the rest of the batch
  // is left to the next call). Ordinary documents hold a few KiB of text each, so a batch of 256
  // never comes near it; only a run of very large documents is cut into smaller batches.
  std::uint64_t batch_text = 64ull << 20;
  // Bytes a helper inflates from one Office file, all entries together: the parts are read whole,
  // and the sheets of a large workbook run to a hundred MiB of XML. Held by the helper, not here.
  std::uint64_t zip_inflate = 256ull << 20;
  // Address space of one helper process (sanitizer builds limit its resident size instead).
  std::uint64_t helper_memory = 2ull << 30;
  // Bytes of a file that a helper copies into memory before its reader starts: the reader then
  // never waits for the disk or the share, so the end of the copy tells a read that did not end
  // from a reader that took too long (helper_pool.h). 256 MiB holds the PDF of a scanned book; a
  // larger file is read by the helper before its reader starts, and then read again by the reader
  // from the disk. Held by the helper, outside its address space, and only while it reads the file.
  std::uint64_t helper_copy = 256ull << 20;
  // Wall time one file may take in a helper (sending and answering included): `time_base`, plus
  // `time_per_mib` for every MiB the file stores on disk, at most `time_ceiling`. The PDF library
  // reads about 2 MB/s on a busy machine, so sound files of some hundred MB get their time; what a
  // file stores is counted, not its apparent length, so a sparse file of many GiB gets the base
  // time only; and the ceiling bounds what any one file can hold up its batch, and with it a cancel.
  std::chrono::milliseconds time_base{60'000};
  std::chrono::milliseconds time_per_mib{2'000};
  std::chrono::milliseconds time_ceiling{300'000};
};

// The bytes a file stores: its length, or the space allocated to it when that is smaller (a sparse
// file, whose holes read as zeros without being stored).
std::uint64_t stored_bytes(const struct stat& st);

// The time a file that stores `stored` bytes may take in a helper.
std::chrono::milliseconds file_time_limit(const ExtractLimits& limits, std::uint64_t stored);

// Where to cut `text` so that it keeps at most `limit` bytes: after the last whole UTF-8 character
// that fits (a text that is not UTF-8 there is cut at `limit` exactly).
std::size_t text_cut(std::string_view text, std::uint64_t limit);
// Cuts `text` at text_cut; whether it cut anything.
bool cut_text(std::string& text, std::uint64_t limit);

}  // namespace yelto::extract
