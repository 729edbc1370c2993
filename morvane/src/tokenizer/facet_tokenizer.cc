#include "morvane/src/tokenizer/facet_tokenizer.h"

namespace morvane::tokenizer {

bool FacetTokenizer::Stream::advance() {
  switch (state_) {
    case State::RootPending:
      state_ = text_.empty() ? State::Terminated : State::UpTo;
      up_to_ = 0;
      return true;
    case State::UpTo: {
      // The next separator strictly after up_to_: the first segment starts at 0 with no
      // separator before it; later steps start on the separator itself, which is appended.
      const std::size_t sep = text_.find('\0', up_to_ + 1);
      if (sep != std::string_view::npos) {
        token_->text.append(text_.data() + up_to_, sep - up_to_);
        up_to_ = sep;
      } else {
        token_->text.append(text_.data() + up_to_, text_.size() - up_to_);
        state_ = State::Terminated;
      }
      return true;
    }
    case State::Terminated:
      return false;
  }
  return false;
}

}  // namespace morvane::tokenizer
