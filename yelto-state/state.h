// kel:facade
// The application's state and its engine: errors, the settings tree with its stored JSON form, the
// state store, the index folder with its schema and analyzers, document keys and signatures, the
// shared text rules, the search's plan, hits, snippets and previews, and the Engine over the index
// and the store.
#pragma once

#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/config.h"
#include "yelto-state/src/lib/config_json.h"
#include "yelto-state/src/lib/doc_writer.h"
#include "yelto-state/src/lib/document_fields.h"
#include "yelto-state/src/lib/document_index.h"
#include "yelto-state/src/lib/document_keys.h"
#include "yelto-state/src/lib/engine.h"
#include "yelto-state/src/lib/index_folder.h"
#include "yelto-state/src/lib/index_schema.h"
#include "yelto-state/src/lib/search_hits.h"
#include "yelto-state/src/lib/search_plan.h"
#include "yelto-state/src/lib/search_text.h"
#include "yelto-state/src/lib/state_store.h"
#include "yelto-state/src/lib/text_rules.h"
