// kel:facade
// morvane-sstable: sorted-string tables (writer, dictionary reader and its streams, value codecs).
#pragma once

#include "morvane-sstable/src/dictionary.h"
#include "morvane-sstable/src/sstable_writer.h"
#include "morvane-sstable/src/value.h"
