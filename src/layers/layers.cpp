// Layered configurations: layers indexed by (section, option) as they are read, folded into
// one parser, edited one file at a time and replaced one layer at a time.
// SPDX-License-Identifier: MIT
#include <varnelle/layers.hpp>

#include <varnelle/diagnostics.hpp>
#include <varnelle/file_read.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "content_builder.hpp"
#include "detail.hpp"
#include "input.hpp"
#include "line_grammar.hpp"
#include "utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

extern char** environ;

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
  std::optional<Text> text;
  mutable Text buffer;
  std::vector<Text> origins;  // a layer of values: each value's origin text
  // Sorted by (section, key), then text order, on the first lookup: building a layer
  // only records them.
  // A text layer records each option's name as written; the first lookup transforms it.
  mutable std::vector<Def> defs;
  mutable bool sorted = false;
  mutable std::once_flag sort_once;
  mutable std::once_flag document_once;
  mutable std::optional<Document> document;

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
  IndexingBuilder(const CPOptionXform& xform, Layer::State& st) : content_(xform), st_(st) {}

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
  CPContent finish() {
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
    if (any) std::erase_if(st_.defs, [&](const Def& d) { return replaced[d.order]; });
    for (std::size_t i = 0; i < st_.defs.size(); ++i) st_.defs[i].order = static_cast<std::uint32_t>(i);
    return content_.finish();
  }

 private:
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
                           std::string_view kind_name) {
  auto st = std::make_shared<Layer::State>();
  st->kind = kind;
  st->kind_name = kind_name.empty() ? Text(to_string(kind)) : Text(kind_name);
  st->name = Text(name);
  st->text = std::move(text);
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
  st->parser = over(settings, builder.finish());
  return Layer::from_state(std::move(st));
}

}  // namespace

CPResult<Layer> Layer::from_text(std::string_view text, std::string_view name, const ConfigParser& settings,
                                 LayerKind kind, std::string_view kind_name) {
  return text_layer(Text(text), name, settings, kind, kind_name);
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
    st->origins.push_back(std::move(v.origin));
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
  return Layer::from_state(std::move(st));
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
  return state_->text ? &*state_->text : nullptr;
}

std::optional<Document> Layer::document() const {
  const State& st = *state_;
  if (!st.text) return std::nullopt;
  std::call_once(st.document_once, [&] {
    CPResult<Document> doc = Document::parse(*st.text, st.name, st.parser.optionxform);
    if (doc) st.document = std::move(*doc);
  });
  return st.document;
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

struct Source::Definition {
  struct TextDef {
    Text text, name;
  };
  struct FileDef {
    std::filesystem::path path;
    bool required;
  };
  struct DropinDef {
    std::vector<std::filesystem::path> directories;
    // When not empty, the directories and their links are resolved beneath it.
    std::filesystem::path root = {};
  };
  struct EnvDef {
    Text prefix;
    std::optional<std::vector<std::pair<Text, Text>>> variables;
  };
  struct OverrideDef {
    std::vector<Override> overrides;
  };
  struct ExternalDef {
    std::shared_ptr<LayerSource> source;
  };
  struct LayerDef {
    Layer layer;
  };
  std::variant<TextDef, FileDef, DropinDef, EnvDef, OverrideDef, ExternalDef, LayerDef> what;
};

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
Source Source::layer(Layer layer) {
  return Source(std::make_shared<const Definition>(Definition{Definition::LayerDef{std::move(layer)}}));
}

// ---------------------------------------------------------------------------------------
// The stack

struct Layers::State {
  ConfigParser settings;
  ConfigParser parser;
  std::vector<Layer> layers;
  std::vector<std::size_t> source_of;  // for each layer, the index of its source
  std::vector<Source> sources;
  std::vector<LayerNote> skipped;
  std::vector<LayerNote> warnings;
};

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
                           const ConfigParser& settings) {
  return text_layer(std::move(text), path.string(), settings, kind, {});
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

// Whether the format can hold the name as an option name (what a text can spell).
bool holdable_option(std::string_view name) {
  if (name.empty() || detail::first_invalid_utf8(name) != std::string_view::npos) return false;
  if (name.find_first_of(":=\r\n") != std::string_view::npos) return false;
  if (name[0] == '#' || name[0] == ';' || name[0] == '[') return false;
  return trim_blanks(name).size() == name.size();
}

bool holdable_section(std::string_view name) {
  if (name.empty() || detail::first_invalid_utf8(name) != std::string_view::npos) return false;
  if (name.find_first_of("]\r\n") != std::string_view::npos) return false;
  return trim_blanks(name).size() == name.size();
}

std::vector<std::pair<Text, Text>> process_environment() {
  std::vector<std::pair<Text, Text>> out;
#if !defined(_WIN32)
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(Text(entry.substr(0, eq)), Text(entry.substr(eq + 1)));
  }
#endif
  return out;
}

Layer environment_layer(const Source::Definition::EnvDef& definition, const ConfigParser& settings,
                        std::vector<LayerNote>& warnings) {
  std::vector<std::pair<Text, Text>> variables =
      definition.variables ? *definition.variables : process_environment();
  // Variable order is the environment's; sorting makes the layer the same whatever it is.
  std::sort(variables.begin(), variables.end());
  const Text head = definition.prefix + "__";
  std::vector<LayerValue> values;
  for (const auto& variable : variables) {
    // Named, not bound: clang 14 does not let a lambda capture a structured binding.
    const Text& name = variable.first;
    const Text& value = variable.second;
    if (!std::string_view(name).starts_with(head)) continue;
    std::vector<std::string_view> pieces;
    std::string_view rest = std::string_view(name).substr(head.size());
    for (;;) {
      const std::size_t sep = rest.find("__");
      pieces.push_back(rest.substr(0, sep));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 2);
    }
    const auto skip = [&](std::string_view why) {
      warnings.push_back(LayerNote{name, "env:" + name + ": " + Text(why) + "; skipped"});
    };
    if (pieces.size() < 2) {
      skip("names no section (expected " + head + "SECTION__OPTION)");
      continue;
    }
    if (std::any_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p.empty(); })) {
      skip("has an empty name between \"__\"");
      continue;
    }
    Text section;
    if (pieces.size() == 2 && pieces[0] == default_section) {
      section = Text(default_section);
    } else {
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i) section += '.';
        section += lowercase(pieces[i]);
      }
    }
    const Text option = lowercase(pieces.back());
    if (!holdable_section(section) || !holdable_option(option)) {
      skip("names no option a configuration can hold");
      continue;
    }
    values.push_back(LayerValue{std::move(section), option, value, "env:" + name});
  }
  return Layer::from_values(LayerKind::environment, "env:" + definition.prefix, std::move(values), settings);
}

Layer overrides_layer(const Source::Definition::OverrideDef& definition, const ConfigParser& settings) {
  std::vector<LayerValue> values;
  values.reserve(definition.overrides.size());
  for (std::size_t i = 0; i < definition.overrides.size(); ++i) {
    const Override& o = definition.overrides[i];
    values.push_back(LayerValue{o.section, o.option, o.value,
                                o.origin.empty() ? "arg:" + std::to_string(i + 1) : o.origin});
  }
  return Layer::from_values(LayerKind::arguments, "arguments", std::move(values), settings);
}

// How read_source reads: building reads every file; a live reload keeps the layer of a
// file whose status did not change and the layers of sources it does not read again.
struct ReadHooks {
  // The file's layer, nullopt when it does not exist, or the error naming it.
  // `stamp`, when it exists, is the file's status as a listing just took it.
  std::function<CPResult<std::optional<Layer>>(const std::filesystem::path&, LayerKind,
                                               const detail::FileStamp& stamp)>
      file;
  // The layers the source gave before, when it is not to be read again.
  std::function<std::optional<std::vector<Layer>>(std::size_t source)> kept;
  // An outside source's layer.
  std::function<CPResult<Layer>(std::size_t source, LayerSource&)> external;
};

CPResult<std::optional<Layer>> read_file_layer(const std::filesystem::path& path, LayerKind kind,
                                               const ConfigParser& settings, std::size_t max_bytes) {
  CPResult<std::optional<Text>> text = read_layer_file(path, max_bytes);
  if (!text) return Failure{std::move(text).error()};
  if (!*text) return std::optional<Layer>();
  CPResult<Layer> layer = file_layer(path, std::move(**text), kind, settings);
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
  const auto read_file = [&](const std::filesystem::path& path, LayerKind kind,
                             const detail::FileStamp& stamp = {}) {
    return hooks.file ? hooks.file(path, kind, stamp) : read_file_layer(path, kind, st.settings, max_bytes);
  };
  return std::visit(
      [&](const auto& definition) -> CPResult<bool> {
        using T = std::decay_t<decltype(definition)>;
        if constexpr (std::is_same_v<T, Source::Definition::TextDef>) {
          CPResult<Layer> layer = Layer::from_text(definition.text, definition.name, st.settings);
          if (!layer) return Failure{std::move(layer).error()};
          add(std::move(*layer));
        } else if constexpr (std::is_same_v<T, Source::Definition::FileDef>) {
          CPResult<std::optional<Layer>> layer = read_file(definition.path, LayerKind::file);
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
            CPResult<std::optional<Layer>> layer = read_file(*d.path, LayerKind::dropin, d.stamp);
            if (!layer) return Failure{std::move(layer).error()};
            // Gone between the listing and the read: a dangling link, or removed meanwhile.
            if (!*layer)
              return Failure{
                  input_error(d.path->string(), std::make_error_code(std::errc::no_such_file_or_directory))};
            add(std::move(**layer));
          }
        } else if constexpr (std::is_same_v<T, Source::Definition::EnvDef>) {
          add(environment_layer(definition, st.settings, st.warnings));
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
      source.definition().what);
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
  std::vector<std::pair<const Text*, const Text*>> entries;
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
      std::vector<std::pair<Text, Text>> kept;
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

Layers::Layers() : Layers(std::make_shared<const State>(State{emptyCP(), emptyCP(), {}, {}, {}, {}, {}})) {}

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
  const Layer::State& st = layer.state();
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
                false};
  if (st.text) {
    const char* text = st.text->data();
    o.position = CPPosition{st.name, d.line, column_of(text + d.line_start, text + d.value_start)};
    o.where = to_string(*o.position);
  } else {
    o.where = st.origins[d.order];
  }
  return o;
}

}  // namespace

std::optional<ValueOrigin> Layers::origin(std::string_view section, std::string_view option) const {
  const State& st = *state_;
  detail::NameTransform transform(st.settings.optionxform);
  const std::string_view key = transform(option);
  const auto highest = [&](std::string_view in, bool via_default) -> std::optional<ValueOrigin> {
    for (std::size_t i = st.layers.size(); i-- > 0;) {
      const std::span<const Def> defs = st.layers[i].state().find(in, key);
      if (!defs.empty()) {
        ValueOrigin o = describe(st.layers[i], i, defs.back(), via_default);
        o.winner = true;
        return o;
      }
    }
    return std::nullopt;
  };
  if (std::optional<ValueOrigin> own = highest(section, false)) return own;
  // A value of the settings' own content belongs to no layer.
  if (const CPOptionMap* base = st.settings.content.find(section); base && base->contains(key))
    return std::nullopt;
  if (st.settings.usedefault && section != default_section) return highest(default_section, true);
  return std::nullopt;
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
  for (const Layer& layer : st.layers) total += layer.state().all().size();
  all.reserve(total);
  for (std::size_t i = 0; i < st.layers.size(); ++i) {
    const Layer::State& layer = st.layers[i].state();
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
      for (const Def& d : st.layers[i].state().find(in, key))
        out.push_back(describe(st.layers[i], i, d, via_default));
    }
  };
  // A section's own definitions come after, and so win over, every "DEFAULT" one.
  if (st.settings.usedefault && section != default_section) collect(default_section, true);
  collect(section, false);
  if (!out.empty()) out.back().winner = true;
  return out;
}

// ---------------------------------------------------------------------------------------
// Replacing and editing one layer

namespace {

// The highest value of (section, key) in layers [0, end) or, below them, the settings.
const Text* highest_below(const Layers::State& st, std::size_t end, std::string_view section,
                          std::string_view key) {
  for (std::size_t i = end; i-- > 0;) {
    if (const CPOptionMap* opts = st.layers[i].parser().content.find(section))
      if (const Text* v = opts->find(key)) return v;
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
        from.for_each_difference(to, [&](const Text& key, const Text*, const Text* now) {
          if (defined_above(*st, index, section, key)) return;
          const Text* value = now ? now : highest_below(*st, index, section, key);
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
  CPResult<Layer> next = Layer::from_text(edited->text(), layer.name(), layers.settings(), layer.kind());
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

// ---------------------------------------------------------------------------------------
// The live form

namespace varnelle {

namespace {

constexpr int live_read_attempts = 8;

LiveError live_error(const CPErrorInfo& error, std::error_code code, bool unsettled) {
  const Text message = error.data.text;
  if (unsettled) return LiveError{LiveError::Kind::Unsettled, message, error, {}, nullptr};
  if (error.data.kind == CPErrorKind::ParseError)
    return LiveError{LiveError::Kind::Parse, message, error, {}, nullptr};
  return LiveError{LiveError::Kind::Input, message, error, code, nullptr};
}

using detail::what_of;

bool same_layer(const Layer& a, const Layer& b) noexcept {
  return &a.state() == &b.state();
}

}  // namespace

struct LiveLayers::Impl {
  std::vector<Source> sources;
  ConfigParser settings;
  LiveLayersOptions options;

  mutable std::mutex snapshot_mutex;
  Snapshot snapshot;  // under snapshot_mutex

  // Held for a whole reload, so that reloads and their subscribers never overlap.
  std::mutex reload_mutex;
  struct Seen {
    detail::FileStamp stamp;
    Layer layer;
    std::int64_t read_at_ns = 0;  // the wall clock when the text was read
  };

  // File times are coarse (a clock tick of several milliseconds), and a file renamed over
  // another may take the inode just freed: two writes of the same size within one tick
  // leave equal stamps. A stamp is trusted only when the file was last changed well before
  // it was read (as git treats "racily clean" index entries); otherwise the text is read
  // again and compared.
  static constexpr std::int64_t racy_window_ns = std::int64_t{200} * 1000000;
  static std::int64_t wall_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static bool trusted(const Seen& held, const detail::FileStamp& stamp) {
    return held.stamp == stamp && std::max(stamp.mtime_ns, stamp.ctime_ns) < held.read_at_ns - racy_window_ns;
  }
  std::map<Text, Seen> files;                 // by path; under reload_mutex
  std::vector<std::vector<Layer>> read_once;  // per source: the layers of sources never read again
  std::vector<LayerNote> warnings;
  std::vector<std::optional<Layer>> external;  // per source: an outside source's current layer
  std::vector<bool> external_watched;

  std::mutex pending_mutex;
  // Outside sources' news, under pending_mutex: a new layer, or nullopt to read the source
  // again with snapshot().
  std::map<std::size_t, std::optional<Layer>> pending;

  std::mutex subscribers_mutex;
  std::vector<std::pair<std::size_t, Subscriber>> subscribers;
  std::size_t next_handle = 1;

  std::thread thread;
  std::optional<std::promise<void>> started;  // set by the watcher once its watches are in place
  std::atomic<bool> running{false};
  std::atomic<bool> stop_wanted{false};
  int wake[2] = {-1, -1};
  std::vector<std::unique_ptr<LayerWatch>> source_watches;

  ~Impl() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  Snapshot current() const {
    std::lock_guard lock(snapshot_mutex);
    return snapshot;
  }

  void report(const LiveError& e) const noexcept {
    if (!options.on_error) return;
    try {
      options.on_error(e);
    } catch (...) {
    }
  }

  void wake_up() const noexcept {
    const char byte = 1;
    while (wake[1] >= 0 && ::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // The file's layer: the one held when the file's status is the same, else read again
  // until one whole state of it is read.
  CPResult<std::optional<Layer>> read_file(const std::filesystem::path& path, LayerKind kind,
                                           const detail::FileStamp& listed, std::map<Text, Seen>& seen,
                                           std::error_code& code, bool& unsettled) {
    const Text key = path.string();
    const detail::FileStamp stamp = listed.exists ? listed : detail::stamp_file(path);
    const auto held = files.find(key);
    if (stamp.exists && held != files.end() && held->second.layer.kind() == kind &&
        trusted(held->second, stamp)) {
      seen.insert_or_assign(key, held->second);
      return std::optional<Layer>(held->second.layer);
    }
    for (int attempt = 0;; ++attempt) {
      const std::int64_t read_at = wall_clock_ns();
      auto r = detail::read_bounded(path, options.max_file_bytes);
      if (!r) {
        if (r.error().code == std::errc::no_such_file_or_directory) return std::optional<Layer>();
        code = r.error().code;
        return Failure{io_error(path, r.error(), "LiveLayers::reload")};
      }
      if (r->before == r->after && r->after.size == r->text.size()) {
        const detail::FileStamp after = r->after;
        // The same text read again (a stamp that was not trusted) keeps its layer.
        if (held != files.end() && held->second.layer.kind() == kind && held->second.layer.text() &&
            *held->second.layer.text() == r->text) {
          seen.insert_or_assign(key, Seen{after, held->second.layer, read_at});
          return std::optional<Layer>(held->second.layer);
        }
        CPResult<Layer> layer = file_layer(path, std::move(r->text), kind, settings);
        if (!layer) return Failure{std::move(layer).error()};
        seen.insert_or_assign(key, Seen{after, *layer, read_at});
        return std::optional<Layer>(std::move(*layer));
      }
      if (attempt + 1 == live_read_attempts) {
        unsettled = true;
        return Failure{
            CPErrorInfo{OtherProblem(key + ": the file changed while it was read"), "LiveLayers::reload"}};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempt, 5)));
    }
  }

  // Reads the sources again into a candidate stack, reusing every layer that did not change.
  Result<Layers, LiveError> candidate(const Layers& old, bool ask_sources, std::map<Text, Seen>& seen,
                                      std::map<std::size_t, std::optional<Layer>>& taken) {
    auto st = std::make_shared<Layers::State>();
    st->settings = settings;
    st->sources = sources;
    st->warnings = warnings;
    std::error_code code;
    bool unsettled = false;
    {
      std::lock_guard lock(pending_mutex);
      taken.swap(pending);
    }
    ReadHooks hooks;
    hooks.kept = [&](std::size_t i) -> std::optional<std::vector<Layer>> {
      if (std::holds_alternative<Source::Definition::FileDef>(sources[i].definition().what) ||
          std::holds_alternative<Source::Definition::DropinDef>(sources[i].definition().what) ||
          std::holds_alternative<Source::Definition::ExternalDef>(sources[i].definition().what))
        return std::nullopt;
      return read_once[i];
    };
    hooks.file = [&](const std::filesystem::path& path, LayerKind kind, const detail::FileStamp& stamp) {
      return read_file(path, kind, stamp, seen, code, unsettled);
    };
    hooks.external = [&](std::size_t i, LayerSource& source) -> CPResult<Layer> {
      if (auto it = taken.find(i); it != taken.end()) {
        if (it->second) return *it->second;
        CPResult<Layer> read = source.snapshot(settings);
        if (read) it->second = *read;
        return read;
      }
      if (external[i] && (external_watched[i] || !ask_sources)) return *external[i];
      return source.snapshot(settings);
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
      CPResult<bool> read = read_source(sources[i], i, *st, hooks);
      if (!read) return Failure{live_error(read.error(), code, unsettled)};
    }
    const Layers::State& before = old.state();
    bool same_shape = before.layers.size() == st->layers.size() && before.source_of == st->source_of;
    for (std::size_t i = 0; same_shape && i < st->layers.size(); ++i)
      same_shape = before.layers[i].name() == st->layers[i].name();
    if (!same_shape) {
      st->parser = over(settings, fold(settings, st->layers));
      return Layers::from_state(std::move(st));
    }
    // The same layers in the same places: replace the ones that changed, looking only at
    // what they changed.
    Layers next = old;
    bool changed = before.skipped != st->skipped;
    for (std::size_t i = 0; i < st->layers.size(); ++i) {
      if (same_layer(before.layers[i], st->layers[i])) continue;
      changed = true;
      next = next.replace(i, st->layers[i]).value();
    }
    if (!changed) return old;
    auto fin = std::make_shared<Layers::State>(next.state());
    fin->skipped = std::move(st->skipped);
    return Layers::from_state(std::move(fin));
  }

  // What the validator says of a candidate: a Refused error with its reason, or with what
  // it threw; nullopt when it takes the candidate (or there is none).
  std::optional<LiveError> validate(const Layers& candidate, const Layers& held) const {
    if (!options.validator) return std::nullopt;
    std::optional<Text> reason;
    std::exception_ptr thrown;
    try {
      reason = options.validator(candidate, held);
    } catch (...) {
      thrown = std::current_exception();
      reason = what_of(thrown).value_or("the validator threw");
    }
    if (!reason) return std::nullopt;
    return LiveError{LiveError::Kind::Refused, std::move(*reason), std::nullopt, {}, std::move(thrown)};
  }

  Result<bool, LiveError> reload(bool ask_sources) {
    std::lock_guard lock(reload_mutex);
    const Snapshot old = current();
    std::map<Text, Seen> seen;
    std::map<std::size_t, std::optional<Layer>> taken;
    Result<Layers, LiveError> next = Failure{LiveError{}};
    try {
      next = candidate(*old, ask_sources, seen, taken);
    } catch (...) {
      const std::exception_ptr thrown = std::current_exception();
      return Failure{LiveError{LiveError::Kind::Input,
                               what_of(thrown).value_or("an exception was thrown while reloading"),
                               std::nullopt,
                               {},
                               thrown}};
    }
    if (!next) {
      // What the outside sources gave is not lost with the failure of another layer.
      std::lock_guard pending_lock(pending_mutex);
      for (auto& [i, layer] : taken) pending.try_emplace(i, std::move(layer));
      return Failure{std::move(next).error()};
    }
    files = std::move(seen);
    for (auto& [i, layer] : taken)
      if (layer) external[i] = std::move(layer);
    if (&next->state() == &old->state()) return false;
    if (std::optional<LiveError> refused = validate(*next, *old)) return Failure{std::move(*refused)};
    auto fresh = std::make_shared<const Layers>(std::move(*next));
    const std::vector<CPChange> changes = diff(old->parser(), fresh->parser());
    {
      std::lock_guard snapshot_lock(snapshot_mutex);
      snapshot = fresh;
    }
    std::vector<Subscriber> calls;
    {
      std::lock_guard subscribers_lock(subscribers_mutex);
      for (const auto& [handle, subscriber] : subscribers) calls.push_back(subscriber);
    }
    for (const Subscriber& call : calls) {
      try {
        call(old, fresh, changes);
      } catch (...) {
        const std::exception_ptr thrown = std::current_exception();
        Text message = "a subscriber threw";
        if (std::optional<Text> what = what_of(thrown)) message += ": " + *what;
        report(LiveError{LiveError::Kind::Subscriber, std::move(message), std::nullopt, {}, thrown});
      }
    }
    return true;
  }

  void watched_reload() {
    Result<bool, LiveError> r = reload(false);
    if (!r) report(r.error());
  }

  // The directories whose entries tell of a change: each file's, each drop-in directory
  // and its parent (where it may appear).
  std::vector<std::filesystem::path> watched_directories() const {
    std::vector<std::filesystem::path> dirs;
    const auto parent = [](const std::filesystem::path& p) {
      const std::filesystem::path up = p.parent_path();
      return up.empty() ? std::filesystem::path(".") : up;
    };
    for (const Source& source : sources) {
      if (const auto* f = std::get_if<Source::Definition::FileDef>(&source.definition().what))
        dirs.push_back(parent(f->path));
      if (const auto* d = std::get_if<Source::Definition::DropinDef>(&source.definition().what)) {
        for (const auto& given : d->directories) {
          const std::filesystem::path dir = beneath(d->root, given);
          dirs.push_back(dir);
          dirs.push_back(parent(dir));
        }
      }
    }
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    return dirs;
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    // watch() waits for this, also when the watcher ends early.
    bool announced = false;
    const auto announce = [&] {
      if (announced || !started) return;
      announced = true;
      started->set_value();
    };
    struct AnnounceAtExit {
      const decltype(announce)& f;
      ~AnnounceAtExit() { f(); }
    } announce_at_exit{announce};
    int inotify = -1;
#if defined(__linux__)
    if (!options.polling) inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
#endif
    // Adds a watch on every directory there is; gives whether one is missing, which
    // polling then covers.
    const auto sync_watches = [&]() -> bool {
      bool missing = inotify < 0;
#if defined(__linux__)
      if (inotify >= 0) {
        const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_DELETE |
                                   IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
        for (const auto& dir : watched_directories())
          if (::inotify_add_watch(inotify, dir.c_str(), mask) < 0) missing = true;
      }
#endif
      return missing;
    };
    bool poll_too = sync_watches();
    // watch() returns once the watches are in place, so that a change made right after it
    // is seen; one made between the last read and now is caught by this first reload.
    watched_reload();
    announce();
    bool dirty = false;
    Clock::time_point quiet_at{}, dirty_since{};
    const auto max_delay = std::chrono::milliseconds(1000);
    while (!stop_wanted.load()) {
      int timeout = -1;
      if (dirty) {
        const auto until = std::min(quiet_at, dirty_since + max_delay);
        timeout = static_cast<int>(std::max<long long>(
            0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
      } else if (poll_too) {
        timeout = static_cast<int>(options.poll_interval.count());
      }
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {inotify, POLLIN, 0}};
      const int n = ::poll(fds, inotify >= 0 ? 2 : 1, timeout);
      if (stop_wanted.load()) break;
      const Clock::time_point now = Clock::now();
      bool changed_now = false;
      if (n > 0 && (fds[0].revents & POLLIN)) {
        char buffer[64];
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
        changed_now = true;  // an outside source changed: it has settled already
      }
      if (n > 0 && inotify >= 0 && (fds[1].revents & POLLIN)) {
        alignas(8) char buffer[16384];
        while (::read(inotify, buffer, sizeof buffer) > 0) {
        }
        if (!dirty) dirty_since = now;
        dirty = true;
        quiet_at = now + options.debounce;
      }
      if (changed_now || (n == 0 && !dirty && poll_too) ||
          (dirty && (now >= quiet_at || now >= dirty_since + max_delay))) {
        dirty = false;
        // Watches first: a directory that appeared is watched before it is read, so a
        // change made while the reload runs is seen.
        poll_too = sync_watches();
        watched_reload();
      }
    }
    if (inotify >= 0) ::close(inotify);
  }
};

LiveLayers::LiveLayers(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

Result<std::unique_ptr<LiveLayers>, LiveError> LiveLayers::open(std::vector<Source> sources,
                                                                ConfigParser settings,
                                                                LiveLayersOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->sources = std::move(sources);
  impl->settings = std::move(settings);
  impl->options = std::move(options);
  auto st = std::make_shared<Layers::State>();
  st->settings = impl->settings;
  st->sources = impl->sources;
  std::map<Text, Impl::Seen> seen;
  std::error_code code;
  bool unsettled = false;
  ReadHooks hooks;
  hooks.file = [&](const std::filesystem::path& path, LayerKind kind, const detail::FileStamp& stamp) {
    return impl->read_file(path, kind, stamp, seen, code, unsettled);
  };
  for (std::size_t i = 0; i < impl->sources.size(); ++i) {
    CPResult<bool> read = read_source(impl->sources[i], i, *st, hooks);
    if (!read) return Failure{live_error(read.error(), code, unsettled)};
  }
  impl->files = std::move(seen);
  impl->read_once.resize(impl->sources.size());
  impl->external.resize(impl->sources.size());
  impl->external_watched.resize(impl->sources.size(), false);
  for (std::size_t i = 0; i < st->layers.size(); ++i) {
    const std::size_t s = st->source_of[i];
    if (std::holds_alternative<Source::Definition::ExternalDef>(impl->sources[s].definition().what)) {
      impl->external[s] = st->layers[i];
    } else {
      impl->read_once[s].push_back(st->layers[i]);
    }
  }
  impl->warnings = st->warnings;
  st->parser = over(impl->settings, fold(impl->settings, st->layers));
  Layers first = Layers::from_state(std::move(st));
  // The first stack passes the validator as every later one does; nothing is held yet, so
  // it is shown the empty stack as the current one.
  if (std::optional<LiveError> refused = impl->validate(first, Layers())) return Failure{std::move(*refused)};
  impl->snapshot = std::make_shared<const Layers>(std::move(first));
  return std::unique_ptr<LiveLayers>(new LiveLayers(std::move(impl)));
}

LiveLayers::~LiveLayers() {
  stop();
}

LiveLayers::Snapshot LiveLayers::current() const {
  return impl_->current();
}

Result<bool, LiveError> LiveLayers::reload() {
  return impl_->reload(true);
}

std::size_t LiveLayers::subscribe(Subscriber subscriber) {
  std::lock_guard lock(impl_->subscribers_mutex);
  const std::size_t handle = impl_->next_handle++;
  impl_->subscribers.emplace_back(handle, std::move(subscriber));
  return handle;
}

void LiveLayers::unsubscribe(std::size_t handle) {
  std::lock_guard lock(impl_->subscribers_mutex);
  std::erase_if(impl_->subscribers, [&](const auto& s) { return s.first == handle; });
}

void LiveLayers::watch() {
  Impl& impl = *impl_;
  if (impl.running.load()) return;
  if (impl.wake[0] < 0 && ::pipe2(impl.wake, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::system_error(errno, std::system_category(), "LiveLayers::watch");
  impl.stop_wanted.store(false);
  for (std::size_t i = 0; i < impl.sources.size(); ++i) {
    const auto* ext = std::get_if<Source::Definition::ExternalDef>(&impl.sources[i].definition().what);
    if (!ext) continue;
    LayerSourceEvents events;
    Impl* self = &impl;
    events.changed = [self, i](std::optional<Layer> next) {
      {
        std::lock_guard lock(self->pending_mutex);
        self->pending.insert_or_assign(i, std::move(next));
      }
      self->wake_up();
    };
    events.failed = [self](const CPErrorInfo& error) {
      self->report(LiveError{LiveError::Kind::Input, error.data.text, error, {}, nullptr});
    };
    std::unique_ptr<LayerWatch> handle = ext->source->watch(std::move(events));
    {
      std::lock_guard lock(impl.reload_mutex);
      impl.external_watched[i] = handle != nullptr;
    }
    if (handle) impl.source_watches.push_back(std::move(handle));
  }
  impl.running.store(true);
  impl.started.emplace();
  std::future<void> ready = impl.started->get_future();
  impl.thread = std::thread([&impl] { impl.run(); });
  ready.wait();
}

void LiveLayers::stop() {
  Impl& impl = *impl_;
  if (!impl.running.load()) return;
  impl.source_watches.clear();  // waits for a notification under way
  impl.stop_wanted.store(true);
  impl.wake_up();
  if (impl.thread.joinable()) impl.thread.join();
  impl.running.store(false);
}

bool LiveLayers::watching() const noexcept {
  return impl_->running.load();
}

}  // namespace varnelle
