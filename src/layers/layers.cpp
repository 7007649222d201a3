// Layered configurations: layers indexed by (section, option) as they are read, folded into
// one parser, edited one file at a time and replaced one layer at a time.
// SPDX-License-Identifier: MIT
#include <varnelle/layers.hpp>

#include <varnelle/diagnostics.hpp>
#include <varnelle/file_read.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "blocks.hpp"
#include "content_builder.hpp"
#include "detail.hpp"
#include "environment.hpp"
#include "input.hpp"
#include "line_grammar.hpp"
#include "stack_read.hpp"
#include "utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnelle {

std::string_view to_string(LayerKind kind) noexcept {
  switch (kind) {
    case LayerKind::text:
      return "text";
    case LayerKind::file:
      return "file";
    case LayerKind::dropin:
      return "dropin";
    case LayerKind::environment:
      return "env";
    case LayerKind::arguments:
      return "arg";
    case LayerKind::external:
      return "external";
    case LayerKind::defaults:
      return "default";
  }
  return "external";
}

namespace {

// Where a name or value of a definition is: in the layer's text when it stands there as
// it is, else in the layer's buffer (a transformed name, a value joined from several lines).
// Offsets are 32 bits wide (the index of one layer stays small); a text layer is limited
// to max_layer_text bytes.
struct Piece {
  static constexpr std::uint32_t in_buffer = std::uint32_t{1} << 31;
  std::uint32_t at;
  std::uint32_t len;
};
constexpr std::size_t max_layer_text = Piece::in_buffer - 1;

// One definition in a layer.
struct Def {
  Piece section, key, value;
  std::uint32_t order;  // text order; for a layer of values, the index of its origin text
  int line;             // 0 for a layer of values
  // Text offsets of the line's start and of the value's (or where an empty value would
  // be): the column is counted from them when asked for.
  std::uint32_t line_start, value_start;
};

bool is_continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Columns count code points, as the tokenizer's positions do.
int column_of(const char* line_start, const char* at) noexcept {
  int column = 1;
  for (const char* p = line_start; p < at; ++p) {
    if (!is_continuation_byte(*p)) ++column;
  }
  return column;
}

}  // namespace

struct Layer::State {
  LayerKind kind;
  Text kind_name;
  Text name;
  ConfigParser parser;
  std::shared_ptr<Text> text;  // a text layer's text (the Document made from it shares it)
  mutable Text buffer;
  std::vector<Origin> origins;  // a layer of values: each value's origin
  ReadOptions read;             // how a text layer was read (repeated sections merged or not)
  // Sorted by (section, key), then text order, on the first lookup: building a layer
  // only records them.
  // A text layer records each option's name as written; the first lookup transforms it.
  mutable std::vector<Def> defs;
  mutable bool sorted = false;
  mutable std::once_flag sort_once;
  mutable std::once_flag document_once;
  mutable std::optional<Document> document;
  bool replaced_blocks = false;  // loading replaced a block of a repeated section

  std::string_view view(Piece p) const noexcept {
    if (p.at & Piece::in_buffer) return std::string_view(buffer).substr(p.at & ~Piece::in_buffer, p.len);
    return std::string_view(*text).substr(p.at, p.len);
  }
  Piece in_text(std::string_view s) const noexcept {
    return Piece{static_cast<std::uint32_t>(s.data() - text->data()), static_cast<std::uint32_t>(s.size())};
  }
  Piece appended(std::string_view s) const {
    const auto at = static_cast<std::uint32_t>(buffer.size());
    buffer.append(s);
    return Piece{at | Piece::in_buffer, static_cast<std::uint32_t>(s.size())};
  }
  std::string_view section_of(const Def& d) const noexcept { return view(d.section); }
  std::string_view key_of(const Def& d) const noexcept { return view(d.key); }
  std::string_view value_of(const Def& d) const noexcept { return view(d.value); }

  // Every definition, sorted by (section, key), then text order.
  std::span<const Def> all() const {
    std::call_once(sort_once, [&] {
      if (!sorted) sort_defs(&parser.optionxform);
    });
    return defs;
  }

  // The definitions of the already transformed key in the section, in text order.
  std::span<const Def> find(std::string_view section, std::string_view key) const {
    all();
    const auto less = [&](const Def& d, std::pair<std::string_view, std::string_view> k) {
      const int c = section_of(d).compare(k.first);
      return c < 0 || (c == 0 && key_of(d) < k.second);
    };
    const auto greater = [&](std::pair<std::string_view, std::string_view> k, const Def& d) {
      const int c = k.first.compare(section_of(d));
      return c < 0 || (c == 0 && k.second < key_of(d));
    };
    const std::pair<std::string_view, std::string_view> k{section, key};
    const auto lo = std::lower_bound(defs.begin(), defs.end(), k, less);
    const auto hi = std::upper_bound(lo, defs.end(), k, greater);
    return std::span<const Def>(defs.data() + (lo - defs.begin()), static_cast<std::size_t>(hi - lo));
  }

  // Sorts the definitions, first passing each name through `xform` when one is given.
  void sort_defs(const CPOptionXform* xform) const {
    if (xform) {
      detail::NameTransform transform(*xform);
      for (Def& d : defs) {
        const std::string_view written = view(d.key);
        const std::string_view key = transform(written);
        if (key != written) d.key = appended(key);
      }
    }
    std::sort(defs.begin(), defs.end(), [&](const Def& a, const Def& b) {
      const int c = section_of(a).compare(section_of(b));
      if (c != 0) return c < 0;
      const int k = key_of(a).compare(key_of(b));
      if (k != 0) return k < 0;
      return a.order < b.order;
    });
    sorted = true;
  }
};

namespace {

// The sink of the structure grammar that loads the content and, beside it, records each
// option's section occurrence, transformed name, value and position.
class IndexingBuilder {
 public:
  IndexingBuilder(const CPOptionXform& xform, Layer::State& st) : xform_(xform), content_(xform), st_(st) {}

  void begin_section(std::string_view name, const detail::TextLines::Line& line, bool leading) {
    content_.begin_section(name, line, leading);
    // The implicit "DEFAULT" of leading options is no text of the layer.
    occurrences_.push_back(leading ? st_.appended(name) : st_.in_text(name));
  }
  void option(std::string_view name, std::string_view value, const detail::TextLines::Line& line) {
    content_.option(name, value, line);
    const Piece key_piece = st_.in_text(name);
    const char* value_start = value.empty() ? line.eol : value.data();
    const Piece value_piece = value.empty() ? Piece{0, 0} : st_.in_text(value);
    st_.defs.push_back(Def{occurrences_.back(), key_piece, value_piece,
                           static_cast<std::uint32_t>(occurrences_.size() - 1), line.number,
                           st_.in_text(std::string_view(line.start, 0)).at,
                           st_.in_text(std::string_view(value_start, 0)).at});
  }
  void continuation(std::string_view text, const detail::TextLines::Line& line) {
    content_.continuation(text, line);
    Def& d = st_.defs.back();
    if (!(d.value.at & Piece::in_buffer)) d.value = st_.appended(st_.view(d.value));
    st_.buffer += '\n';
    st_.buffer.append(text);
    d.value.len = static_cast<std::uint32_t>(st_.buffer.size() - (d.value.at & ~Piece::in_buffer));
  }
  void fail(detail::GrammarFault, const detail::TextLines::Line&) {}

  // The content, and the definitions reduced to those loading keeps: those of each
  // section's last occurrence (an earlier one is replaced whole).
  CPContent finish(bool merge_sections = false) {
    if (merge_sections) return merged();
    const std::size_t n = occurrences_.size();
    std::vector<bool> replaced(n, false);
    bool any = false;
    if (n <= 32) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n && !replaced[i]; ++j)
          if (st_.view(occurrences_[i]) == st_.view(occurrences_[j])) replaced[i] = any = true;
    } else {
      std::unordered_map<std::string_view, std::size_t> last;
      for (std::size_t i = 0; i < n; ++i) last[st_.view(occurrences_[i])] = i;
      for (std::size_t i = 0; i < n; ++i) {
        replaced[i] = last[st_.view(occurrences_[i])] != i;
        any = any || replaced[i];
      }
    }
    st_.replaced_blocks = any;
    if (any) std::erase_if(st_.defs, [&](const Def& d) { return replaced[d.order]; });
    for (std::size_t i = 0; i < st_.defs.size(); ++i) st_.defs[i].order = static_cast<std::uint32_t>(i);
    return content_.finish();
  }

 private:
  // Repeated sections merged: every definition stays, and each section holds the last
  // value of each name across all its blocks (sections with no option included).
  CPContent merged() {
    (void)content_.finish();
    // Text order decides between equal names, within a block as across blocks.
    for (std::size_t i = 0; i < st_.defs.size(); ++i) st_.defs[i].order = static_cast<std::uint32_t>(i);
    st_.sort_defs(&content_xform());
    std::vector<std::string_view> names;
    names.reserve(occurrences_.size());
    for (const Piece& p : occurrences_) names.push_back(st_.view(p));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<std::pair<Text, CPOptionMap>> sections;
    sections.reserve(names.size());
    std::size_t d = 0;
    for (std::string_view name : names) {
      std::vector<std::pair<Text, Text>> options;
      for (; d < st_.defs.size() && st_.section_of(st_.defs[d]) == name; ++d) {
        const Def& def = st_.defs[d];
        const bool last_of_key = d + 1 == st_.defs.size() || st_.section_of(st_.defs[d + 1]) != name ||
                                 st_.key_of(st_.defs[d + 1]) != st_.key_of(def);
        if (last_of_key) options.emplace_back(Text(st_.key_of(def)), Text(st_.value_of(def)));
      }
      sections.emplace_back(Text(name), CPOptionMap::from_sorted(std::move(options)));
    }
    return CPContent::from_sorted(std::move(sections));
  }
  const CPOptionXform& content_xform() const { return xform_; }

  const CPOptionXform& xform_;
  detail::ContentBuilder content_;
  Layer::State& st_;
  std::vector<Piece> occurrences_;
};

ConfigParser over(const ConfigParser& settings, CPContent content) {
  ConfigParser cp = settings;
  cp.content = std::move(content);
  return cp;
}

}  // namespace

namespace {

CPResult<Layer> text_layer(Text text, std::string_view name, const ConfigParser& settings, LayerKind kind,
                           std::string_view kind_name, const ReadOptions& options = {}) {
  auto st = std::make_shared<Layer::State>();
  st->kind = kind;
  st->kind_name = kind_name.empty() ? Text(to_string(kind)) : Text(kind_name);
  st->name = Text(name);
  st->text = std::make_shared<Text>(std::move(text));
  st->read = options;
  const std::string_view body = without_bom(*st->text);
  if (st->text->size() > max_layer_text) {
    return Failure{CPErrorInfo{OtherProblem(Text(name) + ": a layer's text must be shorter than 2 GiB"),
                               "Layer::from_text"}};
  }
  st->defs.reserve(body.size() / 32 + 4);
  IndexingBuilder builder(settings.optionxform, *st);
  detail::TextLines lines(body);
  if (detail::first_invalid_utf8(body) != std::string_view::npos || !detail::run_grammar(lines, builder)) {
    // The loading path gives the error, exactly as readstring reports it.
    CPResult<CPContent> loaded = detail::parse_content(body, name, settings.optionxform);
    // The layer, the only holder of the text, goes: the error keeps it for its caret line.
    if (!loaded) return Failure{with_source_text(std::move(loaded).error(), std::move(*st->text))};
    return Failure{
        CPErrorInfo{OtherProblem("the text does not fit the grammar"), "Layer::from_text"}};  // not reached
  }
  st->parser = over(settings, builder.finish(options.merge_sections));
  return detail::LayersAccess::layer(std::move(st));
}

}  // namespace

CPResult<Layer> Layer::from_text(std::string_view text, std::string_view name, const ConfigParser& settings,
                                 LayerKind kind, std::string_view kind_name) {
  return text_layer(Text(text), name, settings, kind, kind_name);
}

CPResult<Layer> Layer::from_text(std::string_view text, std::string_view name, const ConfigParser& settings,
                                 const ReadOptions& options, LayerKind kind, std::string_view kind_name) {
  return text_layer(Text(text), name, settings, kind, kind_name, options);
}

const ReadOptions& Layer::read_options() const noexcept {
  return state_->read;
}

Layer Layer::from_values(LayerKind kind, std::string_view name, std::vector<LayerValue> values,
                         const ConfigParser& settings, std::string_view kind_name) {
  auto st = std::make_shared<State>();
  st->kind = kind;
  st->kind_name = kind_name.empty() ? Text(to_string(kind)) : Text(kind_name);
  st->name = Text(name);
  st->defs.reserve(values.size());
  st->origins.reserve(values.size());
  for (LayerValue& v : values) {
    const Piece section = st->appended(v.section);
    const Piece key = st->appended(transform_option_name(settings.optionxform, v.option));
    const Piece value = st->appended(v.value);
    st->defs.push_back(Def{section, key, value, static_cast<std::uint32_t>(st->origins.size()), 0, 0, 0});
    st->origins.push_back(v.from ? std::move(*v.from)
                                 : Origin{OriginKind::external, std::move(v.origin), {}, 0});
  }
  st->sort_defs(nullptr);
  // The sorted index gives the content directly: for each (section, key) the last value.
  std::vector<std::pair<Text, CPOptionMap>> sections;
  std::vector<std::pair<Text, Text>> options;
  const auto flush = [&](std::string_view section) {
    sections.emplace_back(Text(section), CPOptionMap::from_sorted(std::move(options)));
    options.clear();
  };
  for (std::size_t i = 0; i < st->defs.size(); ++i) {
    const Def& d = st->defs[i];
    const bool last_of_key = i + 1 == st->defs.size() ||
                             st->section_of(st->defs[i + 1]) != st->section_of(d) ||
                             st->key_of(st->defs[i + 1]) != st->key_of(d);
    if (last_of_key) options.emplace_back(Text(st->key_of(d)), Text(st->value_of(d)));
    if (i + 1 == st->defs.size() || st->section_of(st->defs[i + 1]) != st->section_of(d))
      flush(st->section_of(d));
  }
  st->parser = over(settings, CPContent::from_sorted(std::move(sections)));
  return detail::LayersAccess::layer(std::move(st));
}

LayerKind Layer::kind() const noexcept {
  return state_->kind;
}
const Text& Layer::kind_name() const& noexcept {
  return state_->kind_name;
}
Text Layer::kind_name() const&& {
  return state_->kind_name;
}
const Text& Layer::name() const& noexcept {
  return state_->name;
}
Text Layer::name() const&& {
  return state_->name;
}
const ConfigParser& Layer::parser() const& noexcept {
  return state_->parser;
}
ConfigParser Layer::parser() const&& {
  return state_->parser;
}
const Text* Layer::text() const& noexcept {
  return state_->text.get();
}

Origin Layer::origin_at(int line, int column) const {
  return Origin::in_text(state_->name, line, column,
                         state_->kind == LayerKind::dropin ? OriginKind::dropin : OriginKind::text);
}

std::optional<Document> Layer::document() const {
  const State& st = *state_;
  if (!st.text) return std::nullopt;
  std::call_once(st.document_once, [&] {
    CPResult<Document> doc = Document::from_shared(st.text, st.name, st.parser.optionxform);
    if (doc) st.document = std::move(*doc);
  });
  return st.document;
}

std::vector<LayerReplacedBlock> Layer::replaced_sections() const {
  const State& st = *state_;
  if (!st.text || !st.replaced_blocks) return {};
  const std::vector<detail::Block> blocks = detail::scan_blocks(without_bom(*st.text), st.parser.optionxform);
  std::vector<LayerReplacedBlock> out;
  for (const detail::ReplacedRun& run : detail::replaced_runs(blocks)) {
    LayerReplacedBlock replaced{Text(blocks[run.block].section),
                                origin_at(blocks[run.block].line, 1),
                                origin_at(blocks[run.kept].line, 1),
                                {}};
    replaced.dropped.reserve(run.dropped.size());
    for (const detail::BlockOption* o : run.dropped) replaced.dropped.emplace_back(o->name);
    out.push_back(std::move(replaced));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Overrides

CPResult<Override> parse_override(std::string_view text) {
  const auto bad = [&] {
    return Failure{
        CPErrorInfo{OtherProblem("expected SECTION.OPTION=VALUE: " + Text(text)), "parse_override"}};
  };
  std::string_view section, option;
  std::size_t eq;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '.') return bad();
    section = text.substr(1, close - 1);
    eq = text.find('=', close + 2);
    if (eq == std::string_view::npos) return bad();
    option = text.substr(close + 2, eq - close - 2);
  } else {
    eq = text.find('=');
    if (eq == std::string_view::npos) return bad();
    const std::string_view name = text.substr(0, eq);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return bad();
    section = name.substr(0, dot);
    option = name.substr(dot + 1);
  }
  if (section.empty() || option.empty()) return bad();
  return Override{Text(section), Text(option), Text(text.substr(eq + 1)), {}};
}

// ---------------------------------------------------------------------------------------
// Paths beneath a root

std::filesystem::path beneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (root.empty()) return path;
  return root / path.relative_path();
}

Result<std::filesystem::path, std::error_code> resolve_beneath(const std::filesystem::path& root,
                                                               const std::filesystem::path& path) {
  if (root.empty()) return path;
  std::vector<Text> done;  // the components resolved so far, none of them a link
  std::vector<Text> todo;  // what is left, the next component last
  const auto push_front = [&todo](const std::filesystem::path& p) {
    std::vector<Text> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.string());
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_front(path);
  const auto joined = [&] {
    std::filesystem::path out = root;
    for (const Text& part : done) out /= part;
    return out;
  };
  int links = 0;
  while (!todo.empty()) {
    const Text part = std::move(todo.back());
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();  // never above the root
      continue;
    }
    const std::filesystem::path at = joined() / part;
    struct ::stat st {};
    if (::lstat(at.c_str(), &st) != 0) return Failure{std::error_code(errno, std::system_category())};
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return Failure{std::make_error_code(std::errc::too_many_symbolic_link_levels)};
      std::error_code code;
      const std::filesystem::path target = std::filesystem::read_symlink(at, code);
      if (code) return Failure{code};
      if (target.is_absolute()) done.clear();  // an absolute target starts again at the root
      push_front(target);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode))
      return Failure{std::make_error_code(std::errc::not_a_directory)};
    done.push_back(part);
  }
  return joined();
}

// ---------------------------------------------------------------------------------------
// Sources

// Source::Definition is in layers/stack_read.hpp, shared with the live form.

Source Source::text(Text text, Text name) {
  return Source(
      std::make_shared<const Definition>(Definition{Definition::TextDef{std::move(text), std::move(name)}}));
}
Source Source::file(std::filesystem::path path) {
  return Source(std::make_shared<const Definition>(Definition{Definition::FileDef{std::move(path), true}}));
}
Source Source::optional_file(std::filesystem::path path) {
  return Source(std::make_shared<const Definition>(Definition{Definition::FileDef{std::move(path), false}}));
}
Source Source::dropins(std::vector<std::filesystem::path> directories) {
  return Source(
      std::make_shared<const Definition>(Definition{Definition::DropinDef{std::move(directories)}}));
}
Source Source::dropins(std::string_view base, const std::vector<std::filesystem::path>& roots) {
  std::vector<std::filesystem::path> directories;
  directories.reserve(roots.size());
  for (const auto& root : roots) directories.push_back(root / (Text(base) + ".d"));
  return dropins(std::move(directories));
}
Source Source::dropins_beneath(std::filesystem::path root, std::vector<std::filesystem::path> directories) {
  return Source(std::make_shared<const Definition>(
      Definition{Definition::DropinDef{std::move(directories), std::move(root)}}));
}

const std::vector<std::filesystem::path>& config_search_path() {
  static const std::vector<std::filesystem::path> path{"/etc", "/run", "/usr/local/lib", "/usr/lib", "/lib"};
  return path;
}

std::vector<Source> config_sources(std::string_view name, const std::filesystem::path& root) {
  const std::filesystem::path relative = std::filesystem::path(name).relative_path();
  std::optional<std::filesystem::path> main;
  for (const auto& dir : config_search_path()) {
    Result<std::filesystem::path, std::error_code> found = resolve_beneath(root, dir / relative);
    if (found) {
      main = std::move(*found);
      break;
    }
  }
  std::vector<std::filesystem::path> directories;
  for (const auto& dir : config_search_path()) directories.push_back(dir / (relative.string() + ".d"));
  std::vector<Source> sources;
  // No main file anywhere: the first place is named as the one skipped.
  sources.push_back(
      Source::optional_file(main ? *main : beneath(root, config_search_path().front() / relative)));
  sources.push_back(Source::dropins_beneath(root, std::move(directories)));
  return sources;
}

Source Source::environment(Text prefix, std::optional<std::vector<std::pair<Text, Text>>> variables) {
  return Source(std::make_shared<const Definition>(
      Definition{Definition::EnvDef{std::move(prefix), std::move(variables)}}));
}
Source Source::overrides(std::vector<Override> overrides) {
  return Source(
      std::make_shared<const Definition>(Definition{Definition::OverrideDef{std::move(overrides)}}));
}
Source Source::external(std::shared_ptr<LayerSource> source) {
  return Source(std::make_shared<const Definition>(Definition{Definition::ExternalDef{std::move(source)}}));
}
Source Source::text(Text text, Text name, const ReadOptions& options) {
  return Source(std::make_shared<const Definition>(
      Definition{Definition::TextDef{std::move(text), std::move(name), options}}));
}
Source Source::file(std::filesystem::path path, const ReadOptions& options) {
  return Source(
      std::make_shared<const Definition>(Definition{Definition::FileDef{std::move(path), true, options}}));
}
Source Source::optional_file(std::filesystem::path path, const ReadOptions& options) {
  return Source(
      std::make_shared<const Definition>(Definition{Definition::FileDef{std::move(path), false, options}}));
}
Source Source::dropins(std::vector<std::filesystem::path> directories, const ReadOptions& options) {
  return Source(std::make_shared<const Definition>(
      Definition{Definition::DropinDef{std::move(directories), {}, options}}));
}
Source Source::layer(Layer layer) {
  return Source(std::make_shared<const Definition>(Definition{Definition::LayerDef{std::move(layer)}}));
}

// ---------------------------------------------------------------------------------------
// The stack

// Layers::State is in layers/stack_read.hpp, shared with the live form.

namespace {

// A file or directory that could not be read, with its path and code in the facts.
CPErrorInfo input_error(std::string_view path, const std::error_code& code) {
  return io_error(std::filesystem::path(path), ReadError{code, code.message()}, "Layers::build");
}

// The file's text, or nullopt when it does not exist, or the error naming it.
CPResult<std::optional<Text>> read_layer_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto r = detail::read_bounded(path, max_bytes);
  if (!r) {
    if (r.error().code == std::errc::no_such_file_or_directory) return std::optional<Text>();
    return Failure{io_error(path, r.error(), "Layers::build")};
  }
  return std::optional<Text>(std::move(r->text));
}

CPResult<Layer> file_layer(const std::filesystem::path& path, Text text, LayerKind kind,
                           const ConfigParser& settings, const ReadOptions& options = {}) {
  return text_layer(std::move(text), path.string(), settings, kind, {}, options);
}

// The drop-ins of the directories (highest priority first): by file name, each from the
// highest directory that has it; no path for a name masked by a link to /dev/null. Each
// carries the stamp the listing took, so that a live reload need not stat it again.
struct Dropin {
  Text name;
  std::optional<std::filesystem::path> path;
  detail::FileStamp stamp;
  std::filesystem::path masked;  // for a mask, the link itself
};

// Closes a directory stream when it goes.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

CPResult<std::vector<Dropin>> list_dropins(const std::vector<std::filesystem::path>& given,
                                           const std::filesystem::path& root) {
  std::vector<Dropin> found;
  std::unordered_set<Text> seen;
  for (const auto& asked : given) {
    // Beneath a root, the directory is where its links lead inside the root.
    std::filesystem::path dir = asked;
    if (!root.empty()) {
      Result<std::filesystem::path, std::error_code> resolved = resolve_beneath(root, asked);
      if (!resolved) {
        if (resolved.error() == std::errc::no_such_file_or_directory) continue;
        return Failure{input_error(beneath(root, asked).string(), resolved.error())};
      }
      dir = std::move(*resolved);
    }
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a missing directory holds nothing
      return Failure{input_error(dir.string(), std::error_code(errno, std::system_category()))};
    }
    const std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
      const int error = errno;
      ::close(fd);
      return Failure{input_error(dir.string(), std::error_code(error, std::system_category()))};
    }
    std::vector<Dropin> here;
    errno = 0;
    while (const ::dirent* entry = ::readdir(stream.get())) {
      const std::string_view name(entry->d_name);
      if (name.starts_with('.') || !name.ends_with(".conf") || seen.contains(Text(name))) continue;
      Dropin d{Text(name), dir / name, {}, {}};
      char target[16];
      const bool link = entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
      const long n = link ? ::readlinkat(fd, entry->d_name, target, sizeof target) : -1;
      if (n == 9 && std::string_view(target, 9) == "/dev/null") {
        d.masked = std::move(*d.path);
        d.path.reset();  // masks the name without being read
      } else if (!root.empty() && n >= 0) {
        // A link is read where it leads inside the root, never outside it.
        Result<std::filesystem::path, std::error_code> resolved = resolve_beneath(root, asked / name);
        if (!resolved) return Failure{input_error(d.path->string(), resolved.error())};
        d.path = std::move(*resolved);
        d.stamp = detail::stamp_file(*d.path);
      } else {
        d.stamp = detail::stamp_file_at(fd, entry->d_name);
      }
      here.push_back(std::move(d));
      errno = 0;
    }
    if (errno != 0) return Failure{input_error(dir.string(), std::error_code(errno, std::system_category()))};
    for (const Dropin& d : here) seen.insert(d.name);
    found.insert(found.end(), std::make_move_iterator(here.begin()), std::make_move_iterator(here.end()));
  }
  std::sort(found.begin(), found.end(), [](const Dropin& a, const Dropin& b) { return a.name < b.name; });
  return found;
}

Layer overrides_layer(const Source::Definition::OverrideDef& definition, const ConfigParser& settings) {
  std::vector<LayerValue> values;
  values.reserve(definition.overrides.size());
  for (std::size_t i = 0; i < definition.overrides.size(); ++i) {
    const Override& o = definition.overrides[i];
    values.push_back(
        LayerValue{o.section, o.option, o.value, o.origin,
                   o.origin.empty() ? std::optional(Origin::argument_number(i + 1)) : std::nullopt});
  }
  return Layer::from_values(LayerKind::arguments, "arguments", std::move(values), settings);
}

using detail::ReadHooks;

CPResult<std::optional<Layer>> read_file_layer(const std::filesystem::path& path, LayerKind kind,
                                               const ConfigParser& settings, std::size_t max_bytes,
                                               const ReadOptions& options = {}) {
  CPResult<std::optional<Text>> text = read_layer_file(path, max_bytes);
  if (!text) return Failure{std::move(text).error()};
  if (!*text) return std::optional<Layer>();
  CPResult<Layer> layer = file_layer(path, std::move(**text), kind, settings, options);
  if (!layer) return Failure{std::move(layer).error()};
  return std::optional<Layer>(std::move(*layer));
}

// Reads one source's layers onto the end of `st`.
CPResult<bool> read_source(const Source& source, std::size_t index, Layers::State& st, const ReadHooks& hooks,
                           std::size_t max_bytes = default_max_file_bytes) {
  const auto add = [&](Layer layer) {
    st.layers.push_back(std::move(layer));
    st.source_of.push_back(index);
  };
  if (hooks.kept) {
    if (std::optional<std::vector<Layer>> kept = hooks.kept(index)) {
      for (Layer& layer : *kept) add(std::move(layer));
      return true;
    }
  }
  const auto read_file = [&](const std::filesystem::path& path, LayerKind kind, const ReadOptions& options,
                             const detail::FileStamp& stamp = {}) -> CPResult<std::optional<Layer>> {
    if (!hooks.file) return read_file_layer(path, kind, st.settings, max_bytes, options);
    return hooks.file(path, kind, stamp, options);
  };
  return std::visit(
      [&](const auto& definition) -> CPResult<bool> {
        using T = std::decay_t<decltype(definition)>;
        if constexpr (std::is_same_v<T, Source::Definition::TextDef>) {
          CPResult<Layer> layer =
              Layer::from_text(definition.text, definition.name, st.settings, definition.read);
          if (!layer) return Failure{std::move(layer).error()};
          add(std::move(*layer));
        } else if constexpr (std::is_same_v<T, Source::Definition::FileDef>) {
          CPResult<std::optional<Layer>> layer = read_file(definition.path, LayerKind::file, definition.read);
          if (!layer) return Failure{std::move(layer).error()};
          if (!*layer) {
            if (definition.required)
              return Failure{input_error(definition.path.string(),
                                         std::make_error_code(std::errc::no_such_file_or_directory))};
            st.skipped.push_back(
                LayerNote{definition.path.string(), definition.path.string() + ": not found; skipped"});
            return true;
          }
          add(std::move(**layer));
        } else if constexpr (std::is_same_v<T, Source::Definition::DropinDef>) {
          CPResult<std::vector<Dropin>> dropins = list_dropins(definition.directories, definition.root);
          if (!dropins) return Failure{std::move(dropins).error()};
          for (const Dropin& d : *dropins) {
            if (!d.path) {
              st.skipped.push_back(
                  LayerNote{d.name, d.name + ": masked by a link to /dev/null", d.masked.string()});
              continue;
            }
            CPResult<std::optional<Layer>> layer =
                read_file(*d.path, LayerKind::dropin, definition.read, d.stamp);
            if (!layer) return Failure{std::move(layer).error()};
            // Gone between the listing and the read: a dangling link, or removed meanwhile.
            if (!*layer)
              return Failure{
                  input_error(d.path->string(), std::make_error_code(std::errc::no_such_file_or_directory))};
            add(std::move(**layer));
          }
        } else if constexpr (std::is_same_v<T, Source::Definition::EnvDef>) {
          add(detail::environment_layer(definition.prefix, definition.variables, st.settings, st.layers,
                                        st.warnings, st.notes));
        } else if constexpr (std::is_same_v<T, Source::Definition::OverrideDef>) {
          add(overrides_layer(definition, st.settings));
        } else if constexpr (std::is_same_v<T, Source::Definition::ExternalDef>) {
          CPResult<Layer> layer = hooks.external ? hooks.external(index, *definition.source)
                                                 : definition.source->snapshot(st.settings);
          if (!layer) return Failure{std::move(layer).error()};
          add(std::move(*layer));
        } else {
          add(definition.layer);
        }
        return true;
      },
      detail::LayersAccess::definition(source).what);
}

// The layers' contents united in order over the settings' content. Every layer's names
// went through the same optionxform already, so the union alone is merge's meaning. Each
// section is united only over the layers that hold it, and a section held by one layer
// alone is shared, not copied: the cost follows the sections, not the layers times the
// sections.
CPContent fold(const ConfigParser& settings, const std::vector<Layer>& layers) {
  struct Held {
    const Text* name;
    const CPOptionMap* options;
  };
  std::vector<Held> held;
  held.reserve(settings.content.size() + layers.size() * 4);
  for (const auto& [name, options] : settings.content) held.push_back({&name, &options});
  for (const Layer& layer : layers)
    for (const auto& [name, options] : layer.parser().content) held.push_back({&name, &options});
  std::stable_sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return *a.name < *b.name; });
  std::vector<std::pair<Text, CPOptionMap>> sections;
  std::vector<std::pair<const CompactText*, const CompactText*>> entries;
  for (std::size_t i = 0; i < held.size();) {
    std::size_t j = i + 1;
    while (j < held.size() && *held[j].name == *held[i].name) ++j;
    CPOptionMap options = *held[i].options;
    if (j - i <= 2) {
      // Two maps: the union keeps every leaf that only one of them holds.
      if (j - i == 2) options = options.union_with(*held[i + 1].options);
    } else {
      // Many: uniting them one by one would copy the leaves they all touch once per map
      // (think of "DEFAULT" in every drop-in); one sort copies each entry once.
      entries.clear();
      for (std::size_t k = i; k < j; ++k)
        for (const auto& [key, value] : *held[k].options) entries.emplace_back(&key, &value);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
      std::vector<std::pair<CompactText, CompactText>> kept;
      for (std::size_t k = 0; k < entries.size(); ++k) {
        if (k + 1 < entries.size() && *entries[k + 1].first == *entries[k].first)
          continue;  // a later layer wins
        kept.emplace_back(*entries[k].first, *entries[k].second);
      }
      options = CPOptionMap::from_sorted(std::move(kept));
    }
    sections.emplace_back(*held[i].name, std::move(options));
    i = j;
  }
  return CPContent::from_sorted(std::move(sections));
}

}  // namespace

namespace detail {

CPResult<bool> read_stack_source(const Source& source, std::size_t index, Layers::State& st,
                                 const ReadHooks& hooks, std::size_t max_bytes) {
  return read_source(source, index, st, hooks, max_bytes);
}

CPResult<Layer> read_file_text_layer(const std::filesystem::path& path, Text text, LayerKind kind,
                                     const ConfigParser& settings, const ReadOptions& options) {
  return file_layer(path, std::move(text), kind, settings, options);
}

ConfigParser fold_stack(const ConfigParser& settings, const std::vector<Layer>& layers) {
  return over(settings, fold(settings, layers));
}

}  // namespace detail

Layers::Layers()
    : Layers(std::make_shared<const State>(State{emptyCP(), emptyCP(), {}, {}, {}, {}, {}, {}})) {}

CPResult<Layers> Layers::build(const std::vector<Source>& sources, const ConfigParser& settings) {
  return build(sources, settings, ReadLimits{});
}

CPResult<Layers> Layers::build(const std::vector<Source>& sources, const ConfigParser& settings,
                               const ReadLimits& limits) {
  try {
    auto st = std::make_shared<State>();
    st->settings = settings;
    st->sources = sources;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      CPResult<bool> read = read_source(sources[i], i, *st, ReadHooks{}, limits.max_file_bytes);
      if (!read) return Failure{std::move(read).error()};
    }
    st->parser = over(settings, fold(settings, st->layers));
    return Layers(std::move(st));
  } catch (const std::bad_alloc&) {
    // What was built is gone by now, so the few bytes of the error can be had.
    return Failure{CPErrorInfo{OtherProblem(std::generic_category().message(ENOMEM)), "Layers::build"}};
  }
}

const ConfigParser& Layers::parser() const& noexcept {
  return state_->parser;
}
ConfigParser Layers::parser() const&& {
  return state_->parser;
}
const ConfigParser& Layers::settings() const& noexcept {
  return state_->settings;
}
ConfigParser Layers::settings() const&& {
  return state_->settings;
}
std::span<const Layer> Layers::layers() const& noexcept {
  return state_->layers;
}
std::span<const Source> Layers::sources() const& noexcept {
  return state_->sources;
}
const std::vector<LayerNote>& Layers::skipped() const& noexcept {
  return state_->skipped;
}
std::vector<LayerNote> Layers::skipped() const&& {
  return state_->skipped;
}
const std::vector<LayerNote>& Layers::warnings() const& noexcept {
  return state_->warnings;
}
std::vector<LayerNote> Layers::warnings() const&& {
  return state_->warnings;
}
const std::vector<LayerNote>& Layers::notes() const& noexcept {
  return state_->notes;
}
std::vector<LayerNote> Layers::notes() const&& {
  return state_->notes;
}

std::optional<std::size_t> Layers::find(std::string_view name) const {
  for (std::size_t i = state_->layers.size(); i-- > 0;) {
    if (state_->layers[i].name() == name) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Provenance

namespace {

ValueOrigin describe(const Layer& layer, std::size_t index, const Def& d, bool via_default) {
  const Layer::State& st = detail::LayersAccess::state(layer);
  ValueOrigin o{index,
                st.kind,
                st.kind_name,
                st.name,
                Text(st.section_of(d)),
                Text(st.key_of(d)),
                Text(st.value_of(d)),
                std::nullopt,
                {},
                via_default,
                false,
                {}};
  if (st.text) {
    const char* text = st.text->data();
    o.origin = layer.origin_at(d.line, column_of(text + d.line_start, text + d.value_start));
    o.position = o.origin.position;
  } else {
    o.origin = st.origins[d.order];
  }
  o.where = to_string(o.origin);
  return o;
}

}  // namespace

std::optional<ValueOrigin> Layers::origin(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  detail::NameTransform transform(st.settings.optionxform);
  const std::string_view key = transform(option);
  const auto highest = [&](std::string_view in, bool via_default) -> std::optional<ValueOrigin> {
    for (std::size_t i = st.layers.size(); i-- > 0;) {
      const std::span<const Def> defs = detail::LayersAccess::state(st.layers[i]).find(in, key);
      if (!defs.empty()) {
        ValueOrigin o = describe(st.layers[i], i, defs.back(), via_default);
        o.winner = true;
        return o;
      }
    }
    return std::nullopt;
  };
  if (std::optional<ValueOrigin> own = highest(section, false)) return own;
  // No layer defines it in the section: the combined parser says whether a lookup finds
  // it there all the same (the settings' own content, which belongs to no layer) or goes
  // on to "DEFAULT", where the highest layer defining it gives it.
  const detail::FoundOption found = detail::find_option(st.parser, section, key);
  if (!found.via_default) return std::nullopt;
  return highest(default_section, true);
}

std::vector<ValueOrigin> Layers::origins() const {
  const State& st = *state_;
  // Every definition of every layer, sorted by name, then the highest layer first and,
  // within it, the latest first: the first of each name is the one a lookup finds.
  struct Found {
    std::string_view section, key;
    std::size_t layer;
    const Def* def;
  };
  std::vector<Found> all;
  std::size_t total = 0;
  for (const Layer& layer : st.layers) total += detail::LayersAccess::state(layer).all().size();
  all.reserve(total);
  for (std::size_t i = 0; i < st.layers.size(); ++i) {
    const Layer::State& layer = detail::LayersAccess::state(st.layers[i]);
    for (const Def& d : layer.all()) all.push_back(Found{layer.section_of(d), layer.key_of(d), i, &d});
  }
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    if (const int c = a.section.compare(b.section); c != 0) return c < 0;
    if (const int c = a.key.compare(b.key); c != 0) return c < 0;
    if (a.layer != b.layer) return a.layer > b.layer;
    return a.def->order > b.def->order;
  });
  std::vector<ValueOrigin> out;
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (k > 0 && all[k].section == all[k - 1].section && all[k].key == all[k - 1].key) continue;
    out.push_back(describe(st.layers[all[k].layer], all[k].layer, *all[k].def, false));
    out.back().winner = true;
  }
  return out;
}

std::vector<ValueOrigin> Layers::definitions(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  detail::NameTransform transform(st.settings.optionxform);
  const Text key(transform(option));
  std::vector<ValueOrigin> out;
  const auto collect = [&](std::string_view in, bool via_default) {
    for (std::size_t i = 0; i < st.layers.size(); ++i) {
      for (const Def& d : detail::LayersAccess::state(st.layers[i]).find(in, key))
        out.push_back(describe(st.layers[i], i, d, via_default));
    }
  };
  // A section's own definitions come after, and so win over, every "DEFAULT" one.
  if (detail::falls_back_to_default(st.settings, section)) collect(default_section, true);
  collect(section, false);
  if (!out.empty()) out.back().winner = true;
  return out;
}

// ---------------------------------------------------------------------------------------
// Replacing and editing one layer

namespace {

// The highest value of (section, key) in layers [0, end) or, below them, the settings.
const CompactText* highest_below(const Layers::State& st, std::size_t end, std::string_view section,
                                 std::string_view key) {
  for (std::size_t i = end; i-- > 0;) {
    if (const CPOptionMap* opts = st.layers[i].parser().content.find(section))
      if (const CompactText* v = opts->find(key)) return v;
  }
  if (const CPOptionMap* opts = st.settings.content.find(section)) return opts->find(key);
  return nullptr;
}

bool defined_above(const Layers::State& st, std::size_t index, std::string_view section,
                   std::string_view key) {
  for (std::size_t i = index + 1; i < st.layers.size(); ++i) {
    if (const CPOptionMap* opts = st.layers[i].parser().content.find(section))
      if (opts->contains(key)) return true;
  }
  return false;
}

bool section_elsewhere(const Layers::State& st, std::size_t index, std::string_view section) {
  for (std::size_t i = 0; i < st.layers.size(); ++i) {
    if (i != index && st.layers[i].parser().content.contains(section)) return true;
  }
  return st.settings.content.contains(section);
}

}  // namespace

CPResult<Layers> Layers::replace(std::size_t index, Layer layer) const {
  const State& old = *state_;
  if (index >= old.layers.size())
    return Failure{CPErrorInfo{OtherProblem("no layer " + std::to_string(index)), "Layers::replace"}};
  auto st = std::make_shared<State>(old);
  const CPContent& before = old.layers[index].parser().content;
  const CPContent& after = layer.parser().content;
  st->layers[index] = std::move(layer);
  CPContent combined = old.parser.content;
  // Only the (section, option) pairs the layer changed can change the combined content,
  // and only where no higher layer defines them.
  before.for_each_difference(
      after, [&](const Text& section, const CPOptionMap* ours, const CPOptionMap* theirs) {
        const CPOptionMap empty;
        const CPOptionMap& from = ours ? *ours : empty;
        const CPOptionMap& to = theirs ? *theirs : empty;
        const CPOptionMap* current = combined.find(section);
        CPOptionMap options = current ? *current : CPOptionMap();
        from.for_each_difference(to, [&](const CompactText& key, const CompactText*, const CompactText* now) {
          if (defined_above(*st, index, section, key)) return;
          const CompactText* value = now ? now : highest_below(*st, index, section, key);
          options = value ? options.set(key, *value) : options.erase(key);
        });
        if (theirs || section_elsewhere(*st, index, section)) {
          combined = combined.set(section, std::move(options));
        } else {
          combined = combined.erase(section);
        }
      });
  st->parser.content = std::move(combined);
  return Layers(std::move(st));
}

namespace {

template <class Edit>
CPResult<Layers> edit_layer(const Layers& layers, std::string_view name, std::string_view where,
                            Edit&& edit) {
  const std::optional<std::size_t> index = layers.find(name);
  if (!index) return Failure{CPErrorInfo{OtherProblem("no layer named " + Text(name)), Text(where)}};
  const Layer& layer = layers.layers()[*index];
  if (layer.kind() != LayerKind::file && layer.kind() != LayerKind::dropin) {
    return Failure{CPErrorInfo{OtherProblem("layer " + Text(name) + " is not a file (" + layer.kind_name() +
                                            "): only file layers can be edited"),
                               Text(where)}};
  }
  const std::optional<Document> doc = layer.document();
  if (!doc) return Failure{CPErrorInfo{OtherProblem("layer " + Text(name) + " holds no text"), Text(where)}};
  CPResult<Document> edited = edit(*doc);
  if (!edited) return Failure{std::move(edited).error()};
  CPResult<Layer> next =
      Layer::from_text(edited->text(), layer.name(), layers.settings(), layer.read_options(), layer.kind());
  if (!next) return Failure{std::move(next).error()};
  return layers.replace(*index, std::move(*next));
}

}  // namespace

CPResult<Layers> Layers::set(std::string_view layer, std::string_view section, std::string_view option,
                             std::string_view value) const {
  return edit_layer(*this, layer, "Layers::set",
                    [&](const Document& d) { return d.set(section, option, value); });
}
CPResult<Layers> Layers::remove_option(std::string_view layer, std::string_view section,
                                       std::string_view option) const {
  return edit_layer(*this, layer, "Layers::remove_option",
                    [&](const Document& d) { return d.remove_option(section, option); });
}
CPResult<Layers> Layers::add_section(std::string_view layer, std::string_view section) const {
  return edit_layer(*this, layer, "Layers::add_section",
                    [&](const Document& d) { return d.add_section(section); });
}
CPResult<Layers> Layers::remove_section(std::string_view layer, std::string_view section) const {
  return edit_layer(*this, layer, "Layers::remove_section",
                    [&](const Document& d) { return d.remove_section(section); });
}

}  // namespace varnelle
