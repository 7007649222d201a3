// The varnelle command-line tool: query, edit, merge, check and convert configuration files.
// SPDX-License-Identifier: MIT
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/varnelle.hpp>

#include "atomic_file.hpp"
#include "help.hpp"
#include "output.hpp"

#ifndef VARNELLE_VERSION
#error "VARNELLE_VERSION must be defined by the build"
#endif

namespace {

using namespace varnelle;
using namespace varnelle_cli;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr int default_depth = 10;
// References nest at most this deep; far more than any real configuration needs, and a
// bound on the work one lookup can cause.
constexpr int max_depth = 1000;

// ---------------------------------------------------------------------------------------
// The command line

enum Option : unsigned {
  opt_interpolate = 1u << 0,
  opt_type = 1u << 1,
  opt_default = 1u << 2,
  opt_format = 1u << 3,
  opt_in_place = 1u << 4,
};

struct OptionInfo {
  std::string_view name;
  Option bit;
  enum { none, required, optional } argument;
};

constexpr OptionInfo option_table[] = {
    {"interpolate", opt_interpolate, OptionInfo::optional}, {"type", opt_type, OptionInfo::required},
    {"default", opt_default, OptionInfo::required},         {"format", opt_format, OptionInfo::required},
    {"in-place", opt_in_place, OptionInfo::none},
};

struct CommandInfo {
  std::string_view name;
  std::string_view operands;  // for the usage line
  std::size_t min_operands;
  std::size_t max_operands;
  unsigned options;
  std::string_view help;
};

constexpr std::size_t many = static_cast<std::size_t>(-1);

constexpr CommandInfo command_table[] = {
    {"get", "FILE SECTION OPTION", 3, 3, opt_interpolate | opt_type | opt_default, help::get},
    {"sections", "FILE", 1, 1, 0, help::sections},
    {"options", "FILE SECTION", 2, 2, 0, help::options},
    {"items", "FILE SECTION", 2, 2, opt_format | opt_interpolate, help::items},
    {"set", "FILE SECTION OPTION VALUE", 4, 4, opt_in_place, help::set},
    {"del", "FILE SECTION [OPTION]", 2, 3, opt_in_place, help::del},
    {"merge", "FILE...", 1, many, 0, help::merge},
    {"check", "FILE...", 1, many, 0, help::check},
    {"dump", "FILE", 1, 1, opt_interpolate, help::dump},
    {"json", "FILE", 1, 1, opt_interpolate, help::json},
};

const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& info : command_table) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

struct Invocation {
  std::string command;
  std::optional<std::string> error;  // the first usage error met while parsing
  std::vector<std::string> operands;
  bool help = false;
  bool version = false;
  unsigned given = 0;
  int depth = default_depth;
  std::string type;
  std::string default_text;
  std::string format = "lines";
};

struct UsageError {
  std::string message;
};

int parse_depth(std::string_view text) {
  int depth = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), depth);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || depth < 1 || depth > max_depth) {
    throw UsageError{"invalid --interpolate depth '" + std::string(text) +
                     "'; expected an integer from 1 to " + std::to_string(max_depth)};
  }
  return depth;
}

// Reads argv[i] (and argv[i + 1] for an option whose value is the next argument).
void parse_one(int argc, char** argv, int& i, Invocation& inv, bool& options_done, bool& have_command) {
  const std::string_view arg = argv[i];
  if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
    if (!have_command) {
      inv.command = arg;
      have_command = true;
    } else {
      inv.operands.emplace_back(arg);
    }
    return;
  }
  if (arg == "--") {
    options_done = true;
    return;
  }
  if (arg == "-h" || arg == "--help") {
    inv.help = true;
    return;
  }
  if (arg == "--version") {
    inv.version = true;
    return;
  }
  if (arg.substr(0, 2) != "--") {
    throw UsageError{"unknown option '" + std::string(arg) +
                     "' (put \"--\" before an operand that starts with \"-\")"};
  }
  const std::string_view body = arg.substr(2);
  const std::size_t eq = body.find('=');
  const std::string_view name = body.substr(0, eq);
  const OptionInfo* info = nullptr;
  for (const OptionInfo& s : option_table) {
    if (s.name == name) info = &s;
  }
  if (!info) throw UsageError{"unknown option '--" + std::string(name) + "'"};
  std::optional<std::string_view> value;
  if (eq != std::string_view::npos) value = body.substr(eq + 1);
  if (info->argument == OptionInfo::none && value) {
    throw UsageError{"option '--" + std::string(name) + "' takes no value"};
  }
  if (info->argument == OptionInfo::required && !value) {
    if (i + 1 >= argc) throw UsageError{"option '--" + std::string(name) + "' needs a value"};
    value = argv[++i];
  }
  inv.given |= info->bit;
  switch (info->bit) {
    case opt_interpolate:
      inv.depth = value ? parse_depth(*value) : default_depth;
      break;
    case opt_type:
      inv.type = *value;
      break;
    case opt_default:
      inv.default_text = *value;
      break;
    case opt_format:
      inv.format = *value;
      break;
    case opt_in_place:
      break;
  }
}

// Options and operands may be mixed; "--" ends the options and "-" is an operand. The
// first operand is the command. Later occurrences of an option override earlier ones. The
// first usage error is kept and the scan goes on, so that the message can name the
// command even when the bad option stands before it.
Invocation parse_command_line(int argc, char** argv) {
  Invocation inv;
  bool options_done = false;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    try {
      parse_one(argc, argv, i, inv, options_done, have_command);
    } catch (const UsageError& e) {
      if (!inv.error) inv.error = e.message;
    }
  }
  return inv;
}

std::string usage_line(const CommandInfo& info) {
  std::string line = "Usage: varnelle ";
  line += info.name;
  if (info.options != 0) line += " [OPTIONS]";
  line += ' ';
  line += info.operands;
  return line;
}

// ---------------------------------------------------------------------------------------
// Results of a command: the output is built whole and printed only at the end, so that a
// failure never leaves half an answer on standard output.

struct Outcome {
  int status = exit_ok;
  std::string out;
  std::string err;
};

Outcome fail(std::string message) {
  Outcome o;
  o.status = exit_failure;
  o.err = "varnelle: " + std::move(message) + "\n";
  return o;
}

// ---------------------------------------------------------------------------------------
// Loading

// How messages name an input: standard input as the library's positions name it.
std::string shown(const std::string& file) {
  return file == "-" ? std::string("<stdin>") : file;
}

struct Loaded {
  ConfigParser cp;
};

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The file's text, for showing the line of a syntax error; empty when it cannot be read
// again (the error is still reported, without the line).
std::string reread(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string kind_name(CPErrorKind kind) {
  switch (kind) {
    case CPErrorKind::ParseError:
      return "ParseError";
    case CPErrorKind::SectionAlreadyExists:
      return "SectionAlreadyExists";
    case CPErrorKind::NoSection:
      return "NoSection";
    case CPErrorKind::NoOption:
      return "NoOption";
    case CPErrorKind::OtherProblem:
      return "OtherProblem";
    case CPErrorKind::InterpolationError:
      return "InterpolationError";
  }
  return "Error";
}

bool is_syntax_error(const CPErrorInfo& e) {
  return e.data.kind == CPErrorKind::ParseError && (e.location == "lexer" || e.location == "parser");
}

bool read_stdin(std::string& content) {
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) content.append(buffer, n);
  return !std::ferror(stdin);
}

// Reads FILE ("-": standard input) into a fresh parser. On failure `err` holds the whole
// message: a compiler-style diagnostic for a syntax error, one line otherwise.
std::optional<Loaded> load(const std::string& file, std::string& err) {
  std::optional<CPResult<ConfigParser>> result;
  std::string source;
  std::string content;
  try {
    if (file == "-") {
      source = "<stdin>";
      if (!read_stdin(content)) {
        err = "varnelle: cannot read standard input: " + std::string(std::strerror(errno)) + "\n";
        return std::nullopt;
      }
      std::istringstream in(content);
      result.emplace(readhandle(emptyCP(), in, source));
    } else {
      source = std::filesystem::path(file).string();
      result.emplace(readfile(emptyCP(), file));
    }
  } catch (const std::filesystem::filesystem_error& e) {
    err = "varnelle: cannot read " + file + ": " + e.code().message() + "\n";
    return std::nullopt;
  } catch (const std::ios_base::failure& e) {
    err = "varnelle: cannot read " + file + ": " + e.code().message() + "\n";
    return std::nullopt;
  }
  if (*result) return Loaded{std::move(**result)};
  const CPErrorInfo& e = result->error();
  if (is_syntax_error(e)) {
    if (file != "-") content = reread(file);
    const std::string_view text = without_bom(content);
    err = render_diagnostic(
        e.location == "parser" ? at_offending_token(e.data.text, source, text) : e.data.text, source, text);
  } else {
    err = "varnelle: " + shown(file) + ": " + to_string(e) + "\n";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Messages for the library's errors

std::string quote_name(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// One line naming the file, the section and option, and what went wrong.
std::string describe(const std::string& file, const CPErrorInfo& e, std::string_view section,
                     std::string_view option) {
  std::string m = shown(file) + ": ";
  switch (e.data.kind) {
    case CPErrorKind::NoSection:
      if (e.location == "remove_section" && e.data.text == DEFAULT_SECTION) {
        m += "the DEFAULT section cannot be removed";
      } else {
        m += "section " + quote_name(e.data.text) + " not found";
      }
      break;
    case CPErrorKind::NoOption:
      m += "option " + quote_name(e.data.text) + " not found in section " + quote_name(section);
      break;
    case CPErrorKind::InterpolationError:
      m += "cannot expand " + formatSO(section, option) + ": " + e.data.text;
      break;
    case CPErrorKind::ParseError:
      m += e.data.text;
      if (e.location == "getbool") {
        m += "; expected 1, yes, on, enabled, true, 0, no, off, disabled or false";
      } else if (e.location == "genericget") {
        m += "; expected a number of the requested type";
      }
      break;
    default:
      m += to_string(e);
      break;
  }
  return m;
}

// ---------------------------------------------------------------------------------------
// get

// The value converted to the requested type and printed in its canonical form.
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

bool is_missing(const CPErrorInfo& e) {
  return (e.data.kind == CPErrorKind::NoSection || e.data.kind == CPErrorKind::NoOption) &&
         e.location.starts_with("get ");
}

Outcome run_get(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  const std::string& section = inv.operands[1];
  const std::string& option = inv.operands[2];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  ConfigParser cp = loaded->cp;
  if (inv.given & opt_interpolate) cp.accessfunc = interpolatingAccess(inv.depth);
  CPResult<Text> value = typed_get(cp, inv.type, section, option);
  if (!value && (inv.given & opt_default) && is_missing(value.error())) {
    // The default is converted like a value, so that --type=bool --default=yes prints
    // true; it was checked before the file was read.
    ConfigParser holder = set(emptyCP(), DEFAULT_SECTION, "default", inv.default_text).value();
    value = typed_get(holder, inv.type, DEFAULT_SECTION, "default");
  }
  if (!value) return fail(describe(file, value.error(), section, option));
  Outcome o;
  o.out = *value + "\n";
  return o;
}

// ---------------------------------------------------------------------------------------
// Listing

Outcome run_sections(const Invocation& inv) {
  std::string err;
  std::optional<Loaded> loaded = load(inv.operands[0], err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  Outcome o;
  for (const Text& name : sections(loaded->cp)) o.out += name + "\n";
  return o;
}

Outcome run_options(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  CPResult<std::vector<Text>> names = options(loaded->cp, inv.operands[1]);
  if (!names) return fail(describe(file, names.error(), inv.operands[1], ""));
  Outcome o;
  for (const Text& name : *names) o.out += name + "\n";
  return o;
}

// A JSON object of name/value pairs, indented by `indent` blanks inside.
void append_json_object(std::string& out, const std::vector<std::pair<Text, Text>>& pairs, int indent) {
  if (pairs.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, value] : pairs) {
    if (!first) out += ",\n";
    first = false;
    out.append(static_cast<std::size_t>(indent), ' ');
    append_json_string(out, name);
    out += ": ";
    append_json_string(out, value);
  }
  out += '\n';
  out.append(static_cast<std::size_t>(indent - 2), ' ');
  out += '}';
}

Outcome run_items(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  const std::string& section = inv.operands[1];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  CPResult<std::vector<std::pair<Text, Text>>> pairs = items(loaded->cp, section);
  if (!pairs) return fail(describe(file, pairs.error(), section, ""));
  if (inv.given & opt_interpolate) {
    for (auto& [name, value] : *pairs) {
      CPResult<Text> expanded = interpolatingAccess(inv.depth, loaded->cp, section, name);
      if (!expanded) return fail(describe(file, expanded.error(), section, name));
      value = std::move(*expanded);
    }
  }
  Outcome o;
  if (inv.format == "json") {
    append_json_object(o.out, *pairs, 2);
    o.out += '\n';
  } else if (inv.format == "sh") {
    for (const auto& [name, value] : *pairs) {
      if (!is_shell_name(name)) {
        return fail(shown(file) + ": option " + quote_name(name) + " in section " + quote_name(section) +
                    " is not a valid shell variable name");
      }
      // A shell variable cannot hold a NUL: the shell would cut or drop the value.
      if (value.find('\0') != Text::npos) {
        return fail(shown(file) + ": the value of option " + quote_name(name) + " in section " +
                    quote_name(section) + " holds a NUL character, which a shell variable cannot hold");
      }
      o.out += name + "=" + shell_quote(value) + "\n";
    }
  } else {
    for (const auto& [name, value] : *pairs) o.out += name + "=" + value + "\n";
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// Editing

// Why a section or option name would not read back as written, or empty when it would.
std::string section_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (!is_valid_utf8(name)) return "it is not valid UTF-8";
  if (name.find_first_of("]\r\n") != std::string_view::npos) return "it holds \"]\", CR or LF";
  if (trim_blanks(name).size() != name.size()) return "it starts or ends with a blank";
  return {};
}

std::string option_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  if (!is_valid_utf8(name)) return "it is not valid UTF-8";
  if (name.find_first_of(":=\r\n") != std::string_view::npos) return "it holds \":\", \"=\", CR or LF";
  if (trim_blanks(name).size() != name.size()) return "it starts or ends with a blank";
  if (name[0] == '#' || name[0] == ';' || name[0] == '[') return "it starts with \"#\", \";\" or \"[\"";
  return {};
}

// Writes the edited text to standard output or, with --in-place, over the file.
Outcome emit(const Invocation& inv, const std::string& file, const ConfigParser& result) {
  Outcome o;
  const Text text = to_string(result);
  if (!(inv.given & opt_in_place)) {
    o.out = text;
    return o;
  }
  if (std::string problem = replace_file_atomically(file, text); !problem.empty()) return fail(problem);
  o.err = "varnelle: note: " + file + " rewritten; its comments and layout are not kept\n";
  return o;
}

std::optional<Outcome> refuse_stdin_in_place(const Invocation& inv) {
  if ((inv.given & opt_in_place) && inv.operands[0] == "-") {
    Outcome o;
    o.status = exit_usage;
    o.err = "varnelle " + inv.command + ": --in-place needs a file, not standard input\n";
    return o;
  }
  return std::nullopt;
}

Outcome run_set(const Invocation& inv) {
  if (auto refused = refuse_stdin_in_place(inv)) return *refused;
  const std::string& file = inv.operands[0];
  const std::string& section = inv.operands[1];
  const std::string& option = inv.operands[2];
  const std::string& value = inv.operands[3];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  ConfigParser cp = loaded->cp;

  if (std::string p = section_name_problem(section); !p.empty()) {
    return fail("set: section name " + quote_name(section) + " cannot be written: " + p);
  }
  const Text stored_name = cp.optionxform ? cp.optionxform(option) : Text(option);
  if (std::string p = option_name_problem(stored_name); !p.empty()) {
    return fail("set: option name " + quote_name(option) + " cannot be written: " + p);
  }
  if (!has_section(cp, section)) cp = add_section(cp, section).value();
  CPResult<ConfigParser> edited = set(cp, section, option, value);
  if (!edited) return fail(describe(file, edited.error(), section, option));

  // The written form cannot carry every value (blanks at the ends of its lines, CR, empty
  // or comment-like later lines). Read the result back and refuse what would change,
  // rather than write a file that means something else.
  CPResult<ConfigParser> reread_result = readstring(emptyCP(), to_string(*edited));
  const CPResult<Text> round_trip =
      reread_result ? get(*reread_result, section, option) : CPResult<Text>(Failure{noMsg()});
  if (!round_trip || *round_trip != value) {
    return fail("set: the value " + quote_name(value) +
                " would not read back as given: blanks at either end of a line, CR, empty or "
                "comment-like lines after the first, and text that is not valid UTF-8 cannot be written");
  }
  return emit(inv, file, *edited);
}

Outcome run_del(const Invocation& inv) {
  if (auto refused = refuse_stdin_in_place(inv)) return *refused;
  const std::string& file = inv.operands[0];
  const std::string& section = inv.operands[1];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  const bool whole_section = inv.operands.size() == 2;
  const std::string option = whole_section ? std::string() : inv.operands[2];
  CPResult<ConfigParser> edited =
      whole_section ? remove_section(loaded->cp, section) : remove_option(loaded->cp, section, option);
  if (!edited) return fail(describe(file, edited.error(), section, option));
  return emit(inv, file, *edited);
}

Outcome run_merge(const Invocation& inv) {
  std::optional<ConfigParser> merged;
  for (const std::string& file : inv.operands) {
    std::string err;
    std::optional<Loaded> loaded = load(file, err);
    if (!loaded) return Outcome{exit_failure, {}, err};
    merged = merged ? merge(*merged, loaded->cp) : loaded->cp;
  }
  Outcome o;
  o.out = to_string(*merged);
  return o;
}

// ---------------------------------------------------------------------------------------
// check, dump, json

Outcome run_check(const Invocation& inv) {
  Outcome o;
  for (const std::string& file : inv.operands) {
    std::string err;
    if (!load(file, err)) {
      o.status = exit_failure;
      o.err += err;
    }
  }
  return o;
}

Outcome run_dump(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  ConfigParser result = loaded->cp;
  if (inv.given & opt_interpolate) {
    for (const auto& [section, opts] : loaded->cp.content) {
      CPOptionMap expanded;
      for (const auto& [name, value] : opts) {
        CPResult<Text> v = interpolatingAccess(inv.depth, loaded->cp, section, name);
        if (!v) return fail(describe(file, v.error(), section, name));
        expanded = expanded.set(name, std::move(*v));
      }
      result.content = result.content.set(section, std::move(expanded));
    }
  }
  Outcome o;
  o.out = to_string(result);
  return o;
}

Outcome run_json(const Invocation& inv) {
  const std::string& file = inv.operands[0];
  std::string err;
  std::optional<Loaded> loaded = load(file, err);
  if (!loaded) return Outcome{exit_failure, {}, err};
  const ConfigParser& cp = loaded->cp;
  const bool interpolate = inv.given & opt_interpolate;
  Outcome o;
  std::string& out = o.out;
  std::size_t failures = 0;
  out += '{';
  bool first_section = true;
  for (const auto& [section, opts] : cp.content) {
    // Like the written form, an empty DEFAULT is left out: every parser has one.
    if (section == DEFAULT_SECTION && opts.empty()) continue;
    out += first_section ? "\n  " : ",\n  ";
    first_section = false;
    append_json_string(out, section);
    out += ": ";
    if (opts.empty()) {
      out += "{}";
      continue;
    }
    out += '{';
    bool first_option = true;
    for (const auto& [name, value] : opts) {
      out += first_option ? "\n    " : ",\n    ";
      first_option = false;
      append_json_string(out, name);
      out += ": ";
      if (!interpolate) {
        append_json_string(out, value);
        continue;
      }
      CPResult<Text> v = interpolatingAccess(inv.depth, cp, section, name);
      if (v) {
        append_json_string(out, *v);
        continue;
      }
      ++failures;
      const CPErrorInfo& e = v.error();
      out += "{\"error\": {\"kind\": ";
      append_json_string(out, kind_name(e.data.kind));
      out += ", \"message\": ";
      append_json_string(out, e.data.text);
      out += ", \"location\": ";
      append_json_string(out, e.location);
      out += "}}";
    }
    out += "\n  }";
  }
  out += first_section ? "}\n" : "\n}\n";
  if (failures != 0) {
    o.status = exit_failure;
    o.err = "varnelle: " + shown(file) + ": " + std::to_string(failures) +
            (failures == 1 ? " value does not expand" : " values do not expand") +
            "; see the \"error\" objects\n";
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// Driver

// Checks what can be checked before any file is read, so that a usage error never
// depends on the files.
void validate(const Invocation& inv, const CommandInfo& info) {
  for (const OptionInfo& s : option_table) {
    if ((inv.given & s.bit) && !(info.options & s.bit)) {
      throw UsageError{"option '--" + std::string(s.name) + "' does not apply to " + std::string(info.name)};
    }
  }
  const std::size_t n = inv.operands.size();
  if (n < info.min_operands || n > info.max_operands) {
    throw UsageError{std::string(n < info.min_operands ? "missing operands" : "too many operands") + "\n" +
                     usage_line(info)};
  }
  if ((inv.given & opt_type) && inv.type != "bool" && inv.type != "int" && inv.type != "float") {
    throw UsageError{"invalid --type '" + inv.type + "'; expected bool, int or float"};
  }
  if ((inv.given & opt_format) && inv.format != "lines" && inv.format != "json" && inv.format != "sh") {
    throw UsageError{"invalid --format '" + inv.format + "'; expected lines, json or sh"};
  }
  if ((inv.given & opt_default) && (inv.given & opt_type)) {
    ConfigParser holder = set(emptyCP(), DEFAULT_SECTION, "default", inv.default_text).value();
    if (!typed_get(holder, inv.type, DEFAULT_SECTION, "default")) {
      throw UsageError{"--default value '" + inv.default_text + "' is not a valid " + inv.type};
    }
  }
}

Outcome dispatch(const Invocation& inv) {
  const std::string_view c = inv.command;
  if (c == "get") return run_get(inv);
  if (c == "sections") return run_sections(inv);
  if (c == "options") return run_options(inv);
  if (c == "items") return run_items(inv);
  if (c == "set") return run_set(inv);
  if (c == "del") return run_del(inv);
  if (c == "merge") return run_merge(inv);
  if (c == "check") return run_check(inv);
  if (c == "dump") return run_dump(inv);
  return run_json(inv);
}

bool write_all(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return false;
  return std::fflush(stream) == 0;
}

int finish(const Outcome& o) {
  if (!write_all(stdout, o.out)) {
    const int error = errno;
    std::fputs(o.err.c_str(), stderr);
    std::fprintf(stderr, "varnelle: cannot write to standard output: %s\n", std::strerror(error));
    return exit_failure;
  }
  write_all(stderr, o.err);
  return o.status;
}

int run(int argc, char** argv) {
  Invocation inv;
  const CommandInfo* info = nullptr;
  std::string prefix = "varnelle";
  try {
    inv = parse_command_line(argc, argv);
    if (inv.version && !inv.error) return finish(Outcome{exit_ok, "varnelle " VARNELLE_VERSION "\n", {}});
    if (!inv.command.empty()) {
      info = find_command(inv.command);
      if (!info) throw UsageError{"unknown command '" + inv.command + "'"};
      prefix += ' ';
      prefix += info->name;
    }
    if (inv.error) throw UsageError{*inv.error};
    if (inv.help) return finish(Outcome{exit_ok, std::string(info ? info->help : help::tool), {}});
    if (!info) throw UsageError{"no command given"};
    validate(inv, *info);
  } catch (const UsageError& e) {
    std::string hint =
        info ? "varnelle " + std::string(info->name) + " --help" : std::string("varnelle --help");
    return finish(Outcome{exit_usage, {}, prefix + ": " + e.message + "\nTry '" + hint + "'.\n"});
  }
  return finish(dispatch(inv));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("varnelle: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelle: %s\n", e.what());
  }
  return exit_failure;
}
