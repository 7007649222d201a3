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
// header) and whether it is kept. The grammar checks the whole text on the way.
class BlockSink {
 public:
  explicit BlockSink(std::span<const std::string_view> keep) noexcept : keep_(keep) {}

  void begin_section(std::string_view name, const detail::TextLines::Line& line, bool) {
    const bool kept = name == default_section || std::find(keep_.begin(), keep_.end(), name) != keep_.end();
    blocks_.push_back(Block{line.start, kept});
  }
  void option(std::string_view, std::string_view, const detail::TextLines::Line&) {}
  void continuation(std::string_view, const detail::TextLines::Line&) {}
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}

  struct Block {
    const char* start;
    bool kept;
  };
  const std::vector<Block>& blocks() const noexcept { return blocks_; }

 private:
  std::span<const std::string_view> keep_;
  std::vector<Block> blocks_;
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

std::optional<Text> sections_only(std::string_view text, std::span<const std::string_view> keep) {
  const std::string_view body = without_bom(text);
  if (first_invalid_utf8(body) != std::string_view::npos) return std::nullopt;
  BlockSink sink(keep);
  detail::TextLines lines(body);
  if (!detail::run_grammar(lines, sink)) return std::nullopt;
  const std::vector<BlockSink::Block>& blocks = sink.blocks();
  const char* const end = body.data() + body.size();
  // The kept blocks' bytes, and before them a line end for every line left out, so
  // that every kept line keeps its number (and, being copied whole, its columns).
  struct Piece {
    std::size_t skipped_lines;
    std::string_view bytes;
  };
  std::vector<Piece> pieces;
  std::size_t size = text.size() - body.size();
  const char* at = body.data();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].kept) continue;
    const char* const stop = i + 1 < blocks.size() ? blocks[i + 1].start : end;
    pieces.push_back(
        Piece{line_ends(at, blocks[i].start),
              std::string_view(blocks[i].start, static_cast<std::size_t>(stop - blocks[i].start))});
    size += pieces.back().skipped_lines + pieces.back().bytes.size();
    at = stop;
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
