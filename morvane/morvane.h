// kel:facade
// The full-text engine: what code outside the engine uses. Modules of the engine include each
// other's headers directly; everything else includes this one.
#pragma once

// Errors.
#include "morvane/src/error/engine_error.h"

// Storage: directories and the index with its metadata.
#include "morvane/src/directory/directory.h"
#include "morvane/src/directory/mmap_directory.h"
#include "morvane/src/directory/ram_directory.h"
#include "morvane/src/index/index.h"
#include "morvane/src/index/index_meta.h"
#include "morvane/src/index/segment_meta.h"

// Schema, documents and terms.
#include "morvane/src/schema/binary_document.h"
#include "morvane/src/schema/field_type.h"
#include "morvane/src/schema/schema.h"
#include "morvane/src/schema/term.h"
#include "morvane/src/schema/value.h"

// Text analysis.
#include "morvane/src/tokenizer/ascii_folding_filter.h"
#include "morvane/src/tokenizer/facet_tokenizer.h"
#include "morvane/src/tokenizer/lower_caser.h"
#include "morvane/src/tokenizer/raw_tokenizer.h"
#include "morvane/src/tokenizer/remove_long_filter.h"
#include "morvane/src/tokenizer/simple_tokenizer.h"
#include "morvane/src/tokenizer/stemmer_filter.h"
#include "morvane/src/tokenizer/text_analyzer.h"
#include "morvane/src/tokenizer/tokenizer_manager.h"
#include "morvane/src/tokenizer/whitespace_tokenizer.h"

// Search: segment readers and searchers, queries, collectors, and the reader that reloads after
// each commit.
#include "morvane/src/collector/top_docs.h"
#include "morvane/src/core/doc_address.h"
#include "morvane/src/core/executor.h"
#include "morvane/src/core/searcher.h"
#include "morvane/src/core/segment_reader.h"
#include "morvane/src/query/all_query.h"
#include "morvane/src/query/boolean_query/boolean_query.h"
#include "morvane/src/query/boost_query.h"
#include "morvane/src/query/explanation.h"
#include "morvane/src/query/query.h"
#include "morvane/src/query/range_query/range_query.h"
#include "morvane/src/query/regex_query.h"
#include "morvane/src/query/term_query.h"
#include "morvane/src/query/text_helpers.h"
#include "morvane/src/reader/index_reader.h"

// Indexing: the index writer that adds, deletes and commits documents.
#include "morvane/src/indexer/index_writer.h"
