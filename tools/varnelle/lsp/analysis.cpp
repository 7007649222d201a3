// The language server's analysis of one open file.
// SPDX-License-Identifier: MIT
#include "lsp/analysis.hpp"

#include <algorithm>
#include <utility>

namespace varnelle::lsp {

namespace {

// The length in bytes of the UTF-8 sequence that starts at text[i] and the number of
// UTF-16 code units it stands for; a byte that does not start a well-formed sequence is
// one byte and one unit.
struct Step {
  std::size_t bytes;
  std::uint32_t units;
};

Step utf8_step(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {1, 1};
  const auto cont = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0U) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? Step{2, 1} : Step{1, 1};
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {1, 1};
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return {1, 1};   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return {1, 1};  // a surrogate written in UTF-8
    return {3, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {1, 1};
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return {1, 1};   // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return {1, 1};  // past U+10FFFF
    return {4, 2};
  }
  return {1, 1};
}

}  // namespace

PositionMap::PositionMap(std::string_view text) : text_(text) {
  line_starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      line_starts_.push_back(i + 1);
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line_starts_.push_back(i + 1);
    }
  }
}

namespace {
// The end of line `line`'s content (before its line end).
std::size_t content_end(std::string_view text, const std::vector<std::size_t>& starts, std::size_t line) {
  std::size_t end = line + 1 < starts.size() ? starts[line + 1] : text.size();
  if (line + 1 < starts.size()) {
    if (end > starts[line] && text[end - 1] == '\n') --end;
    if (end > starts[line] && text[end - 1] == '\r') --end;
  }
  return end;
}
}  // namespace

Position PositionMap::position_of(std::size_t byte_offset) const {
  byte_offset = std::min(byte_offset, text_.size());
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte_offset);
  const auto line = static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  const std::size_t end = std::min(byte_offset, content_end(text_, line_starts_, line));
  std::uint32_t units = 0;
  std::size_t i = line_starts_[line];
  while (i < end) {
    const Step s = utf8_step(text_, i);
    if (i + s.bytes > end) {
      // An offset inside a sequence counts the sequence up to it, byte for unit.
      units += static_cast<std::uint32_t>(end - i);
      break;
    }
    units += s.units;
    i += s.bytes;
  }
  return {static_cast<std::uint32_t>(line), units};
}

std::size_t PositionMap::offset_of(Position position) const {
  if (position.line >= line_starts_.size()) return text_.size();
  const std::size_t end = content_end(text_, line_starts_, position.line);
  std::size_t i = line_starts_[position.line];
  std::uint32_t units = 0;
  while (i < end) {
    const Step s = utf8_step(text_, i);
    // A position between the two halves of a surrogate pair means the whole character.
    if (units + s.units > position.character) break;
    units += s.units;
    i += s.bytes;
  }
  return i;
}

Range PositionMap::range_of(std::size_t begin, std::size_t end) const {
  return {position_of(begin), position_of(std::max(begin, end))};
}

struct Analysis::State {
  std::string text;
  Context context;
  PositionMap positions{std::string_view{}};
  std::vector<Diagnostic> diagnostics;
};

Analysis::Analysis(std::string text, Context context) : state_(std::make_unique<State>()) {
  state_->text = std::move(text);
  state_->context = std::move(context);
  state_->positions = PositionMap(state_->text);
}

Analysis::~Analysis() = default;
Analysis::Analysis(Analysis&&) noexcept = default;
Analysis& Analysis::operator=(Analysis&&) noexcept = default;

const std::string& Analysis::text() const {
  return state_->text;
}
const PositionMap& Analysis::positions() const {
  return state_->positions;
}
const std::vector<Diagnostic>& Analysis::diagnostics() const {
  return state_->diagnostics;
}
std::vector<CompletionItem> Analysis::completion(Position) const {
  return {};
}
std::optional<Hover> Analysis::hover(Position) const {
  return std::nullopt;
}
std::vector<Location> Analysis::definition(Position) const {
  return {};
}
std::vector<Symbol> Analysis::symbols() const {
  return {};
}
std::vector<CodeAction> Analysis::code_actions(Range) const {
  return {};
}
std::optional<Range> Analysis::prepare_rename(Position) const {
  return std::nullopt;
}
Result<std::vector<TextEdit>, std::string> Analysis::rename(Position, std::string_view) const {
  return Failure{std::string("nothing to rename here")};
}

}  // namespace varnelle::lsp
