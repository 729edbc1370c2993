// kel:facade
// Text extraction and the folder scan: file kinds, the records SourceFile and IndexDocument, text
// decoding and HTML/XML text, the Office readers, the Extractor (with its PDF, workbook and Office
// helper processes), the limits of what one file and one batch may cost, the folder walk (under
// the link rule of morvane-common/link_rule.h) and the data-parallel pool.
#pragma once

#include "yelto-extract/src/lib/document.h"
#include "yelto-extract/src/lib/extractor.h"
#include "yelto-extract/src/lib/helper_pool.h"
#include "yelto-extract/src/lib/helper_test_inputs.h"
#include "yelto-extract/src/lib/limits.h"
#include "yelto-extract/src/lib/office.h"
#include "yelto-extract/src/lib/scan.h"
#include "yelto-extract/src/lib/text.h"
#include "yelto-extract/src/lib/thread_pool.h"
#include "yelto-extract/src/lib/xml.h"
