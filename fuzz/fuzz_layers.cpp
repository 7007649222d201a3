// Fuzzes stacks of layers built from texts, environment variables and overrides, checked
// against the fold of merge over what each layer says alone: the combined content, the
// origin of every value (an existing layer, a position inside its text where the value
// stands) and the definitions that lead to it; then once more after one layer is replaced.
//
// Input: one byte of settings (bit 0: option names kept as written; bit 1: no DEFAULT
// fallback; bit 2: the last field replaces layer (byte >> 3) instead of being a source),
// then fields separated by NUL bytes, at most eight. A field's first byte picks its kind
// (modulo 3): a text; environment variables, one NAME=VALUE a line, read under the prefix
// APP; overrides, one SECTION.OPTION=VALUE a line.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

constexpr std::size_t max_fields = 8;

// What one layer alone says, read independently of the stack.
struct Expected {
  Text name;
  std::optional<Text> text;          // for a text layer
  std::optional<ConfigParser> said;  // for a text layer: its content, from Document::parse
};

// The byte offset of a column (in code points, from 1) of a line.
std::size_t offset_of_column(std::string_view line, int column) {
  std::size_t i = 0;
  for (int c = 1; c < column && i < line.size(); ++c) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The content without an empty DEFAULT section, which a layer alone need not hold.
CPContent essential(const CPContent& content) {
  const CPOptionMap* defaults = content.find(default_section);
  return defaults && defaults->empty() ? content.erase(default_section) : content;
}

Text describe(const ValueOrigin& o) {
  return "layer " + std::to_string(o.layer) + " " + lit(o.layer_name) + " [" + lit(o.section) + "] " +
         lit(o.option) + " = " + lit(o.value) + " at " + lit(o.where) +
         (o.via_default ? " via DEFAULT" : "") + (o.winner ? " (winner)" : "");
}

// One definition names an existing layer of the right name, and one read from a text
// points at the place in that text where its value starts.
void check_definition(const Layers& stack, const ValueOrigin& o, const Text& context) {
  const auto layers = stack.layers();
  FUZZ_CHECK(o.layer < layers.size(), "an origin names an existing layer", describe(o) + context);
  const Layer& layer = layers[o.layer];
  FUZZ_CHECK(o.layer_name == layer.name() && o.kind == layer.kind(), "an origin names its layer as it is",
             describe(o) + context);
  FUZZ_CHECK(!o.where.empty(), "an origin says where", describe(o) + context);
  const Text* text = layer.text();
  if (!text) {
    FUZZ_CHECK(!o.position, "a layer of values has no positions", describe(o) + context);
    return;
  }
  FUZZ_CHECK(o.position.has_value(), "a definition read from a text has a position", describe(o) + context);
  const std::vector<std::string_view> lines = lines_of(*text);
  FUZZ_CHECK(o.position->source == layer.name() && inside(*o.position, lines),
             "a definition's position is inside its layer's text", describe(o) + context);
  const std::string_view line = lines[static_cast<std::size_t>(o.position->line - 1)];
  const std::string_view first_line = std::string_view(o.value).substr(0, o.value.find('\n'));
  FUZZ_CHECK(line.substr(offset_of_column(line, o.position->column)).starts_with(first_line),
             "a definition's position is where its value starts",
             describe(o) + "\nline " + lit(line) + context);
}

// origin() and definitions() of one lookup agree with each other and with the parser.
void check_lookup(const Layers& stack, std::string_view section, std::string_view option,
                  const CompactText* value, bool via_default, const Text& context) {
  const Text what = "\nlookup [" + lit(section) + "] " + lit(option) + context;
  const std::optional<ValueOrigin> origin = stack.origin(section, option);
  const std::vector<ValueOrigin> definitions = stack.definitions(section, option);
  if (!value) {
    FUZZ_CHECK(!origin && definitions.empty(), "nothing is the origin of an absent option",
               (origin ? describe(*origin) : Text()) + what);
    return;
  }
  FUZZ_CHECK(origin.has_value(), "every value has an origin", what);
  FUZZ_CHECK(origin->winner && origin->value == *value, "the origin gives the value a lookup finds",
             describe(*origin) + "\nexpected " + lit(*value) + what);
  FUZZ_CHECK(
      origin->via_default == via_default && origin->section == (via_default ? default_section : section),
      "the origin says whether the value came through DEFAULT", describe(*origin) + what);
  check_definition(stack, *origin, what);
  FUZZ_CHECK(!definitions.empty() && definitions.back() == *origin,
             "the definitions end with the origin's winner", what);
  std::size_t previous_layer = 0;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const ValueOrigin& d = definitions[i];
    FUZZ_CHECK(d.winner == (i + 1 == definitions.size()), "only the last definition is the winner",
               describe(d) + what);
    // DEFAULT's definitions, then the section's own, each run from the lowest layer up.
    if (i > 0 && d.via_default == definitions[i - 1].via_default) {
      FUZZ_CHECK(d.layer >= previous_layer, "definitions apply in layer order", describe(d) + what);
    } else if (i > 0) {
      FUZZ_CHECK(definitions[i - 1].via_default && !d.via_default, "DEFAULT's definitions come first",
                 describe(d) + what);
    }
    previous_layer = d.layer;
    check_definition(stack, d, what);
  }
}

// The stack means the fold of merge over its layers, and every value knows where it came
// from; `expected` holds what each text layer says when read on its own.
void check_stack(const Layers& stack, const ConfigParser& settings, const std::vector<Expected>& expected,
                 const Text& context) {
  const auto layers = stack.layers();
  FUZZ_CHECK(layers.size() == expected.size(), "one layer per source", context);
  ConfigParser fold = settings;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Layer& layer = layers[i];
    FUZZ_CHECK(layer.name() == expected[i].name, "layers stand in the order of their sources", context);
    if (expected[i].said) {
      FUZZ_CHECK(layer.text() && *layer.text() == *expected[i].text, "a text layer keeps its text", context);
      FUZZ_CHECK(essential(layer.parser().content) == essential(expected[i].said->content),
                 "a text layer says what its text says",
                 show(layer.parser().content) + "\nexpected\n" + show(expected[i].said->content) + context);
    }
    fold = merge(fold, layer.parser());
  }
  const ConfigParser& combined = stack.parser();
  FUZZ_CHECK(combined.content == fold.content, "the stack is the fold of merge over its layers",
             show(combined.content) + "\nexpected\n" + show(fold.content) + context);
  FUZZ_CHECK(combined.usedefault == settings.usedefault, "the stack keeps the settings", context);

  const CPOptionMap* defaults = combined.content.find(default_section);
  for (const auto& [section, options] : combined.content) {
    for (const auto& [option, value] : options) check_lookup(stack, section, option, &value, false, context);
    if (!defaults || section == default_section) continue;
    for (const auto& [option, value] : *defaults) {
      if (options.find(option)) continue;
      check_lookup(stack, section, option, settings.usedefault ? &value : nullptr, true, context);
    }
  }
  // No text, variable or override can name an option holding "=".
  check_lookup(stack, "no such section", "no=such=option", nullptr, false, context);
}

std::vector<std::pair<Text, Text>> variables_of(std::string_view field) {
  std::vector<std::pair<Text, Text>> out;
  for (std::string_view line : lines_of(field)) {
    const std::size_t eq = line.find('=');
    out.emplace_back(Text(line.substr(0, eq)),
                     eq == std::string_view::npos ? Text() : Text(line.substr(eq + 1)));
  }
  return out;
}

std::vector<Override> overrides_of(std::string_view field) {
  std::vector<Override> out;
  for (std::string_view line : lines_of(field)) {
    CPResult<Override> o = parse_override(line);
    if (!o) continue;
    FUZZ_CHECK(!o->section.empty() && !o->option.empty(), "an override read names a section and an option",
               lit(line));
    FUZZ_CHECK(line.ends_with(o->value), "an override's value is the rest of its text, kept exactly",
               lit(line) + " gave " + lit(o->value));
    out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned flags = data[0];
  ConfigParser settings = emptyCP();
  if (flags & 1) settings = identity_cp();
  settings.usedefault = !(flags & 2);
  const bool replace_one = flags & 4;

  std::vector<std::string_view> fields;
  Fields reader(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), '\0');
  while (!reader.done() && fields.size() < max_fields) fields.push_back(reader.next());
  std::optional<std::string_view> replacement;
  if (replace_one && fields.size() > 1) {
    replacement = fields.back();
    fields.pop_back();
  }

  std::vector<Source> sources;
  std::vector<Expected> expected;
  bool texts_parse = true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    const unsigned kind = field.empty() ? 0 : static_cast<unsigned char>(field[0]) % 3;
    if (!field.empty()) field.remove_prefix(1);
    if (kind == 0) {
      const Text name = "layer" + std::to_string(i) + ".conf";
      sources.push_back(Source::text(Text(field), name));
      const CPResult<Document> alone = Document::parse(field, name, settings.optionxform);
      texts_parse = texts_parse && alone.has_value();
      Expected e{name, Text(field), std::nullopt};
      if (alone) {
        e.said = settings;
        e.said->content = alone->parser().content;
      }
      expected.push_back(std::move(e));
    } else if (kind == 1) {
      sources.push_back(Source::environment("APP", variables_of(field)));
      expected.push_back({"env:APP", std::nullopt, std::nullopt});
    } else {
      sources.push_back(Source::overrides(overrides_of(field)));
      expected.push_back({"arguments", std::nullopt, std::nullopt});
    }
  }

  const CPResult<Layers> stack = Layers::build(sources, settings);
  FUZZ_CHECK(stack.has_value() == texts_parse, "a stack builds exactly when every text parses",
             stack ? Text() : show(stack.error()));
  if (!stack) return 0;
  check_stack(*stack, settings, expected, "\nbuilt");

  if (!replacement || expected.empty()) return 0;
  const std::size_t index = (flags >> 3) % expected.size();
  const Text name = "replacement.conf";
  const CPResult<Layer> layer = Layer::from_text(*replacement, name, settings);
  const CPResult<Document> alone = Document::parse(*replacement, name, settings.optionxform);
  FUZZ_CHECK(layer.has_value() == alone.has_value(), "a layer reads exactly when its text parses");
  if (!layer) return 0;
  const CPResult<Layers> replaced = stack->replace(index, *layer);
  FUZZ_CHECK(replaced.has_value(), "replacing an existing layer succeeds", show(replaced.error()));
  expected[index] = {name, Text(*replacement), settings};
  expected[index].said->content = alone->parser().content;
  check_stack(*replaced, settings, expected, "\nafter replacing layer " + std::to_string(index));
  return 0;
}
