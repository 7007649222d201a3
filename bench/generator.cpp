// Deterministic generator of realistic configuration text and of keys to look up in it.
// SPDX-License-Identifier: MIT
#include "generator.hpp"

#include <array>
#include <unordered_set>

namespace varnelle_bench {

namespace {

// Produces configuration text, and keys or options to match, from a seeded Rng, so equal arguments
// give equal bytes. generate_config builds each option from a NameSet name and a generate_value
// value; all_keys scans that text back into keys, and pick_keys samples them. The helpers share
// one Rng by reference, so the number and order of draws is part of the output: one draw added or
// moved changes everything after it. The word table must hold lower-case, non-empty words, since
// append_capitalised shifts the first letter by arithmetic.
constexpr std::array<std::string_view, 64> words = {
    "server", "port",    "host",    "timeout",  "retry",   "cache",  "log",    "level",  "path",    "user",
    "group",  "mode",    "buffer",  "size",     "limit",   "max",    "min",    "worker", "thread",  "pool",
    "queue",  "socket",  "proxy",   "upstream", "backend", "mirror", "region", "zone",   "backup",  "archive",
    "index",  "shard",   "replica", "primary",  "token",   "secret", "cert",   "key",    "auth",    "session",
    "cookie", "header",  "format",  "encoding", "locale",  "output", "input",  "stream", "metrics", "trace",
    "debug",  "verbose", "enable",  "disable",  "allow",   "deny",   "route",  "filter", "rule",    "policy",
    "schema", "table",   "column",  "batch"};

constexpr std::array<std::string_view, 8> tlds = {"org", "net", "com", "io", "dev", "eu", "de", "cloud"};
constexpr std::array<std::string_view, 8> extensions = {".log",  ".conf", ".db",  ".pem",
                                                        ".json", ".sock", ".pid", ".tar.gz"};

// Costs one draw. The view points into the static table, so it stays valid for the whole run.
std::string_view word(Rng& rng) {
  return words[rng.below(words.size())];
}

// The first digit is 1 to 9, so there is no leading zero and the length is exact: digits = 3 gives
// 100 to 999. Even digits = 0 writes one digit.
void append_number(std::string& out, Rng& rng, std::size_t digits) {
  out += static_cast<char>('1' + rng.below(9));
  for (std::size_t i = 1; i < digits; ++i) out += static_cast<char>('0' + rng.below(10));
}

// Needs a non-empty word that starts with a lower-case letter: "port" is appended as "Port".
void append_capitalised(std::string& out, std::string_view w) {
  out += static_cast<char>(w[0] - 'a' + 'A');
  out.append(w.substr(1));
}

// A name of 6 to 24 characters from [A-Za-z0-9_.-], starting with a letter, in one of the
// styles found in real files: snake_case, kebab-case, dotted, camelCase, with digits now and then.
std::string make_name(Rng& rng) {
  const std::size_t length = rng.between(6, 24);
  std::string name;
  const std::size_t style = rng.below(5);
  auto add_word = [&](bool first) {
    const std::string_view w = word(rng);
    // Style 3 capitalises every word but the first and makes no draw for it; style 4 capitalises
    // half of the words, the other styles 15 % of them.
    const bool capital = style == 3 ? !first : (style == 4 ? rng.chance(50) : rng.chance(15));
    if (capital) {
      append_capitalised(name, w);
    } else {
      name.append(w);
    }
  };
  add_word(true);
  // Adds whole pieces until the drawn length is reached or passed; the cut below makes it exact.
  // With length 10 in style 0, "server" grows to "server_timeout" and ends as "server_tim".
  while (name.size() < length) {
    switch (style) {
      case 0:
        name += '_';
        break;
      case 1:
        name += '-';
        break;
      case 2:
        name += '.';
        break;
      case 3:
        break;
      default:
        // Drawn anew for each piece, so one name can mix all three separators.
        name += "_-."[rng.below(3)];
        break;
    }
    if (rng.chance(25)) {
      append_number(name, rng, rng.between(1, 3));
    } else {
      add_word(false);
    }
  }
  // The loop leaves at least length characters, so this only ever shortens, even a lone first
  // word: "encoding" with length 6 becomes "encodi".
  name.resize(length);
  // A name ending in a separator reads oddly; end it with a digit instead.
  if (const char last = name.back(); last == '_' || last == '-' || last == '.') name.back() = '7';
  return name;
}

// Gives paths such as "/etc/cache-42/shard.conf". Length is not limited here; generate_value cuts
// what is too long.
void append_path(std::string& out, Rng& rng) {
  static constexpr std::array<std::string_view, 6> roots = {"/var/lib", "/etc",      "/srv",
                                                            "/opt",     "/home/app", "/usr/local/share"};
  out += roots[rng.below(roots.size())];
  const std::size_t parts = rng.between(1, 5);
  for (std::size_t i = 0; i < parts; ++i) {
    out += '/';
    out += word(rng);
    if (rng.chance(30)) {
      out += '-';
      append_number(out, rng, rng.between(1, 3));
    }
  }
  if (rng.chance(60)) out += extensions[rng.below(extensions.size())];
}

// URLs can hold ":" and "=", which are also option separators, so a reader of the text must split
// a line at the first separator.
void append_url(std::string& out, Rng& rng) {
  out += rng.chance(80) ? "https://" : "http://";
  out += word(rng);
  if (rng.chance(50)) append_number(out, rng, 1);
  out += ".example.";
  out += tlds[rng.below(tlds.size())];
  if (rng.chance(40)) {
    out += ':';
    append_number(out, rng, 4);
  }
  const std::size_t parts = rng.between(0, 4);
  for (std::size_t i = 0; i < parts; ++i) {
    out += '/';
    out += word(rng);
  }
  if (rng.chance(20)) {
    out += '?';
    out += word(rng);
    out += '=';
    append_number(out, rng, rng.between(1, 4));
  }
}

void append_number_value(std::string& out, Rng& rng) {
  switch (rng.below(3)) {
    case 0:
      append_number(out, rng, rng.between(8, 12));
      break;
    case 1:
      append_number(out, rng, rng.between(2, 6));
      out += '.';
      append_number(out, rng, rng.between(2, 6));
      break;
    default:
      out += "0.";
      // The loop stops at 1, so a draw of 5 to 9 writes 4 to 8 zeros: a draw of 5 followed by the
      // number 37 gives "0.000037".
      for (std::size_t i = rng.between(5, 9); i > 1; --i) out += '0';
      append_number(out, rng, rng.between(1, 3));
      break;
  }
}

void append_words(std::string& out, Rng& rng, std::size_t count) {
  // Drawn once for the whole run of words, so a value is either a comma list or plain words, never
  // a mix.
  const bool list = rng.chance(30);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += list ? ", " : " ";
    out += word(rng);
  }
}

void append_host_port(std::string& out, Rng& rng) {
  out += word(rng);
  append_number(out, rng, 1);
  out += ".internal:";
  append_number(out, rng, rng.between(4, 5));
}

// Continuation text: 8 to 60 characters of words, never starting with a comment character.
std::string continuation_text(Rng& rng) {
  std::string text;
  const std::size_t length = rng.between(8, 60);
  while (text.size() < length) {
    if (!text.empty()) text += ' ';
    text += word(rng);
  }
  // The cut may fall in mid-word or just after a space: length 8 turns "timeout port" into
  // "timeout " and the next loop drops the blank. That loop ends because the text starts with a
  // word.
  text.resize(length);
  while (text.back() == ' ') text.pop_back();
  return text;
}

// Distinct names for one section, compared after lower-casing (the parsers under test
// lower-case option names, and a clash would change the option count).
class NameSet {
 public:
  // Draws names until one is new, and returns it as spelled. A rejected name has used up draws
  // too, so the names already held affect all later output.
  std::string fresh(Rng& rng) {
    for (;;) {
      std::string name = make_name(rng);
      if (seen_.insert(ascii_lower(name)).second) return name;
    }
  }
  // Called at the start of each section, which lets the same name appear in several sections.
  void clear() { seen_.clear(); }
  void reserve(std::size_t n) { seen_.reserve(n); }

 private:
  // Holds the lower-cased forms, so "Cache_log" blocks "cache_log".
  std::unordered_set<std::string> seen_;
};

// The index at the end, as in "Cache.zone-12", keeps section names distinct even when both words
// repeat.
std::string section_name(Rng& rng, std::size_t index) {
  std::string name;
  const std::string_view w = word(rng);
  if (rng.chance(40)) {
    append_capitalised(name, w);
  } else {
    name.append(w);
  }
  name += ".-_"[rng.below(3)];
  name += word(rng);
  name += '-';
  name += std::to_string(index);
  return name;
}

// Returns a view into the argument's own storage; a blank line gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cases 4 and 5 both fall to the default, so a third of the values are words and a sixth each are
// paths, URLs, numbers and hosts.
std::string generate_value(Rng& rng) {
  std::string value;
  switch (rng.below(6)) {
    case 0:
      append_path(value, rng);
      break;
    case 1:
      append_url(value, rng);
      break;
    case 2:
      append_number_value(value, rng);
      break;
    case 3:
      append_host_port(value, rng);
      break;
    default:
      append_words(value, rng, rng.between(2, 12));
      break;
  }
  // Short results are padded with words: "log key" has 7 characters and might become "log key
  // port".
  while (value.size() < 8) {
    value += ' ';
    value += word(rng);
  }
  // Cutting at 80 can leave a comma or space at the end, which the next loop removes, so a parser
  // that trims values has nothing to strip.
  if (value.size() > 80) value.resize(80);
  while (value.back() == ' ' || value.back() == ',') value.pop_back();
  if (value.size() < 8) value += "-default";
  return value;
}

// The full dialect makes extra draws, so one seed gives different names and values in the two
// dialects, not one configuration in two spellings.
std::string generate_config(std::size_t target_bytes, bool with_continuations, std::uint64_t seed) {
  Rng rng(seed);
  std::string out;
  out.reserve(target_bytes + 256);
  NameSet names;
  std::size_t section_index = 0;
  // Size is checked only between entries, so an option is finished with its continuation lines. A
  // target of 0 gives an empty text, a target of 1 gives "[DEFAULT]" and a blank line.
  while (out.size() < target_bytes) {
    if (section_index == 0) {
      out += "[DEFAULT]\n";
    } else {
      out += '[';
      out += section_name(rng, section_index);
      out += "]\n";
    }
    // "DEFAULT" holds a few shared settings; the other sections about 100 options each.
    const std::size_t count = section_index == 0 ? rng.between(8, 12) : rng.between(90, 110);
    names.clear();
    for (std::size_t i = 0; i < count && out.size() < target_bytes; ++i) {
      if (rng.chance(5)) {
        out += (with_continuations && rng.chance(50)) ? "; " : "# ";
        append_words(out, rng, rng.between(3, 10));
        out += '\n';
      }
      if (rng.chance(1)) out += '\n';
      out += names.fresh(rng);
      if (with_continuations) {
        static constexpr std::array<std::string_view, 4> separators = {" = ", "=", ": ", " : "};
        out += separators[rng.below(separators.size())];
      } else {
        out += rng.chance(75) ? " = " : "=";
      }
      out += generate_value(rng);
      out += '\n';
      if (with_continuations && rng.chance(10)) {
        for (std::size_t lines = rng.between(1, 2); lines > 0; --lines) {
          // The indent is what marks a continuation; all_keys skips lines by it.
          out += rng.chance(80) ? "    " : "\t";
          out += continuation_text(rng);
          out += '\n';
        }
      }
    }
    out += '\n';
    ++section_index;
  }
  return out;
}

// Reads only the layout generate_config writes: names without separators, headers with a closing
// bracket, continuations indented.
std::vector<ConfigKey> all_keys(std::string_view text) {
  std::vector<ConfigKey> keys;
  std::string section = "DEFAULT";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == ' ' || line[0] == '\t' || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // For "[DEFAULT]" the bracket is at 8, so 7 characters are taken from position 1.
      section = std::string(line.substr(1, line.find(']') - 1));
      continue;
    }
    // In "Log_path = /etc/x" the separator is at 9, and trimming "Log_path " gives the name.
    const std::size_t sep = line.find_first_of(":=");
    keys.push_back({section, std::string(trim(line.substr(0, sep)))});
  }
  return keys;
}

std::vector<ConfigKey> pick_keys(std::string_view text, std::size_t count, std::uint64_t seed) {
  const std::vector<ConfigKey> all = all_keys(text);
  std::vector<ConfigKey> picked;
  // Without keys, below(0) would divide by zero, so the result is empty whatever count asks for.
  if (all.empty()) return picked;
  picked.reserve(count);
  Rng rng(seed);
  for (std::size_t i = 0; i < count; ++i) picked.push_back(all[rng.below(all.size())]);
  return picked;
}

std::vector<std::pair<std::string, std::string>> generate_options(std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  NameSet names;
  names.reserve(count);
  std::vector<std::pair<std::string, std::string>> options;
  options.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The name needs its own statement: as two arguments of one call, the name and value could
    // draw from rng in either order, depending on the compiler.
    std::string name = names.fresh(rng);
    options.emplace_back(std::move(name), generate_value(rng));
  }
  return options;
}

}  // namespace varnelle_bench
