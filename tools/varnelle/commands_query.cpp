// The varnelle tool's queries: get, sections, options, items, dump, json, list, explain.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_support.hpp"
#include "diagnostics.hpp"
#include "output.hpp"
#include "records.hpp"
#include "repeated.hpp"

namespace varnelle_cli {

using namespace varnelle;

// ---------------------------------------------------------------------------------------
// get

CPResult<Text> typed_get(const ConfigParser& cp, std::string_view type, std::string_view section,
                         std::string_view option) {
  if (type == "bool") return get<bool>(cp, section, option).transform(text_form<bool>::render);
  if (type == "int") {
    return get<std::int64_t>(cp, section, option).transform([](std::int64_t v) {
      return text_form<std::int64_t>::render(v);
    });
  }
  if (type == "float") {
    return get<double>(cp, section, option).transform([](double v) { return text_form<double>::render(v); });
  }
  return get(cp, section, option);
}

Outcome run_get(const Invocation& inv, const CommandInput& input) {
  if (inv.has(opt_all)) return run_get_all(inv, input);
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  return with_input(input, [&](Input& in) {
    ConfigParser cp = in.cp;
    if (inv.has(opt_interpolate)) cp.accessfunc = interpolatingAccess(inv.depth, inv.max_bytes);
    CPResult<Text> value = typed_get(cp, inv.type, section, option);
    if (!value && inv.has(opt_default) && is_missing(value.error())) {
      // The default is converted like a value, so that --type=bool --default=yes prints
      // true; it was checked before the file was read.
      ConfigParser holder = set(emptyCP(), default_section, "default", inv.default_text).value();
      value = typed_get(holder, inv.type, default_section, "default");
    }
    // A value that does not convert or expand is shown where it stands, as a syntax error
    // is.
    if (!value) return describe_value(in, value.error(), section, option, inv.type);
    Outcome o;
    if (inv.has(opt_show_origin)) {
      // As git config --show-origin: where the value comes from (the definition a lookup
      // reads, through the DEFAULT fallback; "default" for the --default text), a tab, the
      // value.
      const std::optional<ValueOrigin> from = input.stack->origin(section, option);
      o.out = to_string(from ? from->origin : Origin::declared_default()) + "\t";
    }
    o.out += *value + "\n";
    return o;
  });
}

// ---------------------------------------------------------------------------------------
// Listing

Outcome run_sections(const Invocation&, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    Outcome o;
    for (const Text& name : sections(in.cp)) o.out += name + "\n";
    return o;
  });
}

Outcome run_options(const Invocation&, const CommandInput& input) {
  const std::string& section = input.operands[0];
  return with_input(input, [&](Input& in) {
    CPResult<std::vector<Text>> names = options(in.cp, section);
    if (!names) return describe(in.file, names.error(), section, "");
    Outcome o;
    for (const Text& name : *names) o.out += name + "\n";
    return o;
  });
}

// A section's values expanded for items and dump, with one memo for the section so
// the time follows the output. --max-expansion bounds each value and, so that a small file
// cannot make the command's output huge, their total over the command too: `used` counts
// what earlier sections took. Fails only on that total (the section exists).
CPResult<std::vector<std::pair<Text, CPResult<Text>>>> expand_section(const Invocation& inv,
                                                                      const ConfigParser& cp,
                                                                      std::string_view section,
                                                                      std::size_t& used) {
  auto all = interpolate_all(cp, section, inv.depth, inv.max_bytes, inv.max_bytes - used);
  if (all) {
    for (const auto& [name, v] : *all) used += v ? v->size() : 0;
  }
  return all;
}

Outcome too_much_expanded(const Invocation& inv, const std::string& file) {
  return fail(exit_malformed, shown(file) + ": the expanded values exceed " + std::to_string(inv.max_bytes) +
                                  " bytes in total (see --max-expansion)");
}

Outcome run_items(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  return with_input(input, [&](Input& in) {
    CPResult<std::vector<std::pair<Text, Text>>> pairs = items(in.cp, section);
    if (!pairs) return describe(in.file, pairs.error(), section, "");
    if (inv.has(opt_interpolate)) {
      std::size_t used = 0;
      auto all = expand_section(inv, in.cp, section, used);
      if (!all) return too_much_expanded(inv, in.file);
      for (std::size_t i = 0; i < all->size(); ++i) {
        auto& [name, value] = (*all)[i];
        if (!value) return describe_value(in, value.error(), section, name);
        (*pairs)[i].second = std::move(*value);
      }
    }
    Outcome o;
    if (inv.format == "json") {
      JsonWriter json;
      json.open_object();
      for (const auto& [name, value] : *pairs) {
        json.key(name);
        json.string(value);
      }
      json.close_object();
      o.out = std::move(json.text());
    } else if (inv.format == "sh") {
      for (const auto& [name, value] : *pairs) {
        if (!is_shell_name(name)) {
          return fail(exit_malformed, shown(in.file) + ": option " + shown_name(name) + " in section " +
                                          shown_name(section) + " is not a valid shell variable name");
        }
        // A shell variable cannot hold a NUL: the shell would cut or drop the value.
        if (value.find('\0') != Text::npos) {
          return fail(exit_malformed, shown(in.file) + ": the value of option " + shown_name(name) +
                                          " in section " + shown_name(section) +
                                          " holds a NUL character, which a shell variable cannot hold");
        }
        o.out += name + "=" + shell_quote(value) + "\n";
      }
    } else {
      for (const auto& [name, value] : *pairs) o.out += name + "=" + value + "\n";
    }
    return o;
  });
}

Outcome run_dump(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    ConfigParser result = in.cp;
    if (inv.has(opt_interpolate)) {
      std::size_t used = 0;
      for (const auto& [section, opts] : in.cp.content) {
        CPOptionMap expanded;
        auto values = expand_section(inv, in.cp, section, used);
        if (!values) return too_much_expanded(inv, in.file);
        for (auto& [name, v] : *values) {
          if (!v) return describe_value(in, v.error(), section, name);
          expanded = expanded.set(name, std::move(*v));
        }
        result.content = result.content.set(section, std::move(expanded));
      }
    }
    Outcome o;
    o.out = to_string(result);
    return o;
  });
}

Outcome run_json(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& in) {
    const ConfigParser& cp = in.cp;
    std::size_t failures = 0;
    // Every section at once, so that a value of DEFAULT is expanded once for them all and
    // --max-expansion bounds the whole command.
    std::vector<std::pair<Text, CPExpandedSection>> every;
    if (inv.has(opt_interpolate)) {
      auto all = interpolate_sections(cp, inv.depth, inv.max_bytes, inv.max_bytes);
      if (!all) return too_much_expanded(inv, in.file);
      every = std::move(*all);
    }
    std::size_t section_index = 0;
    JsonWriter json;
    json.open_object();
    for (const auto& [section, opts] : cp.content) {
      const std::size_t this_section = section_index++;
      // Like the written form, an empty DEFAULT is left out: every parser has one.
      if (section == default_section && opts.empty()) continue;
      json.key(section);
      json.open_object();
      const CPExpandedSection* expanded = every.empty() ? nullptr : &every[this_section].second;
      std::size_t index = 0;
      for (const auto& [name, value] : opts) {
        json.key(name);
        if (!inv.has(opt_interpolate)) {
          json.string(value);
          continue;
        }
        const CPResult<Text>& v = (*expanded)[index++].second;
        if (v) {
          json.string(*v);
          continue;
        }
        ++failures;
        const CPErrorInfo& e = v.error();
        json.inline_error(kind_name(e.data.kind), e.data.text, e.location);
      }
      json.close_object();
    }
    json.close_object();
    Outcome o;
    o.out = std::move(json.text());
    if (failures != 0) {
      o.status = exit_malformed;
      o.err = "varnelle: " + shown(in.file) + ": " + std::to_string(failures) +
              (failures == 1 ? " value does not expand" : " values do not expand") +
              "; see the \"error\" objects\n";
    }
    return o;
  });
}

// ---------------------------------------------------------------------------------------
// list, explain

namespace {

// The drop-ins masked by a link to /dev/null, one line each as "PATH\t(masked ...)", in
// name order, as systemd-analyze cat-config lists them beside the files it reads.
// Only a stack of --dropins-for lists them, as cat-config does for that name.
std::string masked_lines(const Invocation& inv, const Layers& layers, std::string_view lead) {
  std::string out;
  if (std::none_of(inv.stack.begin(), inv.stack.end(),
                   [](const StackFlag& f) { return f.kind == StackFlag::dropins_for; }))
    return out;
  for (const LayerNote& note : layers.skipped()) {
    if (note.path.empty()) continue;
    out += lead;
    out += to_string(Origin::in_text(note.path, 0, 0, OriginKind::dropin)) +
           "\t(masked by a link to /dev/null)\n";
  }
  return out;
}

RecordFormat record_format(const Invocation& inv) {
  if (inv.format == "json") return RecordFormat::json;
  return inv.has(opt_null) ? RecordFormat::nul : RecordFormat::lines;
}

// Up to this many layers, list --show-origin asks each option's origin on its own: on a
// 50 MB file, a third of the memory of the one-walk table, and faster for a stack whose
// layers but one are small; past it, the table (one walk) is the faster.
constexpr std::size_t max_layers_looked_up = 16;

Outcome holds_nul(const std::string& name, std::string_view section, std::string_view option) {
  return fail(exit_malformed, shown(name) + ": the value of option " + shown_name(option) + " in section " +
                                  shown_name(section) +
                                  " holds a NUL character, which -z output cannot hold");
}

}  // namespace

namespace {

// Writes `text` to standard output whole; false (errno set) when it cannot.
bool write_out(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// list of one FILE as it reads: "DEFAULT" then every section in name order, each block
// read alone (the file repeats no section, so a block is all its section holds; with
// --show-origin as a layer of its own) and its records written out before the next is read, so that the
// memory the command takes is the file's text and one block. To a terminal the output is given whole, to be
// shown as every output is.
Outcome list_as_read(const Invocation& inv, const CommandInput& input) {
  const std::string& text = *input.text;
  // Under layers above the file, its name is `file` ("(stack)" naming the input), and the
  // sections only they hold are written in their places among the file's blocks.
  const Layers* above = input.over_text ? &*input.over_text : nullptr;
  const std::string& file = above ? input.file : input.name;
  std::vector<TextBlock> blocks = text_blocks(text).value();
  if (above) {
    const std::size_t in_file = blocks.size();
    for (const auto& entry : above->parser().content) {
      const std::string_view section = entry.first;
      const auto end = blocks.begin() + static_cast<std::ptrdiff_t>(in_file);
      if (std::none_of(blocks.begin(), end, [&](const TextBlock& b) { return b.section == section; }))
        blocks.push_back(TextBlock{section, std::string_view(), 0});
    }
  }
  std::stable_sort(blocks.begin(), blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    const bool a_default = a.section == default_section, b_default = b.section == default_section;
    if (a_default != b_default) return a_default;
    return a.section < b.section;
  });
  const bool as_it_goes = !::isatty(STDOUT_FILENO);
  RecordWriter records(record_format(inv), "options");
  Outcome o;
  const auto flush = [&]() {
    if (!write_out(records.take())) {
      const int error = errno;
      o.status = exit_io;
      o.err = "varnelle: cannot write to standard output: " + std::string(std::strerror(error)) + "\n";
      return false;
    }
    return true;
  };
  const bool show_origin = inv.has(opt_show_origin);
  const Origin declared = Origin::declared_default();
  const ReadOptions read{.merge_sections = inv.has(opt_merge_sections)};
  // The masks first, as list of a stack writes them.
  std::string masks = above && show_origin && record_format(inv) == RecordFormat::lines
                          ? masked_lines(inv, *above, "")
                          : std::string();
  if (as_it_goes && !masks.empty() && !write_out(std::exchange(masks, std::string()))) {
    const int error = errno;
    return Outcome{exit_io,
                   {},
                   "varnelle: cannot write to standard output: " + std::string(std::strerror(error)) + "\n"};
  }
  for (const TextBlock& block : blocks) {
    // With origins, the block is a stack of one layer, as the file is, its positions
    // moved to the block's place.
    std::optional<Layers> stack;
    if (show_origin && block.line > 0) {
      CPResult<Layer> layer = Layer::from_text(block.text, shown(file), emptyCP(), read, LayerKind::file);
      CPResult<Layers> built =
          layer ? Layers::build({Source::layer(std::move(*layer))}, emptyCP(), read_limits())
                : CPResult<Layers>(Failure{layer.error()});
      if (built) stack = std::move(*built);
    }
    const CPResult<ConfigParser> cp = stack            ? CPResult<ConfigParser>(stack->parser())
                                      : block.line > 0 ? readstring(emptyCP(), block.text)
                                                       : CPResult<ConfigParser>(emptyCP());
    const CPOptionMap* own = cp ? cp->content.find(block.section) : nullptr;
    const CPOptionMap* over = above ? above->parser().content.find(block.section) : nullptr;
    if (!own && !over) continue;
    // The layers above win, option by option, as the stack folds them.
    const CPOptionMap options = own && over ? own->union_with(*over) : own ? *own : *over;
    for (const auto& [name, value] : options) {
      Record r{block.section, name, value, nullptr, std::nullopt};
      std::optional<ValueOrigin> from;
      if (show_origin && over && over->contains(name)) {
        from = above->origin(block.section, name);
        r.origin = from && !from->via_default ? &from->origin : &declared;
      } else if (stack) {
        from = stack->origin(block.section, name);
        if (from && from->origin.position) from->origin.position->line += block.line - 1;
        r.origin = from ? &from->origin : &declared;
      }
      // A value holding a NUL was looked for before (-z falls back to the whole read).
      (void)records.add(r);
    }
    if (as_it_goes && records.pending() >= (std::size_t{1} << 20) && !flush()) return o;
  }
  std::string rest = records.finish();
  if (as_it_goes) {
    if (!write_out(rest)) {
      const int error = errno;
      return Outcome{
          exit_io,
          {},
          "varnelle: cannot write to standard output: " + std::string(std::strerror(error)) + "\n"};
    }
  } else {
    o.out = std::move(masks) + std::move(rest);
  }
  return o;
}

}  // namespace

Outcome run_list(const Invocation& inv, const CommandInput& input) {
  if (!input.stack) return list_as_read(inv, input);
  const Layers& layers = *input.stack;
  // Where every option comes from; an option no layer gives is the settings' own. A lookup
  // per option costs O(layers × log n) and keeps one answer at a time; the table of one walk
  // of the layers holds a ValueOrigin (its names and value copied) per option, some twenty
  // times the text in all, but spares a deep stack (thousands of drop-ins) the lookups.
  const bool show_origin = inv.has(opt_show_origin);
  const bool one_walk = show_origin && layers.layers().size() > max_layers_looked_up;
  const std::vector<ValueOrigin> origins = one_walk ? layers.origins() : std::vector<ValueOrigin>();
  std::optional<ValueOrigin> asked;
  const auto definition_of = [&](std::string_view section, std::string_view name) -> const ValueOrigin* {
    if (!one_walk) {
      // Its own definition only, as the table holds: never one of DEFAULT's through the
      // fallback.
      asked = layers.origin(section, name);
      return asked && !asked->via_default ? &*asked : nullptr;
    }
    const auto at =
        std::lower_bound(origins.begin(), origins.end(), std::pair(section, name),
                         [](const ValueOrigin& d, const std::pair<std::string_view, std::string_view>& k) {
                           return std::pair<std::string_view, std::string_view>(d.section, d.option) < k;
                         });
    return at != origins.end() && at->section == section && at->option == name ? &*at : nullptr;
  };
  const Origin declared = Origin::declared_default();
  RecordWriter records(record_format(inv), "options");
  // "DEFAULT" first, as it stands first in a file; then the sections in order. The first
  // value the format cannot carry, if any.
  const auto section_records = [&](std::string_view section,
                                   const CPOptionMap& options) -> std::optional<Outcome> {
    for (const auto& [name, value] : options) {
      Record r{section, name, value, nullptr, std::nullopt};
      if (show_origin) {
        const ValueOrigin* from = definition_of(section, name);
        r.origin = from ? &from->origin : &declared;
      }
      if (!records.add(r)) return holds_nul(input.name, section, name);
    }
    return std::nullopt;
  };
  // The masks first, as the files they stand for are named before what they hold (in the
  // lines form: JSON and NUL records hold options only).
  const std::string masks = show_origin && record_format(inv) == RecordFormat::lines
                                ? masked_lines(inv, layers, "")
                                : std::string();
  const ConfigParser& cp = layers.parser();
  if (const CPOptionMap* defaults = cp.content.find(default_section)) {
    if (auto refused = section_records(default_section, *defaults)) return *refused;
  }
  for (const auto& [section, options] : cp.content) {
    if (section == default_section) continue;
    if (auto refused = section_records(section, options)) return *refused;
  }
  Outcome o;
  o.out = masks + records.finish();
  return o;
}

Outcome run_explain(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  const Layers& layers = *input.stack;
  const std::vector<ValueOrigin> all = layers.definitions(section, option);
  if (all.empty()) {
    return fail(exit_not_found, shown(input.name) + ": option " + shown_name(option) +
                                    " not found in section " + shown_name(section) + " nor in DEFAULT");
  }
  // Lowest first, as they apply; the winner, last, marked.
  // The masks first, as list prints them, in the lines form only.
  const std::string masks =
      record_format(inv) == RecordFormat::lines ? masked_lines(inv, layers, "  ") : std::string();
  RecordWriter records(record_format(inv), "definitions");
  for (const ValueOrigin& d : all) {
    if (!records.add({d.section, d.option, d.value, &d.origin, d.winner})) {
      return holds_nul(input.name, d.section, d.option);
    }
  }
  Outcome o;
  o.out = masks + records.finish();
  return o;
}

}  // namespace varnelle_cli
