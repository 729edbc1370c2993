// kel:facade
// morvane-bitpacker: fixed-width bit-packed arrays (BitPacker, BitUnpacker) and 128-integer blocks
// (BlockPacker).
#pragma once

#include "morvane-bitpacker/src/bitpacker.h"
#include "morvane-bitpacker/src/block_packer.h"
