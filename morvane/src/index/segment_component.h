// The eight files of a segment and their file-name suffixes.
#pragma once

#include <array>
#include <cstdint>

namespace morvane::index {

enum class SegmentComponent : std::uint8_t {
  Postings = 0,    // ".idx"
  Positions = 1,   // ".pos"
  FastFields = 2,  // ".fast"
  FieldNorms = 3,  // ".fieldnorm"
  Terms = 4,       // ".term"
  Store = 5,       // ".store"
  TempStore = 6,   // ".store.temp"
  Delete = 7,      // ".{opstamp}.del"
};

inline constexpr std::array<SegmentComponent, 8> kAllComponents = {
    SegmentComponent::Postings,   SegmentComponent::Positions, SegmentComponent::FastFields,
    SegmentComponent::FieldNorms, SegmentComponent::Terms,     SegmentComponent::Store,
    SegmentComponent::TempStore,  SegmentComponent::Delete};

}  // namespace morvane::index
