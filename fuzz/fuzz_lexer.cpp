// Fuzzes the tokenizer on arbitrary bytes against a line-by-line model of the format,
// and the token grammar against a model of how tokens become sections, and checks that
// parse_string is loken followed by detokenize.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

// On a bad line the tokens collected so far stay in place, but the target compares them only when
// the tokenizer succeeded, which it first checks can happen only with bad_line unset.
struct ModelTokens {
  std::vector<CPPosTok> tokens;
  std::optional<int> bad_line;  // the first line that fits no line kind
};

// Classifies one line (without its line end) as the format's five kinds do; nullopt for
// a line that fits none, a token of kind IGNOREDATA for comment and empty lines.
std::optional<CPTok> classify(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  const std::string_view rest = line.substr(i);
  if (!rest.empty() && (rest[0] == '#' || rest[0] == ';')) return IGNOREDATA();
  if (rest.empty()) return IGNOREDATA();
  // Tested after comments and blank lines, so an indented "# x" is ignored, and before the bracket
  // test, so an indented "[a]" continues a value instead of opening a section.
  if (i > 0) return EXTENSIONLINE(Text(rest));
  if (line[0] == '[') {
    const std::size_t close = line.find(']');
    // close == 1 is "[]", which is refused; "[ ]" passes with the name " ", which model_detokenize
    // later trims to an empty one.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    std::size_t j = close + 1;
    while (j < line.size() && blank(line[j])) ++j;
    // Only blanks or a comment may follow the bracket: "[a] ; note" is a header, "[a] b" is a bad
    // line.
    if (j < line.size() && line[j] != '#' && line[j] != ';') return std::nullopt;
    return NEWSECTION(Text(line.substr(1, close - 1)));
  }
  if (line[0] == ':' || line[0] == '=') return std::nullopt;
  // Whichever separator comes first splits the line, so "a=b:c" gives "a" and "b:c". Blanks around
  // both parts are kept here and trimmed in model_detokenize.
  const std::size_t sep = line.find_first_of(":=");
  if (sep == std::string_view::npos) return NEWOPTION(Text(line), "");
  return NEWOPTION(Text(line.substr(0, sep)), Text(line.substr(sep + 1)));
}

ModelTokens model_loken(std::string_view text) {
  ModelTokens out;
  int line_no = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
    const std::string_view line = text.substr(i, end - i);
    CPPosition after{"(string)", line_no, 1};
    if (end == text.size()) {
      after.column = 1 + code_points(line);
      i = end;
    } else {
      // CR LF is one line end; stepping over the CR alone would add an empty line and shift every
      // later line number.
      i = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
      ++after.line;
    }
    const std::optional<CPTok> tok = classify(line);
    if (!tok) {
      out.bad_line = line_no;
      return out;
    }
    // Ignored lines yield no token but still advance line_no, so later positions stay true.
    if (tok->kind != CPTokKind::IGNOREDATA) out.tokens.emplace_back(after, *tok);
    ++line_no;
  }
  return out;
}

struct ModelList {
  std::optional<CPSectionList> list;
  // Points into the vector given to model_detokenize, which must outlive this result.
  const CPPosTok* culprit = nullptr;  // the token a failure names
};

ModelList model_detokenize(const std::vector<CPPosTok>& tokens) {
  ModelList out;
  CPSectionList list;
  const CPPosTok* first_section = nullptr;
  std::optional<CPTokKind> previous;
  for (const CPPosTok& pt : tokens) {
    const CPTok& t = pt.second;
    switch (t.kind) {
      case CPTokKind::NEWSECTION:
        if (!first_section) first_section = &pt;
        // A repeated header opens a new entry rather than reusing the earlier one, and options go
        // to the latest entry.
        list.emplace_back(Text(trim(t.text)), CPOptionList{});
        break;
      case CPTokKind::NEWOPTION:
        if (list.empty()) list.emplace_back("DEFAULT", CPOptionList{});
        list.back().second.emplace_back(Text(trim(t.text)), Text(trim(t.value)));
        break;
      case CPTokKind::EXTENSIONLINE:
        // Once past this test the previous token was an option or a continuation of one, so both
        // back() calls below have an element to reach.
        if (!previous || *previous == CPTokKind::NEWSECTION) {
          // A continuation that belongs to no option. After leading options the grammar
          // reports the first header; otherwise this token.
          const bool leading_options = tokens.front().second.kind == CPTokKind::NEWOPTION;
          // "a=1", "[s]", " x" blames "[s]"; without the leading option it blames " x". With
          // leading options, failing here requires a header just before, so first_section is set.
          out.culprit = leading_options ? first_section : &pt;
          return out;
        }
        list.back().second.back().second += "\n" + Text(trim(t.text));
        break;
      default:
        FUZZ_FAIL("the tokenizer yields only sections, options and continuations");
    }
    previous = t.kind;
  }
  out.list = std::move(list);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = loken(text, "(string)");
  const ModelTokens model = model_loken(text);
  const bool utf8 = valid_utf8(text);

  // The line model does not look at encoding, so UTF-8 validity is joined in here, and the error's
  // line is compared only for valid text.
  const bool model_ok = utf8 && !model.bad_line;
  FUZZ_CHECK(tokens.has_value() == model_ok, "loken succeeds exactly on well-formed UTF-8 lines",
             tokens ? "loken succeeded" : "loken failed: " + to_string(tokens.error()));
  if (!tokens) {
    const CPSyntaxError& e = tokens.error();
    (void)to_string(e);
    FUZZ_CHECK(e.position.source == "(string)", "the error names the source");
    if (utf8)
      FUZZ_CHECK(e.position.line == *model.bad_line, "the error is on the first bad line", to_string(e));
  } else {
    FUZZ_CHECK(*tokens == model.tokens, "tokens match the line model");
    for (const CPPosTok& t : *tokens) (void)to_string(t);
  }

  // parse_string is loken then detokenize.
  const CPResult<CPSectionList> parsed = parse_string(text);
  // detokenize receives the whole result, error included, so this comparison covers tokenizer
  // failures too.
  const CPResult<CPSectionList> detok = detokenize("(string)", tokens);
  FUZZ_CHECK(parsed == detok, "parse_string equals detokenize over loken");
  if (!tokens) {
    FUZZ_CHECK(!parsed && parsed.error().location == "lexer" &&
                   parsed.error().data.kind == CPErrorKind::ParseError &&
                   parsed.error().data.text == to_string(tokens.error()),
               "a tokenizer failure is (ParseError rendering, lexer)",
               parsed ? "parsed" : show(parsed.error()));
    return 0;
  }
  // The tokens already match the line model, so a mismatch from here on concerns the grammar
  // alone.
  const ModelList expected = model_detokenize(*tokens);
  if (expected.list) {
    FUZZ_CHECK(parsed.has_value(), "the token sequence parses", show(parsed.error()));
    FUZZ_CHECK(*parsed == *expected.list, "sections match the grammar model");
  } else {
    FUZZ_CHECK(!parsed, "a continuation that belongs to no option fails");
    const CPErrorInfo& e = parsed.error();
    FUZZ_CHECK(e.location == "parser" && e.data.kind == CPErrorKind::ParseError,
               "a grammar failure is at parser");
    // Searches for the token's rendering inside the message, leaving the surrounding wording free.
    FUZZ_CHECK(e.data.text.find(to_string(*expected.culprit)) != Text::npos,
               "the grammar error names the right token",
               e.data.text + "\nexpected to name " + to_string(*expected.culprit));
  }
  return 0;
}
