#include "morvane/src/postings/top_n.h"

namespace morvane::postings {

uint64_t TopNComputer::truncate_top_n() {
  // Only called on a full buffer, which holds at least two entries, so place n exists.
  auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(n_);
  std::nth_element(buffer_.begin(), nth, buffer_.end(), better);
  const uint64_t dropped = nth->key;
  buffer_.resize(n_);
  return dropped;
}

std::vector<TopNEntry> TopNComputer::into_sorted_vec() && {
  std::sort(buffer_.begin(), buffer_.end(), better);
  if (buffer_.size() > n_) buffer_.resize(n_);
  return std::move(buffer_);
}

}  // namespace morvane::postings
