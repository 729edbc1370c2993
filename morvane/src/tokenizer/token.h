// Tokens and the token-stream interface every analyzer stage offers.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace morvane::tokenizer {

// One analysed token. Offsets are byte offsets into the text given to the analyzer, before any
// filter ran; `text` is the filtered term text.
struct Token {
  std::uint64_t offset_from = 0;
  std::uint64_t offset_to = 0;
  // The reset value is the largest u64, so that the first "+1" of a tokenizer yields 0.
  std::uint64_t position = std::numeric_limits<std::uint64_t>::max();
  std::string text;
  std::uint64_t position_length = 1;

  // Back to the reset state; the text keeps its storage so that the next token needs no
  // allocation.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::uint64_t>::max();
    text.clear();
    position_length = 1;
  }

  bool operator==(const Token&) const = default;
};

// A non-owning reference to a callable taking `const Token&`; used by `TokenStream::process` so
// that handing tokens to a sink costs one indirect call and no allocation. The callable must
// outlive the call that receives the sink.
class TokenSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, TokenSink>)
  TokenSink(F&& f)  // NOLINT(google-explicit-constructor): a sink is made where it is passed
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* obj, const Token& t) { (*static_cast<std::remove_reference_t<F>*>(obj))(t); }) {}

  void operator()(const Token& token) const { call_(obj_, token); }

 private:
  void* obj_;
  void (*call_)(void*, const Token&);
};

// A running analysis over one text. A stream borrows its analyzer chain (and the text)
// exclusively until it is destroyed; after `advance()` returned false it is not used again.
class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; false when the stream is exhausted.
  virtual bool advance() = 0;
  // The current token; only valid after `advance()` returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // `advance()`, then the current token, or nullptr at the end.
  virtual const Token* next() { return advance() ? &token() : nullptr; }

  // Hands every remaining token to `sink`, in order.
  virtual void process(TokenSink sink) {
    while (advance()) sink(token());
  }
};

}  // namespace morvane::tokenizer
