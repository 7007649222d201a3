// Fuzzes loading: arbitrary text through readstring into parsers with the lower-casing
// and the identity option-name transform, checked against parse_string + readutil, the
// listings, get, and rendering followed by reading back.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <varnelle/monadic.hpp>
#include <varnelle/varnelle.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

void check_listings(const ConfigParser& p, std::string_view input) {
  std::vector<Text> expected_sections;
  for (const auto& [name, options] : p.content)
    if (name != "DEFAULT") expected_sections.push_back(name);
  FUZZ_CHECK(sections(p) == expected_sections, "sections lists the content's names, DEFAULT left out", input);
  FUZZ_CHECK(std::is_sorted(expected_sections.begin(), expected_sections.end()),
             "content in ascending order");

  for (const auto& [section, options] : p.content) {
    FUZZ_CHECK(has_section(p, section), "has_section of a listed section");
    const auto names = varnelle::options(p, section);
    const auto pairs = items(p, section);
    FUZZ_CHECK(names.has_value() && pairs.has_value(), "options and items of a listed section succeed");
    FUZZ_CHECK(names->size() == pairs->size() && pairs->size() == options.size(),
               "options, items, content agree in size");
    std::size_t i = 0;
    for (const auto& [name, value] : options) {
      FUZZ_CHECK((*names)[i] == name && (*pairs)[i].first == name && (*pairs)[i].second == value,
                 "options and items list the content in order", show(p.content));
      ++i;
      // get transforms the name it is given; a stored name is already transformed when
      // the transform leaves its own results alone.
      if (p.optionxform(name) != name) continue;
      FUZZ_CHECK(has_option(p, section, name), "has_option of a listed option");
      const CPResult<Text> got = get(p, section, name);
      FUZZ_CHECK(got.has_value() && *got == value, "get of a listed option gives its value",
                 lit(section) + "/" + lit(name) + ": " + show(got));
    }
  }
}

// `plain_names`: the transform keeps names of the kind the text carries (lower-casing and
// the identity do; cutting a name short can split a UTF-8 sequence).
void check_load(const ConfigParser& base, std::string_view text, bool plain_names = true) {
  const CPResult<ConfigParser> loaded = readstring(base, text);
  const CPResult<CPSectionList> list = parse_string(text);

  FUZZ_CHECK(loaded.has_value() == list.has_value(), "readstring and parse_string agree on failure",
             show(loaded));
  if (!loaded) {
    const CPErrorInfo& e = loaded.error();
    FUZZ_CHECK(e == list.error(), "readstring fails with parse_string's error",
               show(e) + "\nvs\n" + show(list.error()));
    FUZZ_CHECK(e.data.kind == CPErrorKind::ParseError && (e.location == "lexer" || e.location == "parser"),
               "a failed load is a ParseError at lexer or parser", show(e));
    return;
  }
  const ConfigParser& p = *loaded;
  const ConfigParser via_list = readutil(base, *list);
  FUZZ_CHECK(p.content == via_list.content, "readstring equals readutil over parse_string",
             show(p.content) + "\nvs\n" + show(via_list.content));
  FUZZ_CHECK(p.usedefault == base.usedefault, "loading keeps the settings");

  // Everything read is kept: every section of the list is in the result, and every option
  // of the last entry of each name (a later entry of a name replaces an earlier one).
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Text& section = (*list)[i].first;
    const CPOptionList& options = (*list)[i].second;
    FUZZ_CHECK(has_section(p, section), "every section of the text is loaded");
    const bool last = std::none_of(list->begin() + static_cast<std::ptrdiff_t>(i) + 1, list->end(),
                                   [&](const auto& entry) { return entry.first == section; });
    if (!last) continue;
    for (const auto& [name, value] : options)
      FUZZ_CHECK(p.content.find(section)->contains(base.optionxform(name)),
                 "every option of the text is loaded");
  }

  check_listings(p, text);

  // Rendering: always readable without a crash, and the same content back whenever the
  // content is of the kind the written form carries. Loaded text is, except for an empty
  // section name ("[ ]").
  const Text rendered = to_string(p);
  bool empty_section = false;
  for (const auto& [section, options] : p.content) empty_section = empty_section || section.empty();
  const bool carried = carriable(p.content);
  FUZZ_CHECK(carried || empty_section || !plain_names,
             "loaded content is carriable unless a section name is empty", show(p.content));

  static const ConfigParser identity = identity_cp();
  const CPResult<ConfigParser> back = readstring(identity, rendered);
  if (carried) {
    FUZZ_CHECK(back.has_value(), "rendered text reads back", show(back) + "\n" + lit(rendered));
    FUZZ_CHECK(back->content == p.content, "rendered text reads back as the same content",
               show(p.content) + "\nvs\n" + show(back->content) + "\nrendered " + lit(rendered));
    FUZZ_CHECK(to_string(*back) == rendered, "rendering is a fixed point");
  } else if (!back) {
    FUZZ_CHECK(back.error().data.kind == CPErrorKind::ParseError,
               "reading a rendering fails only with a ParseError");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const ConfigParser lower = emptyCP();
  static const ConfigParser identity = identity_cp();
  // A parser that already holds content: loading merges over it.
  static const ConfigParser filled = [] {
    ConfigParser cp = emptyCP();
    cp = *add_section(cp, "s");
    cp = *set(cp, "s", "a", "1");
    cp = *set(cp, "s", "key", "old");
    cp = *set(cp, "DEFAULT", "base", "/srv");
    return cp;
  }();

  // A transform that is not idempotent and makes names collide: loading passes the
  // parser's own names through it again, and the text's names once.
  static const ConfigParser odd = [] {
    ConfigParser cp = filled;
    cp.optionxform = [](std::string_view s) { return Text(s.substr(0, 2)) + "~"; };
    return cp;
  }();

  check_load(lower, text);
  check_load(identity, text);
  check_load(filled, text);
  check_load(odd, text, false);

  // A stream named "(string)" reads as the text does, less one leading byte-order mark;
  // the chained form is the same operation.
  {
    std::string_view unmarked = text;
    if (unmarked.starts_with("\xEF\xBB\xBF")) unmarked.remove_prefix(3);
    std::istringstream stream{std::string(text)};
    const CPResult<ConfigParser> from_stream = readhandle(filled, stream, "(string)");
    const CPResult<ConfigParser> from_text = readstring(filled, unmarked);
    FUZZ_CHECK(from_stream.has_value() == from_text.has_value(),
               "readhandle and readstring agree on failure");
    if (from_stream) {
      FUZZ_CHECK(from_stream->content == from_text->content, "readhandle reads what readstring does");
    } else {
      FUZZ_CHECK(from_stream.error() == from_text.error(), "readhandle fails as readstring does",
                 show(from_stream.error()) + "\nvs\n" + show(from_text.error()));
    }
    std::istringstream again{std::string(text)};
    FUZZ_CHECK(parse_handle(again, "(string)") == parse_string(unmarked),
               "parse_handle parses what parse_string does");
    const CPResult<ConfigParser> chained = filled | monadic::readstring(text);
    const CPResult<ConfigParser> direct = readstring(filled, text);
    FUZZ_CHECK(chained.has_value() == direct.has_value() &&
                   (chained ? chained->content == direct->content : chained.error() == direct.error()),
               "the chained readstring is readstring");
  }

  // Loading into a filled parser is merging what an empty one loads over it.
  const CPResult<ConfigParser> into_filled = readstring(filled, text);
  const CPResult<ConfigParser> into_empty = readstring(lower, text);
  if (into_filled && into_empty) {
    FUZZ_CHECK(into_filled->content == merge(filled, *into_empty).content,
               "loading over content is merging over it");
  }
  // The parsers loaded into never change.
  FUZZ_CHECK(lower.content.size() == 1 && lower.content.find("DEFAULT")->empty(), "emptyCP unchanged");
  FUZZ_CHECK(filled.content.find("s")->size() == 2, "the filled parser unchanged");
  return 0;
}
