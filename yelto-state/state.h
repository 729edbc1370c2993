// kel:facade
// The application's state: its errors and the settings tree with its stored JSON form.
#pragma once

#include "yelto-state/src/lib/app_error.h"
#include "yelto-state/src/lib/config.h"
#include "yelto-state/src/lib/config_json.h"
