// The token grammar, the parse entry points and the direct text-to-content loading path.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/parser.hpp>
#include <varnelle/text.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "content_builder.hpp"
#include "detail.hpp"
#include "input.hpp"
#include "line_grammar.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

constexpr std::string_view document_label = "Error parsing config file tokens";

// Which of the tokenizer's failures a syntax error is, from the expectations the tokenizer
// gives each (a caller's own error may be none of them).
CPErrorCause lexer_cause(const CPSyntaxError& error) {
  const auto expects = [&](std::string_view label) {
    return std::find(error.expected.begin(), error.expected.end(), label) != error.expected.end();
  };
  if (expects("valid UTF-8")) return CPErrorCause::invalid_utf8;
  if (expects("key/value option")) return CPErrorCause::bad_line_start;
  if (error.expected.empty() && error.unexpected) return CPErrorCause::header_without_name;
  if (error.expected.size() == 1 && error.expected[0] == varnelle::quoted("]"))
    return CPErrorCause::unclosed_header;
  if (expects("start of comment")) return CPErrorCause::text_after_header;
  return CPErrorCause::other_syntax;
}

CPErrorInfo lexer_error(const CPSyntaxError& error) {
  CPErrorFacts facts{lexer_cause(error), error, error.position};
  return CPErrorInfo{ParseError(to_string(error)), Text(locations::lexer),
                     CPFactsRef::make(std::move(facts))};
}

// The first line of the text, from the first character that is not a blank, of the line
// whose token was recorded at `after` (the position reached after the line: the start of
// the next line, or the end of a last line without a line end). Column 1 without the text.
CPPosition line_of_token(const CPPosition& after, std::string_view text) {
  const int line = after.column == 1 && after.line > 1 ? after.line - 1 : after.line;
  int column = 1;
  if (std::optional<std::string_view> shown = line_of(text, line)) {
    while (static_cast<std::size_t>(column - 1) < shown->size() && detail::is_blank((*shown)[column - 1]))
      ++column;
  }
  return CPPosition{after.source, line, column};
}

}  // namespace

namespace {

class SectionListBuilder {
 public:
  SectionListBuilder(std::string_view source, std::span<const CPPosTok> tokens,
                     std::string_view text) noexcept
      : source_(source), tokens_(tokens), text_(text) {}

  void begin_section(std::string_view name, const detail::TokenLines::Line&, bool) {
    flush_option();
    out_.emplace_back(Text(name), CPOptionList());
  }
  void option(std::string_view name, std::string_view value, const detail::TokenLines::Line&) {
    flush_option();
    pending_ = true;
    name_ = name;
    value_ = value;
  }
  void continuation(std::string_view text, const detail::TokenLines::Line&) {
    continuations_.push_back(text);
  }

  void fail(detail::GrammarFault fault, const detail::TokenLines::Line& line) {
    const CPPosTok& found = tokens_[line.index];
    CPSyntaxError error;
    if (fault == detail::GrammarFault::first_unplaced) {
      // No alternative could take the first token: the document's own label is reported,
      // at the start.
      error = CPSyntaxError{CPPosition{Text(source_), 1, 1}, to_string(found), {Text(document_label)}, {}};
    } else {
      error = CPSyntaxError{found.first, to_string(found), {Text(end_of_input)}, {}};
    }
    // The grammar reports where its furthest alternative stopped, which for options
    // before a header is that header; the line a person must fix is the first token that
    // continues no option.
    std::size_t stray = 0;
    while (stray + 1 < tokens_.size()) {
      const CPTokKind kind = tokens_[stray].second.kind;
      const bool placeable = kind == CPTokKind::NEWSECTION || kind == CPTokKind::NEWOPTION ||
                             (kind == CPTokKind::EXTENSIONLINE && stray > 0 &&
                              (tokens_[stray - 1].second.kind == CPTokKind::NEWOPTION ||
                               tokens_[stray - 1].second.kind == CPTokKind::EXTENSIONLINE));
      if (!placeable) break;
      ++stray;
    }
    const CPTokKind kind = tokens_[stray].second.kind;
    const CPErrorCause cause = kind != CPTokKind::EXTENSIONLINE ? CPErrorCause::unplaced_token
                               : stray == 0                     ? CPErrorCause::unplaced_first_line
                                                                : CPErrorCause::unplaced_line;
    CPErrorFacts facts{cause, error, line_of_token(tokens_[stray].first, text_)};
    error_ = CPErrorInfo{ParseError(to_string(error)), Text(locations::parser),
                         CPFactsRef::make(std::move(facts))};
  }

  CPSectionList finish() {
    flush_option();
    return std::move(out_);
  }
  CPErrorInfo error() && { return std::move(error_); }

 private:
  void flush_option() {
    if (!pending_) return;
    pending_ = false;
    out_.back().second.emplace_back(Text(name_), detail::joined_value(value_, continuations_));
    continuations_.clear();
  }

  std::string_view source_;
  std::span<const CPPosTok> tokens_;
  std::string_view text_;
  CPSectionList out_;
  CPErrorInfo error_;
  bool pending_ = false;
  std::string_view name_;
  std::string_view value_;
  std::vector<std::string_view> continuations_;
};

}  // namespace

namespace detail {

CPResult<CPSectionList> detokenize_text(std::string_view source,
                                        const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens,
                                        std::string_view text) {
  if (!tokens) return Failure{lexer_error(tokens.error())};
  SectionListBuilder builder(source, *tokens, text);
  TokenLines lines(*tokens);
  if (!run_grammar(lines, builder)) return Failure{std::move(builder).error()};
  return builder.finish();
}

}  // namespace detail

CPResult<CPSectionList> detokenize(std::string_view source,
                                   const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens) {
  return detail::detokenize_text(source, tokens, {});
}

CPResult<CPSectionList> parse_string(std::string_view text) {
  return detail::detokenize_text(detail::string_source, loken(text, detail::string_source), text);
}

CPResult<CPSectionList> read_file(const std::filesystem::path& path) {
  return read_file(path, ReadLimits{});
}

CPResult<CPSectionList> read_file(const std::filesystem::path& path, const ReadLimits& limits) {
  const Text content = detail::read_file(path, limits.max_file_bytes);
  const Text source = path.string();
  const std::string_view body = without_bom(content);
  return detail::detokenize_text(source, loken(body, source), body);
}

CPResult<CPSectionList> parse_handle(std::istream& stream, std::string_view description) {
  const Text content = detail::read_stream(stream);
  const std::string_view body = without_bom(content);
  return detail::detokenize_text(description, loken(body, description), body);
}

namespace detail {

// ---------------------------------------------------------------------------------------
// Loading text straight into content

namespace {

// The reference path: the token vector and the section list, then fromAL over the
// transformed names. Used for every text the direct path rejects, so that both give the
// same errors.
CPResult<CPContent> parse_content_slowly(std::string_view text, std::string_view source,
                                         const CPOptionXform& xform) {
  CPResult<CPSectionList> list = detokenize_text(source, loken(text, source), text);
  if (!list) return Failure{std::move(list).error()};
  for (auto& [section, options] : *list) {
    for (auto& [name, value] : options) name = transform_option_name(xform, name);
  }
  return fromAL(*list);
}

}  // namespace

CPResult<CPContent> parse_content(std::string_view text, std::string_view source,
                                  const CPOptionXform& xform) {
  if (first_invalid_utf8(text) != std::string_view::npos) return parse_content_slowly(text, source, xform);
  ContentBuilder builder(xform);
  builder.reserve_for(text.size());
  TextLines lines(text);
  if (!run_grammar(lines, builder)) return parse_content_slowly(text, source, xform);
  return builder.finish();
}

}  // namespace detail
}  // namespace varnelle
