// kel:facade
// The JSON library of morvane-common: the value model, the strict pull reader, the record helpers
// with the system's fixed error texts, and the streaming writer.
#pragma once

#include "morvane-common/json/error.h"
#include "morvane-common/json/number.h"
#include "morvane-common/json/reader.h"
#include "morvane-common/json/record.h"
#include "morvane-common/json/value.h"
#include "morvane-common/json/writer.h"
