// The legacy workbook reader over damaged files. An input that starts with the compound file's
// signature is read as a whole file (container, directory, chains, then the workbook's records);
// any other input is taken as the workbook stream itself, so that the fuzzer works on the records
// rather than on the container's sector tables.
//
// The container reader promises that what it holds at once is bounded by the file's length: the
// allocator's hooks count what it holds while it opens the file and reads its streams, and a run
// that holds more than twice the input (and a few sectors) stops as a finding. The record reader
// promises that what it walks, looks at and gathers is bounded by the stream (legacy_workbook.h,
// Biff8Cost), and the stream is no longer than the input: a run that costs more, however quickly,
// stops as a finding too, so that work growing with sheets times runs is found on small inputs.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "yelto-extract/src/lib/compound_file.h"
#include "yelto-extract/src/lib/legacy_workbook.h"

namespace {

// Bytes held above the count's start, and their peak, on the thread that counts.
thread_local bool counting = false;
thread_local std::int64_t held = 0, peak = 0;

void on_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  held += static_cast<std::int64_t>(size);
  peak = std::max(peak, held);
}
void on_free(const volatile void* p) {
  if (counting && p != nullptr) held -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p));
}

// The container's part of reading `input`: opening it and reading the streams a workbook is in.
void read_container(std::string_view input) {
  auto file = yelto::extract::CompoundFile::open(input);
  if (!file.ok()) return;
  for (const char* name : {"Workbook", "Book"}) {
    auto stream = file->read_stream(name);
    if (stream.ok() && stream->size() > input.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (__sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) == 0) {
    std::fprintf(stderr, "the allocator's hooks could not be installed\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A small text limit keeps each run quick; the limit itself is part of what is tested.
  constexpr std::uint64_t kLimit = 1 << 16;
  morvane::common::Result<yelto::extract::ReaderText, std::string> text = yelto::extract::ReaderText();
  yelto::extract::Biff8Cost cost;
  if (yelto::extract::CompoundFile::has_signature(input)) {
    held = peak = 0;
    counting = true;
    read_container(input);
    counting = false;
    const std::int64_t bound = 2 * static_cast<std::int64_t>(size) + (64 << 10);
    if (peak > bound) {
      std::fprintf(stderr, "the container reader held %lld bytes at once for a file of %zu\n",
                   static_cast<long long>(peak), size);
      std::abort();
    }
    auto file = yelto::extract::CompoundFile::open(input);
    if (!file.ok()) return 0;
    text = yelto::extract::legacy_workbook_text(*file, kLimit, &cost);
  } else {
    text = yelto::extract::biff8_text(input, kLimit, &cost);
  }
  if (text.ok() && (text->text.size() > kLimit || (text->partial && text->partial->empty()))) std::abort();
  const std::uint64_t n = size;
  if (10 * cost.records > 12 * n + 20 || cost.format_bytes > 2 * n || cost.text_bytes > 5 * n + kLimit) {
    std::fprintf(stderr,
                 "reading %zu bytes looked at %llu records and %llu bytes of format codes, and made %llu bytes of text\n",
                 size, static_cast<unsigned long long>(cost.records),
                 static_cast<unsigned long long>(cost.format_bytes), static_cast<unsigned long long>(cost.text_bytes));
    std::abort();
  }
  return 0;
}
