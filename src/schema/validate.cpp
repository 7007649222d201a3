// Validation: the checks of a document, or of what a stack of layers means, against a
// schema, each problem located; the engine binding uses too.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <algorithm>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <varnelle/layers.hpp>

#include "repeats.hpp"

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// Validation and binding

namespace {

constexpr std::size_t none = static_cast<std::size_t>(-1);

class Engine {
 public:
  // `doc` gives the positions; without one (a stack of layers) every position is left to
  // the caller.
  Engine(const Schema& schema, const Document* doc, const ConfigParser& cp, const ValidateOptions& options,
         std::type_index root_type, void* root, const std::string_view* only)
      : doc_(doc), cp_(cp), options_(options), root_type_(root_type), root_(root), only_(only) {
    if (detail::is_builtin_lowercase(cp_.optionxform)) {
      index_ = &schema_index(schema);
    } else {
      own_index_ = std::make_unique<SchemaIndex>(schema, cp_.optionxform);
      index_ = own_index_.get();
    }
    default_ = cp_.content.find(default_section);
  }

  // The checks walk what the document means (its sections and options as loaded), which
  // costs no second reading of the text; the text's entries are read only for positions,
  // which only diagnostics need, and for the definitions loading dropped, which exist only
  // when the text holds more definitions than the meaning holds options.
  Diagnostics run() {
    if (!index_->problems.empty()) return index_->problems;
    std::size_t options = 0;
    for (const auto& [name, opts] : cp_.content) options += opts.size();
    if (doc_ && doc_->definition_count() != options) duplicates();
    for (const auto& [name, opts] : cp_.content) section(name, opts);
    absent_sections();
    std::stable_sort(out_.begin(), out_.end(), [](const Diagnostic& a, const Diagnostic& b) {
      return std::pair(a.position.line, a.position.column) < std::pair(b.position.line, b.position.column);
    });
    return std::move(out_);
  }

 private:
  // One section as the checks see it.
  struct Occurrence {
    Text name;
    const CompiledSection* rule = nullptr;
    const CPOptionMap* own = nullptr;  // null for a section the document lacks
    void* object = nullptr;            // the struct its options are bound into
    std::vector<char> satisfied;       // per declared option: given (or under its old name)
  };

  // Where a value stands: a definition's value, found only when a diagnostic needs it, or
  // a fixed position (a default's, in the schema).
  struct Where {
    std::string_view section;
    std::string_view key;
    const CPPosition* fixed = nullptr;
  };

  bool wanted(std::string_view section) const { return !only_ || section == *only_; }

  // ---- positions, from the text's entries, read once when first needed

  void read_entries() {
    if (entries_read_) return;
    entries_read_ = true;
    if (!doc_) return;
    entries_ = doc_->entries();
    definitions_.reserve(entries_.size());
    detail::NameTransform transform(cp_.optionxform);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const DocumentEntry& e = entries_[i];
      if (!e.kept) continue;
      if (e.kind == DocumentEntry::Kind::section) {
        headers_.emplace(e.section, e.position);
      } else if (e.kind == DocumentEntry::Kind::option) {
        if (e.leading) headers_.emplace(e.section, e.position);  // leading options stand for DEFAULT's header
        const std::string_view key = transform(e.name);
        // Most names are written as their key: the key is then the entry's own name.
        const std::string_view kept = key == e.name ? std::string_view(e.name) : keys_.emplace_back(key);
        definitions_.emplace(DefinitionKey{e.section, kept}, i);
      }
    }
  }

  const LineTable& lines() {
    if (!lines_) lines_.emplace(doc_->text());
    return *lines_;
  }

  CPPosition file_position() const { return CPPosition{doc_ ? doc_->source() : Text(), 0, 0}; }

  CPPosition header_position(std::string_view section) {
    read_entries();
    auto it = headers_.find(section);
    return it == headers_.end() ? file_position() : it->second;
  }

  const DocumentEntry* definition(std::string_view section, std::string_view key) {
    read_entries();
    auto it = definitions_.find(DefinitionKey{section, key});
    return it == definitions_.end() ? nullptr : &entries_[it->second];
  }

  // The option's name as the text writes it.
  Text written(std::string_view section, std::string_view key) {
    const DocumentEntry* e = definition(section, key);
    return e ? e->name : Text(key);
  }

  CPPosition name_position(std::string_view section, std::string_view key) {
    const DocumentEntry* e = definition(section, key);
    return e ? e->position : header_position(section);
  }

  CPPosition resolve(const Where& w) {
    if (w.fixed) return *w.fixed;
    const DocumentEntry* e = definition(w.section, w.key);
    if (!e) return header_position(w.section);
    CPPosition at = e->position;
    at.column = value_column(lines().line(at.line));
    return at;
  }

  Diagnostic& add(Severity severity, std::string_view code, Text message, std::string_view section,
                  std::string_view option, CPPosition at, Text note = {}) {
    Diagnostic d;
    d.severity = severity;
    d.code = Text(code);
    d.message = std::move(message);
    d.section = Text(section);
    d.option = Text(option);
    d.position = std::move(at);
    d.origin = Origin::in_text(d.position.source, d.position.line, d.position.column);
    d.note = std::move(note);
    out_.push_back(std::move(d));
    return out_.back();
  }

  std::optional<Text> suggest(std::string_view name, const std::vector<std::string_view>& candidates) {
    if (suggestions_ >= max_suggestions) return std::nullopt;
    ++suggestions_;
    return suggester_.remembered(name, candidates);  // the lists of index_, as long-lived
  }

  // Sections and options given again: loading keeps the last, so each earlier one loses
  // its values. Reported at the definition that stays, as the tool's warnings stand.
  void duplicates() {
    read_entries();
    detail::NameTransform transform(cp_.optionxform);
    const bool leading_kept = !headers_of_default_written();
    for (const detail::Repeat& r : detail::find_repeats(entries_, cp_.optionxform)) {
      const DocumentEntry& e = *r.earlier;
      if (e.kind == DocumentEntry::Kind::section) {
        if (wanted(e.section)) {
          add(Severity::error, codes::duplicate,
              "section " + q(e.section) + " is given again; its block on line " +
                  std::to_string(e.position.line) + " is dropped whole",
              e.section, {}, header_position(e.section));
        }
        continue;
      }
      // Options given again in a block that loading drops lose nothing more.
      if (!(r.block ? r.block->kept : leading_kept) || !wanted(e.section)) continue;
      const std::string_view key = transform(e.name);
      if (repeatable_definition(e, key)) continue;
      const DocumentEntry* later = definition(e.section, key);
      add(Severity::error, codes::duplicate,
          "option " + q(e.name) + " is given again; its value on line " + std::to_string(e.position.line) +
              " is ignored",
          e.section, e.name, later ? later->position : e.position);
    }
  }

  // An earlier definition of an option its section declares repeatable: checked where it
  // stands, as the kept one is where that stands. False for any other option.
  bool repeatable_definition(const DocumentEntry& e, std::string_view key) {
    const CompiledSection* rule = index_->find(e.section);
    if (!rule) return false;
    const auto it = rule->keys.find(key);
    if (it == rule->keys.end()) return false;
    const CompiledOption& declared = rule->options[it->second];
    const CompiledOption& o = declared.target != none ? rule->options[declared.target] : declared;
    if (!o.rule->repeatable) return false;
    if (rule->rule->exact_names && e.name != declared.rule->name) {
      if (rule->rule->unknown != UnknownOptions::allowed) {
        add(rule->rule->unknown == UnknownOptions::error ? Severity::error : Severity::warning,
            codes::unknown_option, "option " + q(e.name) + " is not declared in section " + q(e.section),
            e.section, e.name, e.position, did_you_mean(declared.rule->name));
      }
      return true;
    }
    // A reference is expanded only in the value that loading keeps.
    if (options_.interpolation_depth >= 1 && e.value.find('%') != Text::npos) return true;
    Checked c = check_value(o, e.value, suggester_);
    if (c.verdict != Verdict::ok) {
      CPPosition at = e.position;
      at.column = value_column(lines().line(at.line));
      add(Severity::error, code_of(c.verdict), "option " + q(e.name) + ": " + c.message, e.section, e.name,
          std::move(at), std::move(c.note));
    }
    return true;
  }

  bool headers_of_default_written() {
    for (const DocumentEntry& e : entries_)
      if (e.kind == DocumentEntry::Kind::section && e.section == default_section) return true;
    return false;
  }

  // ---- checks

  void* object_for(const CompiledSection& rule, std::string_view name) {
    if (!root_) return nullptr;
    if (only_) return name == *only_ ? root_ : nullptr;
    const auto& b = rule.rule->binding;
    if (!b || b->root != root_type_) return nullptr;
    // A family's map is keyed by what follows its prefix.
    return b->access(root_, rule.rule->family() ? name.substr(rule.rule->name.size() - 1) : name);
  }

  std::type_index element_type(const CompiledSection& rule) const {
    if (only_ || !rule.rule->binding) return root_type_;
    return rule.rule->binding->element;
  }

  void section(const Text& name, const CPOptionMap& opts) {
    if (!wanted(name)) return;
    visited_.insert(name);
    Occurrence occ;
    occ.name = name;
    occ.own = &opts;
    occ.rule = index_->find(name);
    if (!occ.rule) {
      if (name == default_section) {
        // DEFAULT that no declaration matches: its options are known when a section
        // declares them.
        for (const auto& [key, value] : opts) {
          if (!index_->all_keys.contains(key))
            unknown_option(occ, key, UnknownOptions::error, index_->all_names);
        }
        return;
      }
      add(Severity::error, codes::unknown_section, "section " + q(name) + " is not declared", name, {},
          header_position(name), did_you_mean(suggest(name, index_->exact_names)));
      return;
    }
    occ.satisfied.assign(occ.rule->options.size(), 0);
    occ.object = object_for(*occ.rule, name);
    for (const auto& [key, value] : opts) option(occ, key, value);
    complete(occ, name == default_section && opts.empty());
  }

  void option(Occurrence& occ, const Text& key, const Text& value) {
    auto it = occ.rule->keys.find(key);
    if (it == occ.rule->keys.end()) {
      if (occ.name == default_section && index_->all_keys.contains(key)) return;  // serves another section
      // DEFAULT's options serve every section: any declared name may be meant.
      unknown_option(occ, key, occ.rule->rule->unknown,
                     occ.name == default_section ? index_->all_names : occ.rule->names);
      return;
    }
    const CompiledOption* o = &occ.rule->options[it->second];
    // Where names are exact, one written in another case is not the declared option (the
    // meaning keeps the name only through the document's text).
    if (occ.rule->rule->exact_names && doc_) {
      if (const DocumentEntry* e = definition(occ.name, key); e && e->name != o->rule->name) {
        unknown_option(occ, key, occ.rule->rule->unknown, occ.rule->names);
        return;
      }
    }
    occ.satisfied[it->second] = 1;
    if (o->target != none) {
      const CompiledOption& target = occ.rule->options[o->target];
      Diagnostic& d = add(Severity::warning, codes::renamed,
                          "option " + q(written(occ.name, key)) + " is renamed to " + q(target.rule->name),
                          occ.name, written(occ.name, key), name_position(occ.name, key));
      if (occ.own->find(target.key)) {
        d.note = q(target.rule->name) + " is also given, and wins";
        return;
      }
      occ.satisfied[o->target] = 1;
      o = &target;
    } else if (o->rule->deprecated) {
      add(Severity::warning, codes::deprecated, "option " + q(written(occ.name, key)) + " is deprecated",
          occ.name, written(occ.name, key), name_position(occ.name, key));
    }
    check(occ, *o, occ.name, key, value, false);
  }

  void unknown_option(const Occurrence& occ, const Text& key, UnknownOptions what,
                      const std::vector<std::string_view>& candidates) {
    if (what == UnknownOptions::allowed) return;
    const Text name = written(occ.name, key);
    add(what == UnknownOptions::error ? Severity::error : Severity::warning, codes::unknown_option,
        "option " + q(name) + " is not declared in section " + q(occ.name), occ.name, name,
        name_position(occ.name, key), did_you_mean(suggest(name, candidates)));
  }

  // The value as the checks see it: expanded when asked and it holds a reference.
  const Text* effective(const Occurrence& occ, const Text& key, const Text& value, const Where& at) {
    if (options_.interpolation_depth < 1 || value.find('%') == Text::npos) return &value;
    CPResult<Text> expanded = interpolatingAccess(options_.interpolation_depth, cp_, occ.name, key);
    if (expanded) {
      expanded_ = std::move(*expanded);
      return &expanded_;
    }
    add(Severity::error, codes::bad_interpolation,
        "option " + q(written(at.section, key)) + ": " + expanded.error().data.text, occ.name,
        written(at.section, key), resolve(at));
    return nullptr;
  }

  // Checks a value against its declaration and binds it. The value is defined in
  // `defined_in`: the section itself, or DEFAULT for a fallback (reported once).
  void check(const Occurrence& occ, const CompiledOption& o, std::string_view defined_in, const Text& key,
             const Text& value, bool fallback) {
    const Where at{defined_in, key, nullptr};
    const Text* v = effective(occ, key, value, at);
    if (!v) return;
    Checked c = check_value(o, *v, suggester_);
    if (c.verdict != Verdict::ok) {
      if (fallback && !reported_.insert(key).second) return;
      const Text name = written(defined_in, key);
      Text message = "option " + q(name) + ": " + c.message;
      if (fallback) message += " (from DEFAULT, for section " + q(occ.name) + ")";
      add(Severity::error, code_of(c.verdict), std::move(message), occ.name, name, resolve(at),
          std::move(c.note));
      return;
    }
    assign(occ, o, key, *v, at);
  }

  void assign(const Occurrence& occ, const CompiledOption& o, std::string_view key, std::string_view value,
              const Where& at) {
    if (!occ.object || !o.rule->binding) return;
    if (o.rule->binding->owner != element_type(*occ.rule)) {
      if (mismatched_.insert(o.rule).second) {
        add(Severity::error, codes::schema_conflict,
            "option " + q(o.rule->name) + " is bound to a member of another struct than section " +
                q(occ.name) + "'s",
            occ.name, o.rule->name, o.rule->position);
      }
      return;
    }
    Text why;
    const detail::FieldFault fault = o.rule->binding->assign(occ.object, value, *o.rule, why);
    if (fault != detail::FieldFault::none) {
      const Text name = at.fixed ? o.rule->name : written(at.section, key);
      add(Severity::error, fault == detail::FieldFault::out_of_range ? codes::out_of_range : codes::bad_type,
          "option " + q(name) + ": " + q(value) + " is " + why, occ.name, name, resolve(at));
    }
  }

  // The declared options of a section that DEFAULT defines, found once per section.
  const std::vector<std::size_t>& from_default(const CompiledSection& rule) {
    auto [it, added] = from_default_.try_emplace(&rule);
    if (added) {
      for (const auto& [key, value] : *default_) {
        if (auto k = rule.keys.find(key); k != rule.keys.end() && rule.options[k->second].target == none)
          it->second.push_back(k->second);
      }
    }
    return it->second;
  }

  // Walks only the declared options that can matter when the section does not give them:
  // those DEFAULT gives, and the required and defaulted ones, so that a section costs its
  // own options, not the schema's.
  void complete(Occurrence& occ, bool at_file) {
    if (occ.own && cp_.usedefault && occ.name != default_section && default_ && !default_->empty()) {
      for (std::size_t k : from_default(*occ.rule)) {
        if (occ.satisfied[k]) continue;
        occ.satisfied[k] = 1;
        const CompiledOption& o = occ.rule->options[k];
        check(occ, o, default_section, o.key, *default_->find(o.key), true);
      }
    }
    for (std::size_t k : occ.rule->when_absent) {
      if (occ.satisfied[k]) continue;
      const CompiledOption& o = occ.rule->options[k];
      if (o.rule->required) {
        const CPPosition header = at_file ? file_position() : header_position(occ.name);
        if (occ.own) {
          add(Severity::error, codes::missing_required,
              "section " + q(occ.name) + " lacks its required option " + q(o.rule->name), occ.name,
              o.rule->name, header);
        } else {
          add(Severity::error, codes::missing_required,
              "section " + q(occ.name) + " is missing, and its option " + q(o.rule->name) + " is required",
              occ.name, o.rule->name, header);
        }
      } else if (occ.object) {
        assign(occ, o, o.key, *o.rule->default_value, Where{{}, {}, &o.rule->default_position});
      }
    }
  }

  void absent_sections() {
    for (const CompiledSection& s : index_->sections) {
      if (s.rule->family() || visited_.contains(s.rule->name) || !wanted(s.rule->name)) continue;
      Occurrence occ;
      occ.name = s.rule->name;
      occ.rule = &s;
      occ.satisfied.assign(s.options.size(), 0);
      occ.object = object_for(s, s.rule->name);
      complete(occ, true);
    }
  }

  const Document* doc_;
  const ConfigParser& cp_;
  const ValidateOptions& options_;
  std::type_index root_type_;
  void* root_;
  const std::string_view* only_;
  const SchemaIndex* index_ = nullptr;
  std::unique_ptr<SchemaIndex> own_index_;
  const CPOptionMap* default_ = nullptr;
  Text expanded_;
  bool entries_read_ = false;
  std::vector<DocumentEntry> entries_;
  std::optional<LineTable> lines_;
  std::unordered_map<Text, CPPosition, detail::TextHash, std::equal_to<>> headers_;
  // A definition's section and key, both views of entries_ or keys_.
  struct DefinitionKey {
    std::string_view section;
    std::string_view key;
    bool operator==(const DefinitionKey&) const = default;
  };
  struct DefinitionHash {
    std::size_t operator()(const DefinitionKey& k) const noexcept {
      const std::size_t h = std::hash<std::string_view>{}(k.section);
      return h ^ (std::hash<std::string_view>{}(k.key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };
  std::deque<Text> keys_;  // keys that differ from their names as written
  std::unordered_map<DefinitionKey, std::size_t, DefinitionHash> definitions_;
  std::unordered_set<Text, detail::TextHash, std::equal_to<>> visited_;
  std::unordered_set<Text, detail::TextHash, std::equal_to<>> reported_;
  std::unordered_map<const CompiledSection*, std::vector<std::size_t>> from_default_;
  std::unordered_set<const OptionRule*> mismatched_;
  std::size_t suggestions_ = 0;
  Suggester suggester_;
  Diagnostics out_;
};

}  // namespace

Diagnostics schema_internal::check(const Schema& schema, const Document* doc, const ConfigParser& cp,
                                   const ValidateOptions& options, std::type_index root_type, void* root,
                                   const std::string_view* only) {
  return Engine(schema, doc, cp, options, root_type, root, only).run();
}

Diagnostics validate(const Schema& schema, const Document& document, const ValidateOptions& options) {
  return Engine(schema, &document, document.parser(), options, std::type_index(typeid(void)), nullptr,
                nullptr)
      .run();
}

namespace schema_internal {

// Places the diagnostics of a check of what a stack means (positions left empty by the
// engine) where the stack's layers define what they are about, in text order per source.
void place_in_layers(Diagnostics& found, const Layers& layers) {
  // Each problem of a value stands where the layer that gives it (the one a lookup reads)
  // defines it: at the value, or for a problem of the name at its line's start.
  const auto at_name = [](std::string_view code) {
    return code == codes::unknown_option || code == codes::renamed || code == codes::deprecated;
  };
  // A problem of a section as a whole (a required option it lacks) stands at its header in
  // the highest layer that names the section.
  const auto place_at_header = [&](Diagnostic& d) {
    const std::span<const Layer> all = layers.layers();
    const Layer* values_layer = nullptr;  // the highest layer of values naming it
    for (auto layer = all.rbegin(); layer != all.rend(); ++layer) {
      if (!layer->parser().content.find(d.section)) continue;
      const std::optional<Document> doc = layer->document();
      if (!doc) {
        if (!values_layer) values_layer = &*layer;
        continue;
      }
      if (std::optional<CPPosition> header = doc->origin(d.section)) {
        d.position = *header;
        d.layer = layer->name();
        d.origin = layer->origin_at(header->line, header->column);
        return;
      }
    }
    // Only layers of values (the environment, overrides) name it: they have no header, so
    // the problem stands at the layer, without a line.
    if (values_layer) {
      d.position = CPPosition{values_layer->name(), 0, 0};
      d.layer = values_layer->name();
      d.origin = Origin{OriginKind::external, values_layer->name(), std::nullopt, 0};
    }
  };
  for (Diagnostic& d : found) {
    if ((d.code == codes::missing_required || d.code == codes::unknown_section) && d.position.source.empty())
      place_at_header(d);
    if (d.option.empty() || d.code == codes::missing_required) continue;
    std::optional<ValueOrigin> o = layers.origin(d.section, d.option);
    if (!o) continue;
    d.layer = o->layer_name;
    d.origin = std::move(o->origin);
    if (o->position) {
      d.position = *o->position;
      if (at_name(d.code)) d.position.column = d.origin.position->column = 1;
    } else {
      d.position = CPPosition{o->where, 0, 0};
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.position.source, a.position.line, a.position.column) <
           std::tie(b.position.source, b.position.line, b.position.column);
  });
}

}  // namespace schema_internal

namespace {

// What a stack means keeps no option's name as written and one definition per option, so
// each text layer's definitions are read again where the schema asks for it: where a
// section's names are exact, one in another case is an unknown option where it stands (in
// every layer that writes it so); the definitions of a repeatable option that a later one
// in the same layer hides are checked where they stand.
void definitions_in_layers(const Schema& schema, const Layers& layers, Diagnostics& found) {
  const auto asks = [](const SectionRule& s) {
    return s.exact_names ||
           std::any_of(s.options.begin(), s.options.end(), [](const OptionRule& o) { return o.repeatable; });
  };
  if (std::none_of(schema.sections().begin(), schema.sections().end(), asks)) return;
  const CPOptionXform& xform = layers.parser().optionxform;
  std::unique_ptr<SchemaIndex> own;
  if (!detail::is_builtin_lowercase(xform)) own = std::make_unique<SchemaIndex>(schema, xform);
  const SchemaIndex& index = own ? *own : schema_index(schema);
  detail::NameTransform transform(xform);
  Suggester suggester;
  const std::size_t before = found.size();
  for (const Layer& layer : layers.layers()) {
    const std::optional<Document> doc = layer.document();
    if (!doc) continue;
    std::optional<LineTable> lines;
    const auto add = [&](Severity severity, std::string_view code, Text message, const DocumentEntry& e,
                         CPPosition at, Text note) {
      Diagnostic d;
      d.severity = severity;
      d.code = Text(code);
      d.message = std::move(message);
      d.section = e.section;
      d.option = e.name;
      d.position = std::move(at);
      d.note = std::move(note);
      d.layer = layer.name();
      d.origin = layer.origin_at(d.position.line, d.position.column);
      found.push_back(std::move(d));
    };
    for (const DocumentEntry& e : doc->entries()) {
      if (e.kind != DocumentEntry::Kind::option) continue;
      const CompiledSection* rule = index.find(e.section);
      if (!rule) continue;
      const auto it = rule->keys.find(transform(e.name));
      if (it == rule->keys.end()) continue;
      const CompiledOption& declared = rule->options[it->second];
      if (rule->rule->exact_names && declared.rule->name != e.name) {
        if (rule->rule->unknown != UnknownOptions::allowed) {
          add(rule->rule->unknown == UnknownOptions::error ? Severity::error : Severity::warning,
              codes::unknown_option, "option " + q(e.name) + " is not declared in section " + q(e.section), e,
              e.position, did_you_mean(declared.rule->name));
        }
        continue;
      }
      const CompiledOption& o = declared.target != none ? rule->options[declared.target] : declared;
      if (e.kept || !o.rule->repeatable) continue;
      Checked c = check_value(o, e.value, suggester);
      if (c.verdict == Verdict::ok) continue;
      if (!lines) lines.emplace(doc->text());
      CPPosition at = e.position;
      at.column = value_column(lines->line(at.line));
      add(Severity::error, code_of(c.verdict), "option " + q(e.name) + ": " + c.message, e, std::move(at),
          std::move(c.note));
    }
  }
  if (found.size() == before) return;
  std::stable_sort(found.begin(), found.end(), [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.position.source, a.position.line, a.position.column) <
           std::tie(b.position.source, b.position.line, b.position.column);
  });
}

}  // namespace

Diagnostics validate(const Schema& schema, const Layers& layers, const ValidateOptions& options) {
  Diagnostics found =
      Engine(schema, nullptr, layers.parser(), options, std::type_index(typeid(void)), nullptr, nullptr)
          .run();
  place_in_layers(found, layers);
  if (!has_errors(schema.problems())) definitions_in_layers(schema, layers, found);
  return found;
}

}  // namespace varnelle
