// The JSON form of the settings tree, on the project's JSON reader and writer: one reader per
// record over a json::Source (stored text or a value the page sent) and one writer per record.
//
// Reading takes each record as an object or a positional array; keys a record does not declare are
// skipped; absent keys take the values of a value-initialised record (config.h). An f32 key refuses
// a number beyond the float range ("invalid value: ..., expected a finite f32"), so no value that
// could not be written and read back ever enters a Config.
#pragma once

#include "morvane-common/json.h"
#include "yelto-state/src/lib/config.h"

namespace yelto::state {

namespace json = morvane::common::json;

json::JsonResult<Config> read_config(json::Source& src);
json::JsonResult<SortDefault> read_sort_default(json::Source& src);

// Appends the compact form of `config` (keys in declared order).
void write_config(json::Writer& out, const Config& config);

// An f32 key's value: any JSON number rounded to the nearest float, refused when that is infinite.
json::JsonResult<float> read_finite_f32(json::Source& src);

}  // namespace yelto::state
