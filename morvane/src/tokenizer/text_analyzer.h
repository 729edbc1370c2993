// Analyzers: one tokenizer followed by token filters, composed at compile time.
//
// A tokenizer type T offers
//   Stream T::start(std::string_view text)   // resets T's token and returns a stream stage
// and a filter type F offers
//   void F::reset()                          // empties F's reusable buffers (storage kept)
//   Stage F::wrap(Inner inner)               // a stage that wraps the stages before it
// where every stage has `bool advance()` and `Token& token()`. The tokenizer owns the chain's one
// `Token`; every stage's token() reaches it. A chain object (`Chain<T, F...>`) owns the tokenizer
// and the filters with all their state; starting a stream allocates exactly one object, the
// boxed composition of the stages, which points into the chain object. A chain therefore runs
// at most one stream at a time, and must outlive it, as must the text.
#pragma once

#include <memory>
#include <string_view>
#include <tuple>
#include <utility>

#include "morvane/src/tokenizer/token.h"

namespace morvane::tokenizer {

// One concrete analyzer object: a tokenizer with its filters.
class AnalyzerChain {
 public:
  virtual ~AnalyzerChain() = default;
  virtual std::unique_ptr<TokenStream> box_token_stream(std::string_view text) = 0;
  virtual std::unique_ptr<AnalyzerChain> box_clone() const = 0;
};

namespace detail {

template <class Stage>
class BoxedStream final : public TokenStream {
 public:
  explicit BoxedStream(Stage stage) : stage_(std::move(stage)) {}
  bool advance() override { return stage_.advance(); }
  const Token& token() const override { return const_cast<Stage&>(stage_).token(); }
  Token& token_mut() override { return stage_.token(); }

 private:
  Stage stage_;
};

template <class Stage>
Stage wrap_all(Stage stage) {
  return stage;
}

template <class Stage, class F, class... Rest>
auto wrap_all(Stage stage, F& filter, Rest&... rest) {
  return wrap_all(filter.wrap(std::move(stage)), rest...);
}

}  // namespace detail

template <class Tokenizer, class... Filters>
class Chain final : public AnalyzerChain {
 public:
  explicit Chain(Tokenizer tokenizer, Filters... filters)
      : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)...) {}

  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) override {
    return std::apply(
        [&](Filters&... f) -> std::unique_ptr<TokenStream> {
          (f.reset(), ...);
          auto stage = detail::wrap_all(tokenizer_.start(text), f...);
          return std::make_unique<detail::BoxedStream<decltype(stage)>>(std::move(stage));
        },
        filters_);
  }

  std::unique_ptr<AnalyzerChain> box_clone() const override { return std::make_unique<Chain>(*this); }

 private:
  Tokenizer tokenizer_;
  std::tuple<Filters...> filters_;
};

template <class Tokenizer, class... Filters>
class AnalyzerBuilder;

// Owns one chain object. Copying clones the chain (token, parameters, buffer contents); each
// copy may run its own stream on its own thread.
class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<AnalyzerChain> chain) : chain_(std::move(chain)) {}

  // TextAnalyzer::builder(SimpleTokenizer{}).filter(LowerCaser{}).build()
  template <class Tokenizer>
  static AnalyzerBuilder<Tokenizer> builder(Tokenizer tokenizer);

  TextAnalyzer(const TextAnalyzer& other) : chain_(other.chain_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) chain_ = other.chain_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // A stream over `text`; resets this analyzer's token and buffers. Only one stream of one
  // analyzer may be alive at a time, and `text` must outlive it.
  std::unique_ptr<TokenStream> box_token_stream(std::string_view text) { return chain_->box_token_stream(text); }
  TextAnalyzer box_clone() const { return *this; }

 private:
  std::unique_ptr<AnalyzerChain> chain_;
};

template <class Tokenizer, class... Filters>
class AnalyzerBuilder {
 public:
  explicit AnalyzerBuilder(Tokenizer tokenizer, Filters... filters)
      : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)...) {}

  // Appends a filter: it sees the tokens after every filter added before it.
  template <class F>
  AnalyzerBuilder<Tokenizer, Filters..., F> filter(F f) && {
    return std::apply(
        [&](Filters&... fs) {
          return AnalyzerBuilder<Tokenizer, Filters..., F>(std::move(tokenizer_), std::move(fs)..., std::move(f));
        },
        filters_);
  }

  TextAnalyzer build() && {
    return std::apply(
        [&](Filters&... fs) {
          return TextAnalyzer(std::make_unique<Chain<Tokenizer, Filters...>>(std::move(tokenizer_), std::move(fs)...));
        },
        filters_);
  }

 private:
  Tokenizer tokenizer_;
  std::tuple<Filters...> filters_;
};

template <class Tokenizer>
AnalyzerBuilder<Tokenizer> TextAnalyzer::builder(Tokenizer tokenizer) {
  return AnalyzerBuilder<Tokenizer>(std::move(tokenizer));
}

}  // namespace morvane::tokenizer
