// The words of watch's --check-cmd and --reload-cmd: split as a shell splits a command
// line, without running one, and the candidate's path put in place of "{}".
// SPDX-License-Identifier: MIT
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch.hpp"

namespace varnelle_cli {

std::optional<std::vector<std::string>> split_command(std::string_view text, std::string& error) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        error = "an unclosed ' quote";
        return std::nullopt;
      }
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) ++j;
        word += text[j];
      }
      if (j >= text.size()) {
        error = "an unclosed \" quote";
        return std::nullopt;
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        error = "a \\ with nothing after it";
        return std::nullopt;
      }
      word += text[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) {
    error = "no command";
    return std::nullopt;
  }
  return words;
}

std::vector<std::string> substitute_candidate(const std::vector<std::string>& words,
                                              std::string_view candidate) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (std::string word : words) {
    for (std::size_t at = 0; (at = word.find("{}", at)) != std::string::npos; at += candidate.size())
      word.replace(at, 2, candidate);
    out.push_back(std::move(word));
  }
  return out;
}

}  // namespace varnelle_cli
