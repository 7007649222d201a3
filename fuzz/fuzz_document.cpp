// Fuzzes documents: an arbitrary text, then an edit script, checked for the same outcome
// as the parser operations, edited texts that read back to the same document, origins on
// lines that name their option, and changes confined to the edited construct's lines.
// The same script also runs through one editor, which must fail, change and end exactly
// as the single edits (each an editor of its own, written at once) do.
//
// Input: the text, then optionally a NUL byte and the script. The script's first byte
// picks the option-name transform; every further three bytes are one edit (operation and
// section, option name, value), the names drawn from small pools and from the document's
// own sections and options.
// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/varnelle.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

Text key_of(const Document& d, std::string_view name) {
  return d.parser().optionxform ? d.parser().optionxform(name) : Text(name);
}

void check_document(const Document& d, std::string_view what) {
  const std::vector<std::string_view> lines = lines_of(d.text());
  for (const auto& [section, options] : d.parser().content) {
    const std::optional<CPPosition> at = d.origin(section);
    FUZZ_CHECK(at || (section == default_section && options.empty()), "every stored section has an origin",
               lit(section));
    for (const auto& [name, value] : options) {
      const std::optional<CPPosition> o = d.origin(section, name);
      FUZZ_CHECK(o.has_value() && o->line >= 1 && o->line <= static_cast<int>(lines.size()) && o->column == 1,
                 "every stored option has an origin in the text", lit(section) + "/" + lit(name));
      const std::string_view line = lines[static_cast<std::size_t>(o->line - 1)];
      FUZZ_CHECK(key_of(d, trim_blanks(line.substr(0, line.find_first_of(":=")))) == name,
                 "an origin is a line naming its option", lit(line) + " for " + lit(name));
    }
  }
  const CPResult<Document> again = Document::parse(d.text(), d.source(), d.parser().optionxform);
  FUZZ_CHECK(again.has_value() && *again == d, "the text reads back to the same document",
             Text(what) + "\n" + lit(d.text()));
}

enum class Op { set, remove_option, add_section, remove_section };

CPResult<ConfigParser> on_parser(const ConfigParser& cp, Op op, std::string_view s, std::string_view o,
                                 std::string_view v) {
  switch (op) {
    case Op::set:
      return set(cp, s, o, v);
    case Op::remove_option:
      return remove_option(cp, s, o);
    case Op::add_section:
      return add_section(cp, s);
    case Op::remove_section:
      break;
  }
  return remove_section(cp, s);
}

CPResult<Document> on_document(const Document& d, Op op, std::string_view s, std::string_view o,
                               std::string_view v) {
  switch (op) {
    case Op::set:
      return d.set(s, o, v);
    case Op::remove_option:
      return d.remove_option(s, o);
    case Op::add_section:
      return d.add_section(s);
    case Op::remove_section:
      break;
  }
  return d.remove_section(s);
}

CPResult<bool> on_editor(DocumentEditor& e, Op op, std::string_view s, std::string_view o,
                         std::string_view v) {
  switch (op) {
    case Op::set:
      return e.set(s, o, v);
    case Op::remove_option:
      return e.remove_option(s, o);
    case Op::add_section:
      return e.add_section(s);
    case Op::remove_section:
      break;
  }
  return e.remove_section(s);
}

// The old lines [first, last] (1-based) that an edit may change, from the old entries:
// the definitions of the name in the occurrence loading keeps for a set or removal, the
// span of the removed occurrences for remove_section. [0, 0] when the edit only inserts.
std::pair<int, int> changeable(const Document& d, Op op, std::string_view section, std::string_view option) {
  const std::vector<DocumentEntry> entries = d.entries();
  int first = 0, last = 0;
  const auto cover = [&](int f, int l) {
    if (first == 0 || f < first) first = f;
    last = std::max(last, l);
  };
  const Text key = key_of(d, option);
  // Options before the first header are kept unless a "[DEFAULT]" header comes later.
  bool kept_occurrence = std::none_of(entries.begin(), entries.end(), [](const DocumentEntry& e) {
    return e.kind == DocumentEntry::Kind::section && e.section == default_section;
  });
  bool in_section = false;  // inside an occurrence of `section` (for remove_section)
  for (const DocumentEntry& e : entries) {
    if (e.kind == DocumentEntry::Kind::section) {
      in_section = e.section == section;
      kept_occurrence = e.kept;
      if (op == Op::remove_section && in_section) cover(e.position.line, e.position.line);
      continue;
    }
    if (e.kind != DocumentEntry::Kind::option) continue;
    if (op == Op::remove_section && in_section && !e.leading) cover(e.position.line, e.last_line);
    if ((op == Op::set || op == Op::remove_option) && kept_occurrence && e.section == section &&
        key_of(d, e.name) == key) {
      cover(e.position.line, e.last_line);
    }
  }
  return {first, last};
}

// Lines outside the edited construct stay, in order. Where the edit touches lines that
// were there (a set or removal of existing definitions), every old line before the first
// and after the last of them is kept as the new text's head and tail; matching the texts
// from both ends instead would pair blank lines wrongly. Otherwise the edit only inserts.
void check_minimal(const Document& before, const Document& after, Op op, std::string_view section,
                   std::string_view option) {
  const std::vector<std::string_view> a = lines_of(before.text());
  const std::vector<std::string_view> b = lines_of(after.text());
  const auto [first, last] = changeable(before, op, section, option);
  const Text shown = lit(before.text()) + "\n=>\n" + lit(after.text());
  if (first > 0) {
    const std::size_t head = static_cast<std::size_t>(first - 1);
    const std::size_t tail = a.size() - static_cast<std::size_t>(last);
    FUZZ_CHECK(b.size() >= head + tail &&
                   std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(head), b.begin()) &&
                   std::equal(a.end() - static_cast<std::ptrdiff_t>(tail), a.end(),
                              b.end() - static_cast<std::ptrdiff_t>(tail)),
               "only the edited construct's lines change", shown);
    return;
  }
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  FUZZ_CHECK(prefix + suffix == a.size(), "an edit of nothing written only inserts lines", shown);
}

const std::string_view sections_pool[] = {"s",        "t",   "DEFAULT", "default", "S",
                                          "\xC3\x9C", "a b", "x]y",     " p",      ""};
const std::string_view names_pool[] = {"a",   "A",   "b",  "Key", "\xD0\xBA", "x y",
                                       "k#1", "a:b", " k", "#c",  "",         "[n"};
const std::string_view values_pool[] = {"",      "1",      "v",     "two words", "l1\nl2",  "\nx",
                                        "a\n#b", "a\n\nb", " lead", "cr\rx",     "x\ny\nz", "\xFF"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  const std::string_view script = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const bool identity = !script.empty() && (script[0] & 1);
  const CPOptionXform xform =
      identity ? CPOptionXform([](std::string_view s) { return Text(s); }) : CPOptionXform();
  ConfigParser base = emptyCP();
  if (identity) base.optionxform = xform;

  const CPResult<Document> parsed = Document::parse(text, "(string)", xform);
  const std::string_view body = text.starts_with(bom) ? text.substr(bom.size()) : text;
  const CPResult<ConfigParser> loaded = readstring(base, body);
  FUZZ_CHECK(parsed.has_value() == loaded.has_value(), "Document::parse fails exactly when readstring does");
  if (!parsed) {
    FUZZ_CHECK(parsed.error() == loaded.error(), "with the same error", show(parsed.error()));
    return 0;
  }
  FUZZ_CHECK(parsed->text() == text, "the text is kept byte for byte");
  FUZZ_CHECK(parsed->parser().content == loaded->content, "the document means what readstring reads",
             show(parsed->parser().content));
  check_document(*parsed, "parsed");

  Document d = *parsed;
  DocumentEditor editor(*parsed);
  for (std::size_t i = 1; i + 3 <= script.size() && i < 1 + 3 * 16; i += 3) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(script[i + k]); };
    const Op op = static_cast<Op>(byte(0) & 3);
    // The document's own names reach the options it holds; the pools reach the rest.
    std::vector<Text> sections(std::begin(sections_pool), std::end(sections_pool));
    std::vector<Text> names(std::begin(names_pool), std::end(names_pool));
    for (const auto& [s, options] : d.parser().content) {
      sections.push_back(s);
      for (const auto& [o, v] : options) names.push_back(o);
    }
    const Text section = sections[(byte(0) >> 2) % sections.size()];
    const Text option = names[byte(1) % names.size()];
    const Text value(values_pool[byte(2) % std::size(values_pool)]);
    const Text what = "edit " + std::to_string(static_cast<int>(op)) + " " + lit(section) + " " +
                      lit(option) + " " + lit(value) + " of " + lit(d.text());

    const CPResult<ConfigParser> expected = on_parser(d.parser(), op, section, option, value);
    const CPResult<Document> got = on_document(d, op, section, option, value);
    const CPResult<bool> batched = on_editor(editor, op, section, option, value);
    FUZZ_CHECK(batched.has_value() == got.has_value() && (got || batched.error() == got.error()),
               "the editor fails exactly as the single edit does", what);
    if (got) {
      FUZZ_CHECK(*batched == (got->text() != d.text()) && editor.parser().content == got->parser().content,
                 "the editor changes what the single edit changes", what);
    }
    if (!expected) {
      FUZZ_CHECK(!got && got.error() == expected.error(), "an edit fails as the parser operation does", what);
      continue;
    }
    if (!got) {
      FUZZ_CHECK(got.error().data.kind == CPErrorKind::OtherProblem &&
                     got.error().location.starts_with("Document::"),
                 "an edit refuses only what the text cannot carry", what + ": " + show(got.error()));
      continue;
    }
    FUZZ_CHECK(got->parser().content == expected->content, "an edit means the parser operation", what);
    const CPOptionMap* held = d.parser().content.find(section);
    const CompactText* current = held ? held->find(key_of(d, option)) : nullptr;
    if (op == Op::set && current && *current == value) {
      FUZZ_CHECK(got->text() == d.text(), "setting the current value keeps the text", what);
    }
    check_document(*got, what);
    check_minimal(d, *got, op, section, option);
    d = *got;
  }
  const Document batch = std::move(editor).finish();
  FUZZ_CHECK(batch == d, "one editor over the script writes what the single edits write",
             lit(batch.text()) + "\n!=\n" + lit(d.text()));
  return 0;
}
