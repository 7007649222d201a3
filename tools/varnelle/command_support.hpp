// What the varnelle tool's commands share: how they read their input and report what
// they cannot read.
// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <varnelle/document.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/varnelle.hpp>

#include "cli.hpp"
#include "commands.hpp"

namespace varnelle_cli {

/// How messages name an input: standard input ("-") as the library's positions name it.
std::string shown(const std::string& file);
/// Whether the error is a missing section or option (status 1).
bool is_missing(const varnelle::CPErrorInfo& e);
/// One line naming the file, the section and option, and what went wrong.
Outcome describe(const std::string& file, const varnelle::CPErrorInfo& e, std::string_view section,
                 std::string_view option);

/// A file read and parsed, or a reading command's input as the commands read it.
struct Input {
  std::string file;                        // as given; "-" for standard input
  std::string source;                      // the name positions use
  std::string text;                        // as read, until parse() hands it to doc
  varnelle::ConfigParser cp;               // what it means
  std::optional<varnelle::Document> doc;   // the text with its meaning, for edits and positions
  const varnelle::Layer* layer = nullptr;  // for a FILE read as a stack of one: its layer, of the text

  // The text as read, byte-order mark included.
  [[nodiscard]] std::string_view content() const noexcept {
    if (doc) return doc->text();
    if (layer && layer->text()) return *layer->text();
    return text;
  }
};

/// The input's text with its meaning, for positions: the document an edit parsed, or the
/// one a FILE's layer gives (parsed again, so only when a position is wanted); nullopt for
/// a stack of the stack flags, whose origins say where.
std::optional<varnelle::Document> document_of(const Input& in);
/// Reads FILE ("-": standard input) through the library's reader, under --max-file-size:
/// a regular file only; standard input as it comes. A missing file reads as empty when
/// `missing_is_empty`. The outcome of a failure (status 4), or nullopt.
std::optional<Outcome> read_text(const std::string& file, std::string& text, bool missing_is_empty);
/// Parses in.text into in.doc and in.cp; the outcome of a syntax error (status 3), or nullopt.
std::optional<Outcome> parse(Input& in);
/// How messages name the stack where they would name FILE.
inline const std::string stack_name = "(stack)";
/// Reads and parses FILE into `in` (a missing one as empty when `missing_is_empty`); the
/// outcome of a failure, or nullopt.
std::optional<Outcome> load(const std::string& file, Input& in, bool missing_is_empty = false);
/// A reading command's input as the commands read it.
Input input_of(const CommandInput& input);
/// Runs `body` on the command's input.
Outcome with_input(const CommandInput& input, const std::function<Outcome(Input&)>& body);
/// check --format=json's answer when `file` cannot be read: `failed` (its status and
/// message) with the JSON array of one "unreadable" object on standard output.
Outcome unreadable_as_json(const std::string& file, Outcome failed);
/// A failure to read a value of the input: where the facts place it in the text, as
/// compilers report, else in one line as describe gives it.
Outcome describe_value(const Input& in, const varnelle::CPErrorInfo& e, std::string_view section,
                       std::string_view option, std::string_view type = {});

}  // namespace varnelle_cli
