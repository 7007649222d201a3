// Reading only some sections of a text: the text with every other block emptied.
// SPDX-License-Identifier: MIT
#include <varnelle/document.hpp>
#include <varnelle/text.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "line_grammar.hpp"

namespace varnelle {

namespace {

// Where each block starts (its header line, or the first of the options before any
// header) and its section. The grammar checks the whole text on the way.
class BlockSink {
 public:
  void begin_section(std::string_view name, const detail::TextLines::Line& line, bool) {
    blocks_.push_back(TextBlock{name, std::string_view(line.start, 0), line.number});
  }
  void option(std::string_view, std::string_view, const detail::TextLines::Line&) {}
  void continuation(std::string_view, const detail::TextLines::Line&) {}
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}

  std::vector<TextBlock>& blocks() noexcept { return blocks_; }

 private:
  std::vector<TextBlock> blocks_;
};

// The number of line ends in [b, e): LF, CR LF (one) and a lone CR, as the scanner ends
// lines.
std::size_t line_ends(const char* b, const char* e) noexcept {
  std::size_t n = static_cast<std::size_t>(std::count(b, e, '\n'));
  for (const char* p = b; p != e;) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(e - p));
    if (!cr) break;
    p = static_cast<const char*>(cr) + 1;
    if (p == e || *p != '\n') ++n;
  }
  return n;
}

}  // namespace

std::optional<std::vector<TextBlock>> text_blocks(std::string_view text) {
  const std::string_view body = without_bom(text);
  if (first_invalid_utf8(body) != std::string_view::npos) return std::nullopt;
  BlockSink sink;
  detail::TextLines lines(body);
  if (!detail::run_grammar(lines, sink)) return std::nullopt;
  std::vector<TextBlock>& blocks = sink.blocks();
  const char* const end = body.data() + body.size();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const char* const begin = blocks[i].text.data();
    const char* const stop = i + 1 < blocks.size() ? blocks[i + 1].text.data() : end;
    blocks[i].text = std::string_view(begin, static_cast<std::size_t>(stop - begin));
  }
  return std::move(blocks);
}

std::optional<Text> sections_only(std::string_view text, std::span<const std::string_view> keep) {
  const std::string_view body = without_bom(text);
  const std::optional<std::vector<TextBlock>> blocks = text_blocks(text);
  if (!blocks) return std::nullopt;
  // The kept blocks' bytes, and before them a line end for every line left out, so
  // that every kept line keeps its number (and, being copied whole, its columns).
  struct Piece {
    std::size_t skipped_lines;
    std::string_view bytes;
  };
  std::vector<Piece> pieces;
  std::size_t size = text.size() - body.size();
  const char* at = body.data();
  for (const TextBlock& block : *blocks) {
    if (block.section != default_section && std::find(keep.begin(), keep.end(), block.section) == keep.end())
      continue;
    pieces.push_back(Piece{line_ends(at, block.text.data()), block.text});
    size += pieces.back().skipped_lines + block.text.size();
    at = block.text.data() + block.text.size();
  }
  // The left-out lines end as the text's first line does, which is the line end an edit
  // of the result writes, as it would in the whole text.
  const std::size_t first_eol = body.find_first_of("\r\n");
  std::string_view eol = "\n";
  if (first_eol != std::string_view::npos && body[first_eol] == '\r')
    eol = first_eol + 1 < body.size() && body[first_eol + 1] == '\n' ? "\r\n" : "\r";
  if (eol.size() == 2) {
    for (const Piece& piece : pieces) size += piece.skipped_lines;
  }
  Text out;
  out.reserve(size);
  out.append(text.substr(0, text.size() - body.size()));
  for (const Piece& piece : pieces) {
    if (eol.size() == 1) {
      out.append(piece.skipped_lines, eol[0]);
    } else {
      for (std::size_t i = 0; i < piece.skipped_lines; ++i) out.append(eol);
    }
    out.append(piece.bytes);
  }
  return out;
}

}  // namespace varnelle
