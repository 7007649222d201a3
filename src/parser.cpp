// The token grammar, the parse entry points and the direct text-to-content loading path.
// SPDX-License-Identifier: MIT
#include <varnelle/parser.hpp>
#include <varnelle/varnelle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "detail.hpp"
#include "input.hpp"
#include "line_scan.hpp"
#include "utf8.hpp"

namespace varnelle {

namespace {

constexpr std::string_view document_label = "Error parsing config file tokens";

CPErrorInfo grammar_error(CPPosition position, const CPPosTok& found, std::string_view expected) {
  CPSyntaxError error{std::move(position), to_string(found), {Text(expected)}, {}};
  return CPErrorInfo{ParseError(to_string(error)), Text(locations::parser)};
}

// The value of an option entry: the option's value and each continuation text, trimmed
// one by one (so indentation and line-end blanks go, inner blanks stay), joined by "\n".
Text join_value(std::string_view value, std::span<const CPPosTok> continuations) {
  const std::string_view first = trim_blanks(value);
  std::size_t total = first.size();
  for (const CPPosTok& c : continuations) total += 1 + trim_blanks(c.second.text).size();
  Text out;
  out.reserve(total);
  out += first;
  for (const CPPosTok& c : continuations) {
    out += '\n';
    out += trim_blanks(c.second.text);
  }
  return out;
}

}  // namespace

// The grammar is a choice between a document that starts with a header, one that starts
// with options (which go to "DEFAULT"), and failure. Written out as loops over the tokens,
// the alternatives collapse to the cases below; the errors are those the alternatives
// would report, at the token each names.
CPResult<CPSectionList> detokenize(std::string_view source,
                                   const Result<std::vector<CPPosTok>, CPSyntaxError>& tokens) {
  if (!tokens) return Failure{CPErrorInfo{ParseError(to_string(tokens.error())), Text(locations::lexer)}};
  const std::vector<CPPosTok>& toks = *tokens;
  const std::size_t n = toks.size();
  const auto kind = [&](std::size_t i) { return toks[i].second.kind; };

  CPSectionList out;
  if (n == 0) return out;

  // A run of option entries, each an option and the continuation lines after it.
  const auto option_run = [&](std::size_t i, CPOptionList& options) {
    while (i < n && kind(i) == CPTokKind::NEWOPTION) {
      std::size_t j = i + 1;
      while (j < n && kind(j) == CPTokKind::EXTENSIONLINE) ++j;
      const CPTok& option = toks[i].second;
      options.emplace_back(Text(trim_blanks(option.text)),
                           join_value(option.value, std::span(toks).subspan(i + 1, j - i - 1)));
      i = j;
    }
    return i;
  };
  // Headers, each with its options, up to the end; returns the index of the token that
  // stopped it (one no header can be followed by), or n.
  const auto section_sequence = [&](std::size_t i) {
    while (i < n && kind(i) == CPTokKind::NEWSECTION) {
      out.emplace_back(Text(trim_blanks(toks[i].second.text)), CPOptionList());
      i = option_run(i + 1, out.back().second);
    }
    return i;
  };

  switch (kind(0)) {
    case CPTokKind::NEWSECTION: {
      // Having taken the first header, the sequence is committed: it fails where it
      // stopped, expecting the end.
      const std::size_t stop = section_sequence(0);
      if (stop != n) return Failure{grammar_error(toks[stop].first, toks[stop], end_of_input)};
      return out;
    }
    case CPTokKind::NEWOPTION: {
      out.emplace_back(Text(default_section), CPOptionList());
      const std::size_t first_after = option_run(0, out.back().second);
      // Options then headers is tried atomically; when it fails, the last alternative
      // (options, then the end) reports the first token after the options.
      if (section_sequence(first_after) != n) {
        return Failure{grammar_error(toks[first_after].first, toks[first_after], end_of_input)};
      }
      return out;
    }
    default:
      // No alternative can take the first token: the document's own label is reported,
      // at the start.
      return Failure{grammar_error(CPPosition{Text(source), 1, 1}, toks[0], document_label)};
  }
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

// The options of one section are collected in text order, then sorted once by name
// (stably, so that the last of equal names can win) into the map's order.
class ContentBuilder {
 public:
  explicit ContentBuilder(const CPOptionXform& xform) : xform_(xform) {}

  void begin_section(std::string_view name) {
    end_section();
    section_ = Text(name);
    in_section_ = true;
  }

  void option(std::string_view name, std::string_view value) {
    flush_option();
    pending_ = true;
    pending_name_ = name;
    pending_value_ = value;
  }

  void continuation(std::string_view text) {
    continuations_.push_back(text);
    continuation_bytes_ += text.size();
  }

  CPContent finish() {
    end_section();
    if (!strictly_ascending(sections_)) return CPContent::from_unsorted(std::move(sections_));
    return CPContent::from_sorted(std::move(sections_));
  }

 private:
  // Ascending with no name twice: the map can be built as it stands.
  template <class Pairs>
  static bool strictly_ascending(const Pairs& pairs) noexcept {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      if (!(pairs[i - 1].first < pairs[i].first)) return false;
    }
    return true;
  }

  struct SortKey {
    std::uint64_t prefix;  // the name's first eight bytes, big-endian, zero-padded
    std::uint32_t index;
  };

  void flush_option() {
    if (!pending_) return;
    pending_ = false;
    Text value;
    if (continuations_.empty()) {
      value = Text(pending_value_);
    } else {
      // Exactly sized, so the stored value holds no slack.
      value = Text(pending_value_.size() + continuations_.size() + continuation_bytes_, '\0');
      char* out = value.data();
      const auto copy = [&](std::string_view piece) {
        if (!piece.empty()) std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      };
      copy(pending_value_);
      for (std::string_view piece : continuations_) {
        *out++ = '\n';
        copy(piece);
      }
      continuations_.clear();
      continuation_bytes_ = 0;
    }
    options_.emplace_back(transform_name(xform_, pending_name_), std::move(value));
  }

  static std::uint64_t prefix_of(std::string_view name) noexcept {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data(), std::min<std::size_t>(name.size(), 8));
    std::uint64_t key = 0;
    for (unsigned char b : bytes) key = (key << 8) | b;
    return key;
  }

  CPOptionMap build_map() {
    if (strictly_ascending(options_)) return CPOptionMap::from_sorted(std::move(options_));

    // Sort small keys instead of the pairs: the prefix settles nearly every comparison,
    // and the index keeps equal names in text order.
    keys_.clear();
    keys_.reserve(options_.size());
    for (std::size_t i = 0; i < options_.size(); ++i) {
      keys_.push_back(SortKey{prefix_of(options_[i].first), static_cast<std::uint32_t>(i)});
    }
    std::sort(keys_.begin(), keys_.end(), [this](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (const int c = options_[a.index].first.compare(options_[b.index].first); c != 0) return c < 0;
      return a.index < b.index;
    });
    sorted_.clear();
    sorted_.reserve(options_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      auto& entry = options_[keys_[k].index];
      // Of equal names the last in the text wins.
      if (k + 1 < keys_.size() && keys_[k + 1].prefix == keys_[k].prefix &&
          options_[keys_[k + 1].index].first == entry.first)
        continue;
      sorted_.push_back(std::move(entry));
    }
    return CPOptionMap::from_sorted(std::move(sorted_));
  }

  void end_section() {
    flush_option();
    if (!in_section_) return;
    CPOptionMap map = options_.empty() ? CPOptionMap() : build_map();
    options_.clear();
    sorted_.clear();
    sections_.emplace_back(std::move(section_), std::move(map));
    in_section_ = false;
  }

  const CPOptionXform& xform_;

  std::vector<std::pair<Text, CPOptionMap>> sections_;
  Text section_;
  bool in_section_ = false;

  // Reused from section to section, so that the steady state allocates only what the
  // content keeps.
  std::vector<std::pair<Text, Text>> options_;
  std::vector<std::pair<Text, Text>> sorted_;
  std::vector<SortKey> keys_;

  bool pending_ = false;
  std::string_view pending_name_;
  std::string_view pending_value_;
  std::vector<std::string_view> continuations_;
  std::size_t continuation_bytes_ = 0;
};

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
  LineScanner scanner(text);
  // What the last data line was: a continuation may only follow an option or another
  // continuation.
  enum class Last { nothing, section, option } last = Last::nothing;
  while (!scanner.done()) {
    const ScannedLine line = scanner.next();
    switch (line.kind) {
      case LineKind::ignored:
        break;
      case LineKind::section:
        builder.begin_section(trim_blanks(line.first));
        last = Last::section;
        break;
      case LineKind::option:
        if (last == Last::nothing) builder.begin_section(default_section);
        // A name never starts with a blank, nor a continuation text.
        builder.option(trim_blanks(line.first), trim_blanks(line.second));
        last = Last::option;
        break;
      case LineKind::continuation:
        if (last != Last::option) return parse_content_slowly(text, source, xform);
        builder.continuation(trim_blanks(line.first));
        break;
      case LineKind::error:
        return parse_content_slowly(text, source, xform);
    }
  }
  return builder.finish();
}

}  // namespace detail
}  // namespace varnelle
