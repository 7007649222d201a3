// The token grammar, the parse entry points and the direct text-to-content loading path.
// SPDX-License-Identifier: MIT
#include <varnelle/parser.hpp>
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

CPErrorInfo grammar_error(CPPosition position, const CPPosTok& found, std::string_view expected) {
  CPSyntaxError error{std::move(position), to_string(found), {Text(expected)}, {}};
  return CPErrorInfo{ParseError(to_string(error)), Text(locations::parser)};
}

}  // namespace

namespace {

// The sink of the structure grammar that builds the section list from tokens, and the
// grammar's errors: every reader reports its errors through this one.
class SectionListBuilder {
 public:
  SectionListBuilder(std::string_view source, std::span<const CPPosTok> tokens) noexcept
      : source_(source), tokens_(tokens) {}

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
    if (fault == detail::GrammarFault::first_unplaced) {
      // No alternative could take the first token: the document's own label is reported,
      // at the start.
      error_ = grammar_error(CPPosition{Text(source_), 1, 1}, found, document_label);
    } else {
      error_ = grammar_error(found.first, found, end_of_input);
    }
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
  CPSectionList out_;
  CPErrorInfo error_;
  bool pending_ = false;
  std::string_view name_;
  std::string_view value_;
  std::vector<std::string_view> continuations_;
};

}  // namespace

CPResult<CPSectionList> detokenize(std::string_view source,
                                   const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens) {
  if (!tokens) return Failure{CPErrorInfo{ParseError(to_string(tokens.error())), Text(locations::lexer)}};
  SectionListBuilder builder(source, *tokens);
  detail::TokenLines lines(*tokens);
  if (!detail::run_grammar(lines, builder)) return Failure{std::move(builder).error()};
  return builder.finish();
}

CPResult<CPSectionList> parse_string(std::string_view text) {
  return detokenize(detail::string_source, loken(text, detail::string_source));
}

CPResult<CPSectionList> parse_file(const std::filesystem::path& path) {
  const Text content = detail::read_file(path);
  const Text source = path.string();
  return detokenize(source, loken(detail::drop_bom(content), source));
}

CPResult<CPSectionList> parse_handle(std::istream& stream, std::string_view description) {
  const Text content = detail::read_stream(stream);
  return detokenize(description, loken(detail::drop_bom(content), description));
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
  CPResult<CPSectionList> list = detokenize(source, loken(text, source));
  if (!list) return Failure{std::move(list).error()};
  for (auto& [section, options] : *list) {
    for (auto& [name, value] : options) name = transform_name(xform, name);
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
