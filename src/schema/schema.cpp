// Schemas: the declarations and their builders, the compiled index, shared between copies,
// the diagnostics' text form, and the defaults as a layer.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <algorithm>

#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// Diagnostics

bool has_errors(std::span<const Diagnostic> diagnostics) noexcept {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.severity == Severity::error; });
}

Text to_string(const Diagnostic& d) {
  Text out = d.position.source;
  if (d.position.line > 0) {
    out += ':';
    out += std::to_string(d.position.line);
    out += ':';
    out += std::to_string(d.position.column);
  }
  out += ": ";
  out += severity_name(d.severity);
  out += ": ";
  out += d.message;
  out += " [";
  out += d.code;
  out += ']';
  if (!d.note.empty()) {
    out += "\n  note: ";
    out += d.note;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The compiled form of a schema

detail::SchemaIndex::SchemaIndex(const Schema& schema, const CPOptionXform& xform) {
  Suggester suggester;
  const std::vector<SectionRule>& rules = schema.sections();
  sections.reserve(rules.size());
  for (std::size_t si = 0; si < rules.size(); ++si) {
    const SectionRule& s = rules[si];
    CompiledSection cs{&s, {}, {}, {}, {}};
    cs.options.reserve(s.options.size());
    for (const OptionRule& o : s.options) {
      CompiledOption co{&o, transform_option_name(xform, o.name), {},
                        {}, static_cast<std::size_t>(-1),         gather_words(o.words)};
      const CPPosition& at = o.value_position.line > 0 ? o.value_position : o.position;
      if (!cs.keys.emplace(co.key, cs.options.size()).second) {
        problems.push_back(schema_problem(
            codes::schema_duplicate, "option " + q(o.name) + " is declared twice in section " + q(s.name), s,
            &o, o.position));
        continue;
      }
      const ValueType bounded = o.type == ValueType::list ? o.item_type : o.type;
      if (o.low || o.high) {
        if (!takes_range(bounded)) {
          problems.push_back(schema_problem(
              codes::schema_conflict,
              "option " + q(o.name) + " is of type " + Text(type_name(bounded)) + ", which takes no range", s,
              &o, at));
        }
        co.range = o.low.value_or("") + ".." + o.high.value_or("");
        for (const bool low : {true, false}) {
          const std::optional<Text>& bound = low ? o.low : o.high;
          if (!bound || bound->empty()) continue;
          if (!read_bound(bounded, *bound, co.bounds, low)) {
            if (takes_range(bounded)) {
              problems.push_back(schema_problem(
                  codes::schema_conflict,
                  "range bound " + q(*bound) + " of option " + q(o.name) + " " + Text(what_type_is(bounded)),
                  s, &o, at));
            }
          } else {
            (low ? co.bounds.has_low : co.bounds.has_high) = true;
          }
        }
        if (empty_range(bounded, co.bounds)) {
          problems.push_back(schema_problem(codes::schema_conflict,
                                            "the range " + co.range + " of option " + q(o.name) + " is empty",
                                            s, &o, at));
        }
      }
      if (o.type == ValueType::list && o.item_type == ValueType::list) {
        problems.push_back(
            schema_problem(codes::schema_conflict, "option " + q(o.name) + " is a list of lists", s, &o, at));
      }
      if (bounded == ValueType::word && o.words.empty()) {
        problems.push_back(schema_problem(codes::schema_conflict,
                                          "option " + q(o.name) + " is one of no words at all", s, &o, at));
      }
      cs.names.push_back(o.name);
      all_names.push_back(o.name);
      all_keys.insert(co.key);
      cs.options.push_back(std::move(co));
    }
    // Defaults and renames, once every option of the section is known.
    for (CompiledOption& co : cs.options) {
      const OptionRule& o = *co.rule;
      if (o.renamed_to.empty() && (o.required || o.default_value))
        cs.when_absent.push_back(static_cast<std::size_t>(&co - cs.options.data()));
      const CPPosition& at = o.value_position.line > 0 ? o.value_position : o.position;
      if (o.required && o.default_value) {
        problems.push_back(schema_problem(
            codes::schema_conflict,
            "option " + q(o.name) + " is required and has a default, which would never apply", s, &o, at));
      }
      if (o.default_value) {
        Checked c = check_value(co, *o.default_value, suggester);
        if (c.verdict != Verdict::ok) {
          Diagnostic d =
              schema_problem(codes::schema_conflict, "the default of option " + q(o.name) + ": " + c.message,
                             s, &o, o.default_position.line > 0 ? o.default_position : at);
          d.note = std::move(c.note);
          problems.push_back(std::move(d));
        }
      }
      if (!o.renamed_to.empty()) {
        const Text target = transform_option_name(xform, o.renamed_to);
        auto it = cs.keys.find(target);
        if (it == cs.keys.end() || target == co.key) {
          Diagnostic d = schema_problem(codes::schema_conflict,
                                        "option " + q(o.name) + " is renamed to " + q(o.renamed_to) +
                                            ", which section " + q(s.name) + " does not declare",
                                        s, &o, at);
          d.note = did_you_mean(suggester.closest(o.renamed_to, cs.names));
          problems.push_back(std::move(d));
        } else if (!cs.options[it->second].rule->renamed_to.empty()) {
          problems.push_back(schema_problem(
              codes::schema_conflict,
              "option " + q(o.name) + " is renamed to " + q(o.renamed_to) + ", which is itself renamed", s,
              &o, at));
        } else {
          co.target = it->second;
        }
      }
    }
    if (s.family()) {
      const Text prefix = s.name.substr(0, s.name.size() - 1);
      if (std::find(family_lengths.begin(), family_lengths.end(), prefix.size()) == family_lengths.end())
        family_lengths.push_back(prefix.size());
      families.emplace(prefix, si);
    } else {
      exact.emplace(s.name, si);
      exact_names.push_back(s.name);
    }
    sections.push_back(std::move(cs));
  }
  std::sort(family_lengths.begin(), family_lengths.end(), std::greater<>());
  if (schema.impl_) {
    problems.insert(problems.end(), schema.impl_->binding_problems.begin(),
                    schema.impl_->binding_problems.end());
  }
}

// ---------------------------------------------------------------------------------------
// Schema and its builders

namespace {
const Schema::Impl& empty_schema() {
  static const Schema::Impl empty;
  return empty;
}
}  // namespace

Schema::Schema() : impl_(std::make_shared<Impl>()) {}
Schema::Schema(const Schema& other) = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(const Schema& other) = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

const std::vector<SectionRule>& Schema::sections() const& noexcept {
  return impl_ ? impl_->sections : empty_schema().sections;
}

std::vector<SectionRule>& Schema::edit() {
  if (!impl_) {
    impl_ = std::make_shared<Impl>();
  } else if (impl_.use_count() != 1) {
    auto own = std::make_shared<Impl>();
    own->sections = impl_->sections;
    own->binding_problems = impl_->binding_problems;
    impl_ = std::move(own);
  } else {
    changed();
  }
  return impl_->sections;
}

void Schema::changed() {
  if (impl_) impl_->cache = std::make_shared<detail::SchemaCache>();
}

// The index for the library's own lower-casing, built once per change of the schema.
const detail::SchemaIndex& schema_index(const Schema& schema) {
  const Schema::Impl& impl = schema.impl_ ? *schema.impl_ : empty_schema();
  detail::SchemaCache& cache = *impl.cache;
  std::call_once(cache.once, [&] {
    cache.index = std::make_unique<detail::SchemaIndex>(
        schema, CPOptionXform(static_cast<Text (*)(std::string_view)>(&lowercase)));
  });
  return *cache.index;
}

const SectionRule* Schema::find(std::string_view section) const {
  const CompiledSection* s = schema_index(*this).find(section);
  return s ? s->rule : nullptr;
}

Diagnostics Schema::problems() const {
  return schema_index(*this).problems;
}

Schema::SectionBuilder Schema::section(std::string_view name) {
  const std::vector<SectionRule>& now = sections();
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i].name == name) return SectionBuilder(this, i);
  }
  SectionRule rule;
  rule.name = Text(name);
  std::vector<SectionRule>& sections = edit();
  sections.push_back(std::move(rule));
  return SectionBuilder(this, sections.size() - 1);
}

SectionRule& Schema::SectionBuilder::rule() const {
  return schema_->edit()[index_];
}

Schema::SectionBuilder& Schema::SectionBuilder::exact_names(bool yes) {
  rule().exact_names = yes;
  schema_->changed();
  return *this;
}

Schema::SectionBuilder& Schema::SectionBuilder::unknown(UnknownOptions what) {
  rule().unknown = what;
  schema_->changed();
  return *this;
}

Schema::SectionBuilder& Schema::SectionBuilder::description(std::string_view text) {
  rule().description = Text(text);
  schema_->changed();
  return *this;
}

Schema::OptionBuilder Schema::SectionBuilder::option(std::string_view name, ValueType type) {
  OptionRule r;
  r.name = Text(name);
  r.type = type;
  return add(std::move(r));
}

Schema::OptionBuilder Schema::SectionBuilder::add(OptionRule rule) {
  std::vector<OptionRule>& options = this->rule().options;
  options.push_back(std::move(rule));
  schema_->changed();
  return OptionBuilder(schema_, index_, options.size() - 1);
}
OptionRule& Schema::OptionBuilder::rule() const {
  return schema_->edit()[section_].options[index_];
}

#define VARNELLE_OPTION_SETTER(body) \
  do {                               \
    OptionRule& r = rule();          \
    body;                            \
    schema_->changed();              \
    return *this;                    \
  } while (false)

Schema::OptionBuilder& Schema::OptionBuilder::type(ValueType type) {
  VARNELLE_OPTION_SETTER(r.type = type);
}
Schema::OptionBuilder& Schema::OptionBuilder::item_type(ValueType type) {
  VARNELLE_OPTION_SETTER(r.item_type = type);
}
Schema::OptionBuilder& Schema::OptionBuilder::required(bool yes) {
  VARNELLE_OPTION_SETTER(r.required = yes);
}
Schema::OptionBuilder& Schema::OptionBuilder::range(std::string_view low, std::string_view high) {
  VARNELLE_OPTION_SETTER(r.low = Text(low); r.high = Text(high));
}
Schema::OptionBuilder& Schema::OptionBuilder::set_default(Text text) {
  VARNELLE_OPTION_SETTER(r.default_value = std::move(text));
}
Schema::OptionBuilder& Schema::OptionBuilder::one_of(std::initializer_list<std::string_view> words) {
  VARNELLE_OPTION_SETTER(r.words.assign(words.begin(), words.end());
                         (r.type == ValueType::list ? r.item_type : r.type) = ValueType::word);
}
Schema::OptionBuilder& Schema::OptionBuilder::separator(char separator) {
  VARNELLE_OPTION_SETTER(r.separator = separator);
}
Schema::OptionBuilder& Schema::OptionBuilder::description(std::string_view text) {
  VARNELLE_OPTION_SETTER(r.description = Text(text));
}
Schema::OptionBuilder& Schema::OptionBuilder::deprecated(bool yes) {
  VARNELLE_OPTION_SETTER(r.deprecated = yes);
}
Schema::OptionBuilder& Schema::OptionBuilder::repeatable(bool yes) {
  VARNELLE_OPTION_SETTER(r.repeatable = yes);
}
Schema::OptionBuilder& Schema::OptionBuilder::renamed_to(std::string_view name) {
  VARNELLE_OPTION_SETTER(r.renamed_to = Text(name));
}

#undef VARNELLE_OPTION_SETTER

Layer Schema::defaults_layer(const ConfigParser& settings) const {
  std::vector<LayerValue> values;
  for (const SectionRule& s : sections()) {
    if (s.family()) continue;
    for (const OptionRule& o : s.options) {
      if (o.default_value && o.renamed_to.empty())
        values.push_back(LayerValue{s.name, o.name, *o.default_value, Text(to_string(LayerKind::defaults)),
                                    Origin::declared_default()});
    }
  }
  return Layer::from_values(LayerKind::defaults, to_string(LayerKind::defaults), std::move(values), settings);
}

}  // namespace varnelle
