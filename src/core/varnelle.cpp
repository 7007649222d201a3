// Lookup, editing, merging, loading, typed values and rendering of parsers.
// SPDX-License-Identifier: MIT
#include <varnelle/varnelle.hpp>

#include <array>
#include <cstring>
#include <istream>

#include "detail.hpp"
#include "input.hpp"

namespace varnelle {

namespace {

Text transform_name(const ConfigParser& cp, std::string_view option) {
  return transform_option_name(cp.optionxform, option);
}

// "op (section/option)", in one allocation: a lookup miss builds one.
Text option_location(std::string_view op, std::string_view section, std::string_view option) {
  Text location;
  location.reserve(op.size() + section.size() + option.size() + 4);
  location += op;
  location += " (";
  location += section;
  location += '/';
  location += option;
  location += ')';
  return location;
}

// The error of a failed lookup: the section's absence, else the option's.
CPErrorInfo lookup_error(bool section_found, std::string_view section, std::string_view option) {
  Text location = option_location(locations::get, section, option);
  if (!section_found) return {NoSection(Text(section)), std::move(location)};
  return {NoOption(Text(option)), std::move(location)};
}

// The section's options with every name passed through xform; the same map when no name
// changes (the usual case: names were stored through the same transform).
CPOptionMap convert_names(const CPOptionMap& options, const CPOptionXform& xform) {
  if (!xform) return options;
  if (detail::is_builtin_lowercase(xform)) {
    bool fixed = true;
    for (const auto& [name, value] : options) {
      if (!detail::is_lowercase_fixed_point(name)) {
        fixed = false;
        break;
      }
    }
    if (fixed) return options;
  }
  std::vector<std::pair<Text, Text>> converted;
  converted.reserve(options.size());
  bool changed = false;
  for (const auto& [name, value] : options) {
    Text transformed = xform(name);
    changed = changed || transformed != name;
    converted.emplace_back(std::move(transformed), value);
  }
  if (!changed) return options;
  // The names were taken in ascending order, so among names that transform alike the
  // greater untransformed one comes last and wins.
  return CPOptionMap::from_unsorted(std::move(converted));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Lookup

Text transform_option_name(const CPOptionXform& optionxform, std::string_view name) {
  if (detail::is_builtin_lowercase(optionxform)) return lowercase(name);
  if (!optionxform) return Text(name);
  return optionxform(name);
}

namespace detail {

FoundOption find_option(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const CPOptionMap* options = cp.content.find(section);
  if (options) {
    if (const CompactText* value = options->find(option)) return {options, value};
  }
  if (falls_back_to_default(cp, section)) {
    if (const CPOptionMap* defaults = cp.content.find(default_section)) {
      const CompactText* value = defaults->find(option);
      return {options, value, value != nullptr};
    }
  }
  return {options, nullptr};
}

}  // namespace detail

CPResult<Text> defdefaulthandler(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const detail::FoundOption found = detail::find_option(cp, section, option);
  if (found.value) return *found.value;
  return Failure{lookup_error(found.section != nullptr, section, option)};
}

const CompactText* lookup(const ConfigParser& cp, std::string_view section, std::string_view option) {
  detail::NameTransform transform(cp.optionxform);
  return detail::find_option(cp, section, transform(option)).value;
}

std::optional<std::string_view> ConfigParser::find(std::string_view section, std::string_view option) const {
  detail::NameTransform transform(optionxform);
  if (const CompactText* value = detail::find_option(*this, section, transform(option)).value) return *value;
  return std::nullopt;
}

std::optional<CPOptionViews> ConfigParser::option_views(std::string_view section) const noexcept {
  if (const CPOptionMap* options = content.find(section)) return CPOptionViews(*options);
  return std::nullopt;
}

CPValueView get_view(const ConfigParser& cp, std::string_view section, std::string_view option) {
  CPValueView out;
  if (!cp.accessfunc || detail::is_simple_access(cp.accessfunc)) {
    detail::NameTransform transform(cp.optionxform);
    const detail::FoundOption found = detail::find_option(cp, section, transform(option));
    if (found.value) {
      out.value_ = *found.value;
      out.found_ = true;
    } else {
      out.cp_ = &cp;
      out.section_ = section;
      out.option_ = option;
      out.section_found_ = found.section != nullptr;
    }
    return out;
  }
  CPResult<Text> got = cp.accessfunc(cp, section, option);
  if (got) {
    out.value_ = CompactText(*got);
    out.found_ = true;
  } else {
    out.error_ = std::move(got).error();
  }
  return out;
}

CPErrorInfo CPValueView::error() const {
  if (error_) return *error_;
  detail::NameTransform transform(cp_->optionxform);
  return lookup_error(section_found_, section_, transform(option_));
}

CPResult<Text> CPValueView::result() const {
  if (found_) return Text(value_.view());
  return Failure{error()};
}

CPResult<Text> simpleAccess(const ConfigParser& cp, std::string_view section, std::string_view option) {
  detail::NameTransform transform(cp.optionxform);
  return defdefaulthandler(cp, section, transform(option));
}

namespace detail {
std::optional<bool> boolean_word(std::string_view text) {
  const Text word = lowercase(trim_blanks(text));
  static constexpr std::array<std::string_view, 5> truths = {"1", "yes", "on", "enabled", "true"};
  static constexpr std::array<std::string_view, 5> falsehoods = {"0", "no", "off", "disabled", "false"};
  for (std::string_view w : truths)
    if (word == w) return true;
  for (std::string_view w : falsehoods)
    if (word == w) return false;
  return std::nullopt;
}
}  // namespace detail

CPResult<bool> getbool(const ConfigParser& cp, std::string_view section, std::string_view option) {
  CPResult<Text> raw = get<Text>(cp, section, option);
  if (!raw) return Failure{std::move(raw).error()};
  if (std::optional<bool> b = detail::boolean_word(*raw)) return *b;
  return Failure{detail::conversion_failure(locations::getbool, *raw, section, option)};
}

CPErrorInfo detail::conversion_failure(std::string_view location, std::string_view raw,
                                       std::string_view section, std::string_view option) {
  const bool boolean = location == locations::getbool;
  Text message = boolean ? "couldn't parse bool " : "couldn't parse value ";
  message += raw;
  message += " from ";
  message += formatSO(section, option);
  CPErrorFacts facts{CPErrorCause::conversion};
  facts.section = section;
  facts.option = option;
  facts.value = raw;
  return CPErrorInfo{ParseError(std::move(message)), Text(location), CPFactsRef::make(std::move(facts))};
}

// ---------------------------------------------------------------------------------------
// Listing and editing

std::vector<Text> sections(const ConfigParser& cp) {
  std::vector<Text> names;
  names.reserve(cp.content.size());
  for (const auto& [name, options] : cp.content) {
    if (name != default_section) names.push_back(name);
  }
  return names;
}

bool has_section(const ConfigParser& cp, std::string_view section) {
  return cp.content.contains(section);
}

CPResult<ConfigParser> add_section(const ConfigParser& cp, std::string_view section) {
  if (cp.content.contains(section))
    return Failure{CPErrorInfo{SectionAlreadyExists(Text(section)), Text(locations::add_section)}};
  ConfigParser result = cp;
  result.content = cp.content.set(Text(section), CPOptionMap());
  return result;
}

CPResult<ConfigParser> remove_section(const ConfigParser& cp, std::string_view section) {
  if (section == default_section)
    return Failure{CPErrorInfo{NoSection(Text(default_section)), Text(locations::remove_section)}};
  if (!cp.content.contains(section))
    return Failure{CPErrorInfo{NoSection(Text(section)), Text(locations::remove_section)}};
  ConfigParser result = cp;
  result.content = cp.content.erase(section);
  return result;
}

CPResult<std::vector<Text>> options(const ConfigParser& cp, std::string_view section) {
  const CPOptionMap* found = cp.content.find(section);
  if (!found) return Failure{CPErrorInfo{NoSection(Text(section)), Text(locations::options)}};
  std::vector<Text> names;
  names.reserve(found->size());
  for (const auto& [name, value] : *found) names.push_back(name);
  return names;
}

bool has_option(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const CPOptionMap* found = cp.content.find(section);
  if (!found) return false;
  detail::NameTransform transform(cp.optionxform);
  return found->contains(transform(option));
}

CPResult<std::vector<std::pair<Text, Text>>> items(const ConfigParser& cp, std::string_view section) {
  const CPOptionMap* found = cp.content.find(section);
  if (!found) return Failure{CPErrorInfo{NoSection(Text(section)), Text(locations::items)}};
  std::vector<std::pair<Text, Text>> pairs;
  pairs.reserve(found->size());
  for (const auto& [name, value] : *found) pairs.emplace_back(name, value);
  return pairs;
}

CPResult<ConfigParser> set(const ConfigParser& cp, std::string_view section, std::string_view option,
                           std::string_view value) {
  const CPOptionMap* found = cp.content.find(section);
  if (!found)
    return Failure{CPErrorInfo{NoSection(Text(section)), option_location(locations::set, section, option)}};
  ConfigParser result = cp;
  result.content = cp.content.set(Text(section), found->set(transform_name(cp, option), Text(value)));
  return result;
}

CPResult<ConfigParser> remove_option(const ConfigParser& cp, std::string_view section,
                                     std::string_view option) {
  const CPOptionMap* found = cp.content.find(section);
  if (!found) {
    return Failure{
        CPErrorInfo{NoSection(Text(section)), option_location(locations::remove_option, section, option)}};
  }
  Text key = transform_name(cp, option);
  if (!found->contains(key)) {
    return Failure{
        CPErrorInfo{NoOption(std::move(key)), option_location(locations::remove_option, section, option)}};
  }
  ConfigParser result = cp;
  result.content = cp.content.set(Text(section), found->erase(key));
  return result;
}

ConfigParser merge(const ConfigParser& first, const ConfigParser& second) {
  // First's option names pass through second's transform; sections whose names are all
  // unchanged are shared, not copied.
  CPContent converted = first.content;
  {
    std::vector<std::pair<Text, CPOptionMap>> rebuilt;
    bool changed = false;
    for (const auto& [name, options] : first.content) {
      CPOptionMap c = convert_names(options, second.optionxform);
      if (!(c == options)) changed = true;
      rebuilt.emplace_back(name, std::move(c));
    }
    if (changed) converted = CPContent::from_sorted(std::move(rebuilt));
  }
  ConfigParser result = second;
  result.content = converted.union_with(
      second.content,
      [](const CPOptionMap& ours, const CPOptionMap& theirs) { return ours.union_with(theirs); },
      /*idempotent=*/true);
  return result;
}

// ---------------------------------------------------------------------------------------
// Differences

std::vector<CPChange> diff(const ConfigParser& a, const ConfigParser& b) {
  std::vector<CPChange> changes;
  auto whole = [&](CPChangeKind kind, const Text& section, const CPOptionMap& options) {
    for (const auto& [option, value] : options) {
      if (kind == CPChangeKind::OptionAdded) {
        changes.push_back({kind, section, option, std::nullopt, value});
      } else {
        changes.push_back({kind, section, option, value, std::nullopt});
      }
    }
  };
  // Two sections under one name are diffed option by option, never compared whole first:
  // the option-level walk finds equal sections just as fast and does the work only once.
  a.content.for_each_difference(
      b.content,
      [&](const Text& section, const CPOptionMap* ours, const CPOptionMap* theirs) {
        if (!ours) {
          changes.push_back({CPChangeKind::SectionAdded, section, {}, std::nullopt, std::nullopt});
          whole(CPChangeKind::OptionAdded, section, *theirs);
        } else if (!theirs) {
          whole(CPChangeKind::OptionRemoved, section, *ours);
          changes.push_back({CPChangeKind::SectionRemoved, section, {}, std::nullopt, std::nullopt});
        } else {
          ours->for_each_difference(*theirs, [&](const CompactText& option, const CompactText* old_value,
                                                 const CompactText* new_value) {
            if (!old_value) {
              changes.push_back({CPChangeKind::OptionAdded, section, option, std::nullopt, *new_value});
            } else if (!new_value) {
              changes.push_back({CPChangeKind::OptionRemoved, section, option, *old_value, std::nullopt});
            } else {
              changes.push_back({CPChangeKind::OptionChanged, section, option, *old_value, *new_value});
            }
          });
        }
      },
      [](const CPOptionMap&, const CPOptionMap&) { return false; });
  return changes;
}

CPResult<ConfigParser> patch(const ConfigParser& cp, std::span<const CPChange> changes) {
  auto fail = [](CPErrorData data) { return Failure{CPErrorInfo{std::move(data), Text(locations::patch)}}; };
  auto problem = [&](const CPChange& c, std::string_view what) {
    Text message = "option ";
    message += formatSO(c.section, c.option);
    message += what;
    return fail(OtherProblem(std::move(message)));
  };
  CPContent content = cp.content;
  for (const CPChange& c : changes) {
    const CPOptionMap* options = content.find(c.section);
    switch (c.kind) {
      case CPChangeKind::SectionAdded:
        if (options) return fail(SectionAlreadyExists(c.section));
        content = std::move(content).set(c.section, CPOptionMap());
        continue;
      case CPChangeKind::SectionRemoved:
        if (!options) return fail(NoSection(c.section));
        content = std::move(content).erase(c.section);
        continue;
      case CPChangeKind::OptionAdded:
      case CPChangeKind::OptionRemoved:
      case CPChangeKind::OptionChanged:
        break;
    }
    if (!options) return fail(NoSection(c.section));
    const CompactText* value = options->find(c.option);
    if (c.kind == CPChangeKind::OptionAdded) {
      if (value) return problem(c, " exists already");
    } else {
      if (!value) return fail(NoOption(c.option));
      if (c.old_value && *value != *c.old_value) return problem(c, " holds another value");
    }
    if (c.kind == CPChangeKind::OptionRemoved) {
      content = std::move(content).set(c.section, options->erase(c.option));
      continue;
    }
    if (!c.new_value) return problem(c, " has no new value");
    CPOptionMap changed = options->set(c.option, *c.new_value);
    content = std::move(content).set(c.section, std::move(changed));
  }
  ConfigParser result = cp;
  result.content = std::move(content);
  return result;
}

// ---------------------------------------------------------------------------------------
// Loading

CPContent readfile_go(const CPSectionList& list, CPContent acc) {
  for (const auto& [name, options] : list) {
    std::vector<std::pair<Text, Text>> pairs(options.begin(), options.end());
    acc = std::move(acc).set(name, CPOptionMap::from_unsorted(std::move(pairs)));
  }
  return acc;
}

CPContent fromAL(const CPSectionList& list) {
  return readfile_go(list, CPContent());
}

ConfigParser readutil(const ConfigParser& cp, const CPSectionList& list) {
  CPSectionList transformed;
  transformed.reserve(list.size());
  for (const auto& [name, options] : list) {
    CPOptionList opts;
    opts.reserve(options.size());
    for (const auto& [option, value] : options) opts.emplace_back(transform_name(cp, option), value);
    transformed.emplace_back(name, std::move(opts));
  }
  ConfigParser loaded = cp;
  loaded.content = fromAL(transformed);
  return merge(cp, loaded);
}

namespace {
CPResult<ConfigParser> load(const ConfigParser& cp, std::string_view text, std::string_view source) {
  CPResult<CPContent> content = detail::parse_content(text, source, cp.optionxform);
  if (!content) return Failure{std::move(content).error()};
  ConfigParser loaded = cp;
  loaded.content = std::move(*content);
  return merge(cp, loaded);
}
}  // namespace

CPResult<ConfigParser> readstring(const ConfigParser& cp, std::string_view text) {
  return load(cp, text, detail::string_source);
}

CPResult<ConfigParser> readfile(const ConfigParser& cp, const std::filesystem::path& path) {
  return readfile(cp, path, ReadLimits{});
}

CPResult<ConfigParser> readfile(const ConfigParser& cp, const std::filesystem::path& path,
                                const ReadLimits& limits) {
  const Text text = detail::read_file(path, limits.max_file_bytes);
  return load(cp, without_bom(text), path.string());
}

CPResult<ConfigParser> readhandle(const ConfigParser& cp, std::istream& stream,
                                  std::string_view description) {
  const Text text = detail::read_stream(stream);
  return load(cp, without_bom(text), description);
}

// ---------------------------------------------------------------------------------------
// Interpolation

CPResult<Text> interpolatingAccess(int depth, std::size_t max_bytes, const ConfigParser& cp,
                                   std::string_view section, std::string_view option) {
  return detail::interpolate(depth, max_bytes, cp, section, option);
}

CPResult<Text> interpolatingAccess(int depth, const ConfigParser& cp, std::string_view section,
                                   std::string_view option) {
  return detail::interpolate(depth, default_interpolation_max_bytes, cp, section, option);
}

CPAccessor interpolatingAccess(int depth, std::size_t max_bytes) {
  return [depth, max_bytes](const ConfigParser& cp, std::string_view section, std::string_view option) {
    return detail::interpolate(depth, max_bytes, cp, section, option);
  };
}

CPAccessor interpolatingAccess(int depth) {
  return interpolatingAccess(depth, default_interpolation_max_bytes);
}

CPResult<CPExpandedSection> interpolate_all(const ConfigParser& cp, std::string_view section, int depth,
                                            std::size_t max_bytes, std::size_t max_total_bytes) {
  return detail::interpolate_section(depth, max_bytes, max_total_bytes, cp, section);
}

CPResult<std::vector<std::pair<Text, CPExpandedSection>>> interpolate_sections(const ConfigParser& cp,
                                                                               int depth,
                                                                               std::size_t max_bytes,
                                                                               std::size_t max_total_bytes) {
  return detail::interpolate_sections(depth, max_bytes, max_total_bytes, cp);
}

// ---------------------------------------------------------------------------------------
// Rendering

Text to_string(const ConfigParser& cp) {
  static constexpr std::string_view indent = "\n    ";
  // One pass over the tree: walking it a second time just to size the text costs more
  // (a cache miss per node) than the string's geometric growth does. The reservation is a
  // guess from the option counts, which are known without a walk.
  std::size_t options_total = 0;
  for (const auto& [section, options] : cp.content) options_total += options.size() + 1;
  Text out;
  out.reserve(options_total * 64);
  for (const auto& [section, options] : cp.content) {
    if (section == default_section && options.empty()) continue;
    out += '[';
    out += section;
    out += "]\n";
    for (const auto& [name, value] : options) {
      out += name;
      out += ": ";
      std::string_view rest = value;
      for (const void* hit; (hit = std::memchr(rest.data(), '\n', rest.size())) != nullptr;) {
        const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - rest.data());
        out.append(rest.data(), nl);
        out += indent;
        rest.remove_prefix(nl + 1);
      }
      out += rest;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

}  // namespace varnelle
