// The varnelle tool's command line.
// SPDX-License-Identifier: MIT
#include "cli.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>
#include <varnelle/varnelle.hpp>

#include "commands.hpp"
#include "help.hpp"

namespace varnelle_cli {

namespace {

// References nest at most this deep; far more than any real configuration needs, and a
// bound on the work one lookup can cause.
constexpr int max_depth = 1000;
// Inclusive upper bound for --lock-timeout, in seconds. The error text in parse_seconds spells the
// number out, so the two change together.
constexpr double max_lock_timeout = 86400;

constexpr OptionInfo option_table[] = {
    {"interpolate", opt_interpolate, OptionInfo::optional},
    {"type", opt_type, OptionInfo::required},
    {"default", opt_default, OptionInfo::required},
    {"format", opt_format, OptionInfo::required},
    {"in-place", opt_in_place, OptionInfo::none},
    {"lock-timeout", opt_lock_timeout, OptionInfo::required},
    {"overwrite", opt_overwrite, OptionInfo::none},
    {"existing", opt_existing, OptionInfo::none},
    {"if-exists", opt_if_exists, OptionInfo::none},
    {"diff", opt_diff, OptionInfo::none},
    {"show-origin", opt_show_origin, OptionInfo::none},
    {"strict", opt_strict, OptionInfo::none},
    {"max-expansion", opt_max_expansion, OptionInfo::required},
    {"schema", opt_schema, OptionInfo::required},
    {"file", opt_stack, OptionInfo::required},
    {"optional", opt_stack, OptionInfo::required},
    {"dropins", opt_stack, OptionInfo::required},
    {"dropins-for", opt_stack, OptionInfo::required},
    {"root", opt_root, OptionInfo::required},
    {"env", opt_stack, OptionInfo::required},
    {"override", opt_stack, OptionInfo::required},
    {"layer", opt_layer, OptionInfo::required},
    {"max-file-size", opt_max_file_size, OptionInfo::required},
    {"null", opt_null, OptionInfo::none},
    {"all", opt_all, OptionInfo::none},
    {"merge-sections", opt_merge_sections, OptionInfo::none},
    {"quiet", opt_quiet, OptionInfo::none},
};

// Options every command takes.
constexpr unsigned global_options = opt_max_file_size;

// Options that only mean something beside another one; given alone they would be
// accepted and ignored, so they are usage errors instead.
struct OptionRequirement {
  Option option;
  Option needs;
};
// Applied by validate only after it has refused options foreign to the command, so "get
// --max-expansion=100" without --interpolate is reported here, while "sections
// --max-expansion=100" has already failed earlier.
constexpr OptionRequirement option_requirements[] = {
    {opt_max_expansion, opt_interpolate},
    {opt_lock_timeout, opt_in_place},
    {opt_overwrite, opt_in_place},
};

constexpr std::size_t many = static_cast<std::size_t>(-1);
constexpr unsigned edit_options = opt_in_place | opt_lock_timeout | opt_overwrite | opt_diff;
// The commands that read their input as one stack, built before they run.
constexpr unsigned reading = opt_stack | opt_merge_sections | opt_quiet;

// Commands with opt_stack read their first FILE from the stack flags when any is given.
constexpr CommandInfo command_table[] = {
    {"get", "FILE SECTION OPTION", 3, 3,
     opt_interpolate | opt_max_expansion | opt_type | opt_default | opt_show_origin | opt_all | reading,
     help::get, run_get},
    {"sections", "FILE", 1, 1, reading, help::sections, run_sections},
    {"options", "FILE SECTION", 2, 2, reading, help::options, run_options},
    {"items", "FILE SECTION", 2, 2, opt_format | opt_interpolate | opt_max_expansion | reading, help::items,
     run_items},
    {"set", "FILE SECTION OPTION VALUE", 4, 4,
     edit_options | opt_existing | opt_stack | opt_quiet | opt_layer, help::set, run_set},
    {"del", "FILE SECTION [OPTION]", 2, 3, edit_options | opt_if_exists | opt_stack | opt_quiet | opt_layer,
     help::del, run_del},
    {"rename", "FILE SECTION NEW", 3, 3, edit_options, help::rename, run_rename},
    {"merge", "FILE...", 1, many, edit_options, help::merge, run_merge},
    {"check", "FILE...", 1, many, opt_strict | opt_schema | opt_format | opt_interpolate | opt_stack,
     help::check, run_check},
    {"dump", "FILE", 1, 1, opt_interpolate | opt_max_expansion | reading, help::dump, run_dump},
    {"diff", "FILE1 FILE2", 2, 2, opt_format | opt_show_origin | opt_stack, help::diff, run_diff},
    {"json", "FILE", 1, 1, opt_interpolate | opt_max_expansion | reading, help::json, run_json},
    {"sample", "--schema SCHEMA", 0, 0, opt_schema, help::sample, run_sample},
    {"push", "FILE", 1, 1, opt_etcd | opt_diff | opt_schema, help::push,
     [](const Invocation& inv, const CommandInput&) { return run_push(inv); }},
    {"history", "", 0, 0, opt_etcd, help::history,
     [](const Invocation& inv, const CommandInput&) { return run_history(inv); }},
    {"rollback", "VERSION", 1, 1, opt_etcd | opt_diff, help::rollback,
     [](const Invocation& inv, const CommandInput&) { return run_rollback(inv); }},
    {"list", "FILE", 1, 1, opt_show_origin | opt_format | opt_null | reading, help::list, run_list},
    {"explain", "FILE SECTION OPTION", 3, 3, opt_format | opt_null | reading, help::explain, run_explain},
    {"watch", "FILE", 1, 1, opt_watch | reading, help::watch, run_watch},
#ifdef VARNELLE_HAVE_LSP
    {"lsp", "", 0, 0, 0, help::lsp, run_lsp},
#endif
};

int parse_depth(std::string_view text) {
  int depth = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), depth);
  // from_chars stops at the first character it cannot use, so the end pointer must be compared
  // too: "10x" would otherwise read as 10. Empty text and overflow set ec, and "-3" parses but
  // fails the lower bound.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || depth < 1 || depth > max_depth) {
    throw UsageError{"invalid --interpolate depth '" + std::string(text) +
                     "'; expected an integer from 1 to " + std::to_string(max_depth)};
  }
  return depth;
}

std::size_t parse_bytes(std::string_view text) {
  std::size_t bytes = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // The unsigned from_chars takes no minus sign, so "-1" is refused instead of wrapping to a huge
  // bound. A suffix as in "64k" fails the end test; 0 is accepted.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    throw UsageError{"invalid --max-expansion '" + std::string(text) + "'; expected a number of bytes"};
  }
  return bytes;
}

std::size_t parse_file_size(std::string_view text) {
  const std::optional<std::uint64_t> bytes = varnelle::parse_size(text);
  if (!bytes || *bytes == 0 || *bytes > std::numeric_limits<std::size_t>::max() - 1) {
    throw UsageError{"invalid --max-file-size '" + std::string(text) +
                     "'; expected a size such as 4096, 64K, 64M or 1G"};
  }
  return static_cast<std::size_t>(*bytes);
}

double parse_seconds(std::string_view text) {
  double seconds = 0;
  // The fixed format has no exponent, so "1e3" stops after the 1 and is refused by the end test
  // below.
  auto r = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // from_chars also reads "nan" and "inf". The negated comparison catches NaN, for which a plain
  // "seconds < 0" would be false; infinity fails the upper bound.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !(seconds >= 0) ||
      seconds > max_lock_timeout) {
    throw UsageError{"invalid --lock-timeout '" + std::string(text) +
                     "'; expected a number of seconds from 0 to 86400"};
  }
  return seconds;
}

// Reads argv[i] (and argv[i + 1] for an option whose value is the next argument).
void parse_one(int argc, char** argv, int& i, Invocation& inv, bool& options_done, bool& have_command) {
  const std::string_view arg = argv[i];
  if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
    if (!have_command) {
      inv.command = arg;
      have_command = true;
    } else {
      if (inv.operands.empty() && inv.stack.empty() && inv.etcd.first_flag.empty()) inv.operand_first = true;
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
  // The stack's short flags, each with its value in the next argument.
  if (arg == "-f" || arg == "-o") {
    if (i + 1 >= argc) throw UsageError{"option '" + std::string(arg) + "' needs a value"};
    inv.given |= opt_stack;
    inv.stack.push_back({arg == "-f" ? StackFlag::file : StackFlag::override_value, argv[++i]});
    return;
  }
  if (arg == "-z") {
    inv.given |= opt_null;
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
  OptionInfo etcd_info{};
  for (const EtcdFlag& f : etcd_flags) {
    if (f.name == name)
      info = &(etcd_info = {f.name, opt_etcd, f.takes_value ? OptionInfo::required : OptionInfo::none});
  }
  for (const WatchFlag& f : watch_flags) {
    if (f.name == name)
      info = &(etcd_info = {f.name, opt_watch, f.takes_value ? OptionInfo::required : OptionInfo::none});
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
      inv.depth = value ? parse_depth(*value) : Invocation{}.depth;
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
    case opt_lock_timeout:
      inv.lock_timeout = parse_seconds(*value);
      break;
    case opt_max_expansion:
      inv.max_bytes = parse_bytes(*value);
      break;
    case opt_schema:
      inv.schema = *value;
      break;
    case opt_etcd:
      set_etcd_flag(inv.etcd, name, value.value_or(""));
      break;
    case opt_watch:
      set_watch_flag(inv.watch, name, value.value_or(""));
      break;
    case opt_stack:
      inv.stack.push_back({name == "file"          ? StackFlag::file
                           : name == "optional"    ? StackFlag::optional_file
                           : name == "dropins"     ? StackFlag::dropins
                           : name == "dropins-for" ? StackFlag::dropins_for
                           : name == "env"         ? StackFlag::env
                                                   : StackFlag::override_value,
                           std::string(*value)});
      break;
    case opt_layer:
      inv.layer = *value;
      break;
    case opt_root:
      inv.root = *value;
      break;
    case opt_max_file_size:
      inv.max_file_bytes = parse_file_size(*value);
      break;
    default:
      break;
  }
}

// check and sample: what --schema, --format and --interpolate allow there.
void validate_schema_use(const Invocation& inv, const CommandInfo& info) {
  // sample takes no operands, so the operand count cannot reveal a missing schema.
  if (info.name == "sample" && !inv.has(opt_schema)) throw UsageError{"sample needs --schema SCHEMA"};
  if (info.name != "check") return;
  if (inv.has(opt_format) && inv.format == "sh")
    throw UsageError{"invalid --format 'sh'; expected lines or json"};
  // Not an entry of option_requirements, because other commands accept --interpolate without a
  // schema.
  if (inv.has(opt_interpolate) && !inv.has(opt_schema))
    throw UsageError{"option '--interpolate' needs '--schema'"};
}

// list and explain: records as lines, NUL-terminated (-z) or one JSON document.
void validate_record_format(const Invocation& inv, const CommandInfo& info) {
  if (info.name != "list" && info.name != "explain") return;
  if (inv.has(opt_format) && inv.format == "sh")
    throw UsageError{"invalid --format 'sh'; expected lines or json"};
  if (inv.has(opt_null) && inv.format == "json")
    throw UsageError{"option '--null' does not apply to --format=json"};
}

std::string usage_line(const CommandInfo& info) {
  std::string line = "Usage: varnelle ";
  line += info.name;
  if (info.options != 0) line += " [OPTIONS]";
  line += ' ';
  line += info.operands;
  return line;
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  for (const CommandInfo& info : command_table) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

Invocation parse_command_line(int argc, char** argv) {
  Invocation inv;
  bool options_done = false;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    try {
      parse_one(argc, argv, i, inv, options_done, have_command);
    } catch (const UsageError& e) {
      // After a bad value such as "--lock-timeout x", i already stands on the value, so the scan
      // resumes behind it and "x" is not mistaken for the command or an operand.
      if (!inv.error) inv.error = e.message;
    }
  }
  return inv;
}

std::variant<varnelle::Override, std::string> read_override(std::string_view text) {
  using namespace varnelle;
  const std::string quoted = "'" + std::string(text) + "'";
  CPResult<Override> read = parse_override(trim_blanks(text));
  if (!read) return "invalid -o " + quoted + "; expected SECTION.OPTION=VALUE";
  Override o = std::move(*read);
  // The blanks next to the "=": the end of the option name, the start of the value (the
  // other ends are the whole text's). A blank beside the "." stays, and is refused below.
  while (!o.option.empty() && (o.option.back() == ' ' || o.option.back() == '\t')) o.option.pop_back();
  o.value = Text(trim_blanks(o.value));
  if (Text p = section_name_problem(o.section); !p.empty())
    return "invalid -o " + quoted + ": cannot hold section " + shown_name(o.section) + ": " + p;
  if (Text p = option_name_problem(o.option); !p.empty())
    return "invalid -o " + quoted + ": cannot hold option " + shown_name(o.option) + ": " + p;
  if (Text p = value_problem(o.value); !p.empty())
    return "invalid -o " + quoted + ": cannot hold the value " + shown_name(o.value) + ": " + p;
  return o;
}

void validate(Invocation& inv, const CommandInfo& info) {
  using namespace varnelle;
  for (const OptionInfo& s : option_table) {
    // --root goes with --dropins-for, wherever a stack is read.
    const unsigned allowed = info.options | global_options | ((info.options & opt_stack) ? opt_root : 0u);
    if (inv.has(s.bit) && !(allowed & s.bit)) {
      throw UsageError{"option '--" + std::string(s.name) + "' does not apply to " + std::string(info.name)};
    }
  }
  validate_etcd(inv, info);
  validate_watch(inv, info.name);
  // A prefix read with --etcd, or a stack, stands in for the FILE operand of the reading
  // commands (open_input builds it in FILE's place after this check).
  const bool stacked = (!inv.etcd.first_flag.empty() && !is_etcd_command(info.name)) || inv.has(opt_stack);
  // A FILE beside the stack flags or an etcd prefix (`get app.ini --env APP s o`) is the
  // stack's bottom layer: one stack, not a FILE and a stack. Only a count one past the
  // command's can say so.
  inv.file_in_stack = stacked && info.max_operands != many && inv.operands.size() == info.max_operands;
  const std::size_t n = inv.operands.size() + (stacked && !inv.file_in_stack ? 1 : 0);
  if (inv.has(opt_stack)) {
    for (const StackFlag& flag : inv.stack) {
      if (flag.kind != StackFlag::override_value) continue;
      if (auto read = read_override(flag.text); std::holds_alternative<std::string>(read))
        throw UsageError{std::get<std::string>(std::move(read))};
    }
    if ((info.name == "set" || info.name == "del") && !inv.has(opt_layer)) {
      throw UsageError{"an edit of a stack needs --layer FILE (the file to write)"};
    }
  }
  if (inv.has(opt_layer) && !inv.has(opt_stack))
    throw UsageError{"option '--layer' needs a stack (-f FILE...)"};
  {
    bool dropins = false, dropins_for = false;
    for (const StackFlag& flag : inv.stack) {
      dropins = dropins || flag.kind == StackFlag::dropins;
      if (flag.kind != StackFlag::dropins_for) continue;
      dropins_for = true;
      // A name relative to the search path, as systemd-analyze cat-config takes it.
      if (flag.text.empty() || flag.text.starts_with('/') || flag.text.ends_with('/') ||
          flag.text.find("/../") != std::string::npos || flag.text.starts_with("../") || flag.text == "..")
        throw UsageError{"invalid --dropins-for '" + flag.text +
                         "'; expected a name relative to /etc, as systemd/journald.conf"};
    }
    if (dropins && dropins_for)
      throw UsageError{"options '--dropins' and '--dropins-for' cannot be combined"};
    if (inv.has(opt_root) && !dropins_for) throw UsageError{"option '--root' needs '--dropins-for'"};
    if (inv.has(opt_root) && inv.root.empty()) throw UsageError{"invalid --root ''; expected a directory"};
  }
  if (n < info.min_operands || n > info.max_operands) {
    throw UsageError{std::string(n < info.min_operands ? "missing operands" : "too many operands") + "\n" +
                     usage_line(info)};
  }
  auto option_name = [](Option bit) {
    for (const OptionInfo& s : option_table) {
      if (s.bit == bit) return s.name;
    }
    return std::string_view();
  };
  for (const OptionRequirement& r : option_requirements) {
    if (inv.has(r.option) && (info.options & r.needs) && !inv.has(r.needs)) {
      throw UsageError{"option '--" + std::string(option_name(r.option)) + "' needs '--" +
                       std::string(option_name(r.needs)) + "'"};
    }
  }
  if (inv.has(opt_all) && inv.has(opt_interpolate))
    throw UsageError{
        "option '--interpolate' does not apply with '--all' (each definition is printed as written)"};
  if (inv.has(opt_type) && inv.type != "bool" && inv.type != "int" && inv.type != "float") {
    throw UsageError{"invalid --type '" + inv.type + "'; expected bool, int or float"};
  }
  if (inv.has(opt_format) && inv.format != "lines" && inv.format != "json" && inv.format != "sh") {
    throw UsageError{"invalid --format '" + inv.format + "'; expected lines, json or sh"};
  }
  if (inv.has(opt_default) && inv.has(opt_type)) {
    ConfigParser holder = set(emptyCP(), default_section, "default", inv.default_text).value();
    if (!typed_get(holder, inv.type, default_section, "default")) {
      throw UsageError{"--default value '" + inv.default_text + "' is not a valid " + inv.type};
    }
  }
  if (inv.has(opt_in_place) && !inv.operands.empty() && inv.operands[0] == "-") {
    throw UsageError{"--in-place needs a file, not standard input"};
  }
  validate_schema_use(inv, info);
  validate_record_format(inv, info);
  if (info.name == "diff") {
    if (inv.has(opt_format) && inv.format == "sh")
      throw UsageError{"invalid --format 'sh'; expected lines or json"};
    if ((!stacked || inv.file_in_stack) && inv.operands[0] == "-" && inv.operands[1] == "-") {
      throw UsageError{"standard input can be only one of the two files"};
    }
  }
  if (info.name == "del" && n == 2 &&
      inv.operands[inv.has(opt_stack) && !inv.file_in_stack ? 0 : 1] == default_section) {
    throw UsageError{"the DEFAULT section cannot be removed (its options can)"};
  }
  if (info.name == "rename" && (inv.operands[1] == default_section || inv.operands[2] == default_section)) {
    throw UsageError{"the DEFAULT section cannot be renamed, nor another section renamed to DEFAULT"};
  }
}

}  // namespace varnelle_cli
