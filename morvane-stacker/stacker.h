// kel:facade
// morvane-stacker: the indexing arena (MemoryArena), the arena hash map and arena byte lists.
#pragma once

#include "morvane-stacker/arena_byte_list.h"
#include "morvane-stacker/memory_arena.h"
#include "morvane-stacker/shared_arena_hashmap.h"
