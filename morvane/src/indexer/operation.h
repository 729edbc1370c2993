// What travels from the index writer to its indexing threads.
#pragma once

#include <vector>

#include "morvane/src/indexer/stamper.h"
#include "morvane/src/schema/value.h"

namespace morvane::indexer {

struct AddOperation {
  Opstamp opstamp = 0;
  schema::Document document;
};

// One message of the operation channel. The writer sends exactly one operation per batch; the
// indexing threads skip empty batches.
using AddBatch = std::vector<AddOperation>;

}  // namespace morvane::indexer
