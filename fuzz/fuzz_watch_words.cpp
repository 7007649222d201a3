// Fuzzes the splitting of watch's --check-cmd and --reload-cmd into words against a
// small model of the quoting the help describes, and the substitution of the candidate's
// path for "{}": it never splits or joins words, whatever the path holds.
//
// Input: a command line, then after a NUL byte the candidate's path.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../tools/varnelle/watch.hpp"
#include "fuzz_support.hpp"

using namespace varnelle_fuzz;

namespace {

// The quoting of the help, as a state machine over the characters: blanks (space, tab,
// line feed) end a word outside quotes; '...' keeps everything; "..." keeps everything but
// that \" and \\ give " and \; a backslash elsewhere keeps the next character.
std::optional<std::vector<std::string>> model_split(std::string_view s) {
  enum class Mode { plain, single, dquote } mode = Mode::plain;
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (mode) {
      case Mode::plain:
        if (c == ' ' || c == '\t' || c == '\n') {
          if (started) words.push_back(word);
          word.clear();
          started = false;
        } else if (c == '\'') {
          started = true, mode = Mode::single;
        } else if (c == '"') {
          started = true, mode = Mode::dquote;
        } else if (c == '\\') {
          if (i + 1 == s.size()) return std::nullopt;
          started = true, word += s[++i];
        } else {
          started = true, word += c;
        }
        break;
      case Mode::single:
        if (c == '\'') {
          mode = Mode::plain;
        } else {
          word += c;
        }
        break;
      case Mode::dquote:
        if (c == '"') {
          mode = Mode::plain;
        } else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
          word += s[++i];
        } else {
          word += c;
        }
        break;
    }
  }
  if (mode != Mode::plain) return std::nullopt;
  if (started) words.push_back(word);
  if (words.empty()) return std::nullopt;
  return words;
}

Text show_words(const std::vector<std::string>& words) {
  Text out;
  for (const std::string& w : words) out += lit(w) + " ";
  return out;
}

// Each word in single quotes (a quote itself as '\''), blank-separated.
std::string quote_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += '\'';
    for (char c : w) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  return out;
}

std::string replace_all(std::string_view word, std::string_view candidate) {
  std::string out;
  for (;;) {
    const std::size_t at = word.find("{}");
    if (at == std::string_view::npos) break;
    out.append(word.substr(0, at));
    out.append(candidate);
    word.remove_prefix(at + 2);
  }
  out.append(word);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields fields(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string_view command = fields.next();
  const std::string_view candidate = fields.next();

  std::string error;
  const std::optional<std::vector<std::string>> words = varnelle_cli::split_command(command, error);
  const std::optional<std::vector<std::string>> expected = model_split(command);
  FUZZ_CHECK(words.has_value() == expected.has_value(), "a command splits exactly when the model splits it",
             lit(command) + (words ? " split" : " refused: " + error));
  if (!words) {
    FUZZ_CHECK(!error.empty(), "a refused command says why", lit(command));
    return 0;
  }
  FUZZ_CHECK(*words == *expected, "a command splits into the model's words",
             lit(command) + "\ngave " + show_words(*words) + "\nexpected " + show_words(*expected));

  // The words, each quoted, split back into themselves.
  const std::string quoted = quote_words(*words);
  std::string again_error;
  const std::optional<std::vector<std::string>> again = varnelle_cli::split_command(quoted, again_error);
  FUZZ_CHECK(again && *again == *words, "quoted words split back into themselves", lit(quoted));

  // "{}" becomes the candidate inside its own word: as many words, each the word with
  // every "{}" of it replaced, however many blanks or quotes the candidate holds.
  const std::vector<std::string> argv = varnelle_cli::substitute_candidate(*words, candidate);
  FUZZ_CHECK(argv.size() == words->size(), "substitution keeps the number of words",
             show_words(*words) + "with " + lit(candidate));
  for (std::size_t i = 0; i < argv.size(); ++i) {
    FUZZ_CHECK(argv[i] == replace_all((*words)[i], candidate), "substitution replaces each {} of a word",
               lit((*words)[i]) + " with " + lit(candidate) + " gave " + lit(argv[i]));
  }
  return 0;
}
