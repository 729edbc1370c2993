// kel:facade
// morvane-fst: the transducer (builder, reader, bounded streams and unions, byte sinks) and the
// regex automata that run over it.
#pragma once

#include "morvane-fst/src/raw/builder.h"
#include "morvane-fst/src/raw/error.h"
#include "morvane-fst/src/raw/fst.h"
#include "morvane-fst/src/raw/sink.h"
#include "morvane-fst/src/raw/stream.h"
#include "morvane-fst/src/regex/regex.h"
