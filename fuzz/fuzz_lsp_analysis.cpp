// Fuzzes the language server's analysis of one file: an Analysis of any text (with no
// schema or one of two small ones), every request at positions taken from the input (past
// the ends of lines and of the text too), and the positions themselves. Properties: every
// range a request gives lies inside the text; a quick fix's or a rename's edits applied to
// a text that parses give a text that parses; byte offsets at character boundaries go to
// positions and back unchanged, and offset_in agrees with the whole map.
//
// Input: a schema byte, then fields separated by NUL bytes: the text, positions (two bytes
// each: a line, then a character), and a new name for renames.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/schema.hpp>

#include "fuzz_support.hpp"
#include "lsp/analysis.hpp"

using namespace varnelle;
using namespace varnelle::lsp;
using namespace varnelle_fuzz;

namespace {

std::shared_ptr<const Schema> make_schema(std::string_view text) {
  auto parsed = Schema::parse(text, "fuzz.schema");
  if (!parsed) FUZZ_FAIL("the fixed schema parses", to_string(parsed.error().front()));
  return std::make_shared<const Schema>(std::move(parsed).value());
}

const std::shared_ptr<const Schema>& schema(unsigned which) {
  static const std::shared_ptr<const Schema> none;
  static const std::shared_ptr<const Schema> server = make_schema(
      "[DEFAULT]\nbase = text\n[server]\n# Where it listens.\nhost = text, required\n"
      "port = integer 1..65535, default 8080\nmode = one of fast safe, default safe\n"
      "tls = boolean, default no\nurl = text\nold = renamed to url\n[cache]\nsize = size, required\n");
  static const std::shared_ptr<const Schema> strict = make_schema(
      "[a]\n@unknown = error\nx = list of text, separator ,\ny = integer, required\n"
      "[b]\n@unknown = warning\nz = one of on off\n");
  return which == 0 ? none : which == 1 ? server : strict;
}

// One line of the text: where its content starts and ends (before its line end).
struct Line {
  std::size_t start, end;
};

// The lines as the protocol counts them: ends are LF, CR LF and CR; a text ending in one
// has an empty last line.
std::vector<Line> lines_in(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back({start, i});
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  out.push_back({start, text.size()});
  return out;
}

// The bytes and UTF-16 units of the character at text[i]: a well-formed UTF-8 sequence is
// one character (two units above U+FFFF), any other byte one unit.
std::pair<std::size_t, std::uint32_t> character_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t n = c < 0x80             ? 1
                        : (c & 0xE0) == 0xC0 ? 2
                        : (c & 0xF0) == 0xE0 ? 3
                        : (c & 0xF8) == 0xF0 ? 4
                                             : 1;
  if (n > 1 && i + n <= text.size() && valid_utf8(text.substr(i, n))) return {n, n == 4 ? 2U : 1U};
  return {1, 1};
}

struct Model {
  std::string_view text;
  std::vector<Line> lines;
  std::vector<std::uint32_t> units;     // each line's length in UTF-16 units
  std::vector<std::size_t> boundaries;  // offsets at characters' starts and lines' ends
  explicit Model(std::string_view t) : text(t), lines(lines_in(t)) {
    for (const Line& line : lines) {
      std::uint32_t u = 0;
      std::size_t i = line.start;
      while (i < line.end) {
        boundaries.push_back(i);
        const auto [bytes, n] = character_at(text, i);
        i += bytes, u += n;
      }
      boundaries.push_back(line.end);
      units.push_back(u);
    }
  }
  bool inside(Position p) const { return p.line < lines.size() && p.character <= units[p.line]; }
  bool inside(Range r) const {
    return inside(r.start) && inside(r.end) &&
           (r.start.line < r.end.line ||
            (r.start.line == r.end.line && r.start.character <= r.end.character));
  }
};

Text show(Position p) {
  return std::to_string(p.line) + ":" + std::to_string(p.character);
}
Text show(Range r) {
  return show(r.start) + "-" + show(r.end);
}

void check_range(const Model& model, Range r, std::string_view what) {
  FUZZ_CHECK(model.inside(r), what, show(r) + " in " + lit(model.text));
}

// The text with the edits applied; nullopt where two edits overlap.
std::optional<std::string> apply(const Analysis& a, std::vector<TextEdit> edits) {
  const PositionMap& map = a.positions();
  std::sort(edits.begin(), edits.end(), [&](const TextEdit& x, const TextEdit& y) {
    return map.offset_of(x.range.start) > map.offset_of(y.range.start);
  });
  std::string text = a.text();
  std::size_t limit = text.size();
  for (const TextEdit& e : edits) {
    const std::size_t begin = map.offset_of(e.range.start);
    const std::size_t end = map.offset_of(e.range.end);
    if (begin > end || end > limit) return std::nullopt;
    text.replace(begin, end - begin, e.new_text);
    limit = begin;
  }
  return text;
}

void check_edits(const Model& model, const Analysis& a, const std::vector<TextEdit>& edits, bool parsed,
                 std::string_view what) {
  for (const TextEdit& e : edits) check_range(model, e.range, "an edit's range lies inside the text");
  const std::optional<std::string> after = apply(a, edits);
  FUZZ_CHECK(after.has_value(), "the edits of one change do not overlap",
             Text(what) + " on " + lit(a.text()));
  if (!parsed) return;
  const CPResult<Document> again = Document::parse(*after, "after.conf");
  FUZZ_CHECK(again.has_value(), "edits to a text that parses give a text that parses",
             Text(what) + "\n" + lit(a.text()) + "\nbecame\n" + lit(*after) + "\n" +
                 (again ? Text() : varnelle_fuzz::show(again.error())));
}

void check_symbols(const Model& model, const std::vector<Symbol>& symbols, int depth) {
  for (const Symbol& s : symbols) {
    check_range(model, s.range, "a symbol's range lies inside the text");
    check_range(model, s.selection, "a symbol's name lies inside the text");
    if (depth < 2) check_symbols(model, s.children, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned which = data[0] % 3;
  Fields fields(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');
  const std::string_view text = fields.next();
  const std::string_view places = fields.next();
  const std::string_view new_name = fields.next();

  Context context;
  context.uri = "file:///fuzz.conf";
  context.schema = schema(which);
  const Analysis a{std::string(text), context};
  const Model model(a.text());
  const PositionMap& map = a.positions();

  // The map: its lines, offsets to positions and back, offset_in.
  FUZZ_CHECK(map.line_count() == model.lines.size(), "the map counts the lines the text has", lit(text));
  for (std::size_t o : model.boundaries) {
    const Position p = map.position_of(o);
    FUZZ_CHECK(model.inside(p), "a position of an offset lies inside the text", std::to_string(o));
    FUZZ_CHECK(map.offset_of(p) == o, "an offset at a boundary goes to a position and back",
               std::to_string(o) + " at " + show(p) + " in " + lit(text));
    FUZZ_CHECK(PositionMap::offset_in(a.text(), p) == o, "offset_in agrees with the map",
               std::to_string(o) + " at " + show(p));
  }

  std::vector<Position> positions;
  for (std::size_t i = 0; i + 1 < places.size() && positions.size() < 16; i += 2) {
    const auto line = static_cast<unsigned char>(places[i]);
    const auto character = static_cast<unsigned char>(places[i + 1]);
    positions.push_back({line % static_cast<std::uint32_t>(model.lines.size() + 2), character});
  }
  positions.push_back({0x7FFFFFFF, 0x7FFFFFFF});
  for (const Position p : positions) {
    const std::size_t o = map.offset_of(p);
    FUZZ_CHECK(o <= text.size(), "an offset lies inside the text", show(p));
    FUZZ_CHECK(PositionMap::offset_in(a.text(), p) == o, "offset_in agrees with the map", show(p));
  }

  bool parsed;
  {
    const CPResult<Document> doc = Document::parse(a.text(), "fuzz.conf");
    parsed = doc.has_value();
  }

  for (const varnelle::lsp::Diagnostic& d : a.diagnostics()) {
    check_range(model, d.range, "a diagnostic's range lies inside the text");
    for (const RelatedInformation& r : d.related)
      if (r.location.uri == context.uri)
        check_range(model, r.location.range, "related information lies inside");
    for (const CodeAction& action : a.code_actions(d.range)) {
      FUZZ_CHECK(action.diagnostic < a.diagnostics().size(), "a quick fix names a diagnostic");
      check_edits(model, a, action.edits, parsed, "quick fix " + lit(action.title));
    }
  }
  check_symbols(model, a.symbols(), 0);

  for (const Position p : positions) {
    for (const CompletionItem& item : a.completion(p))
      check_range(model, item.edit.range, "a completion's edit lies inside");
    if (const std::optional<Hover> h = a.hover(p))
      check_range(model, h->range, "a hover's range lies inside");
    for (const Location& l : a.definition(p))
      if (l.uri == context.uri) check_range(model, l.range, "a definition lies inside the text");
    for (const CodeAction& action : a.code_actions({p, p}))
      check_edits(model, a, action.edits, parsed, "quick fix " + lit(action.title));
    if (const std::optional<Range> r = a.prepare_rename(p)) {
      check_range(model, *r, "a renamable name lies inside the text");
      const auto renamed = a.rename(p, new_name);
      if (renamed) check_edits(model, a, *renamed, parsed, "rename to " + lit(new_name));
    }
  }
  return 0;
}
