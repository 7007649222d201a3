// The varnelle tool's edits: set, del, rename, merge, each written as --in-place writes.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "atomic_file.hpp"
#include "command_support.hpp"
#include "diagnostics.hpp"
#include "output.hpp"
#include "repeated.hpp"

namespace varnelle_cli {

using namespace varnelle;

namespace {

// ---------------------------------------------------------------------------------------
// Editing

// An edit maps the loaded file to the edited document (the same one when nothing
// changes), or fails.
using Edit = std::function<std::variant<Document, Outcome>(const Input&)>;

// The offset of line `line` (from 1) of `text`, lines ending at LF, CR LF or a lone CR as
// the format ends them; the text's size past its last line.
std::size_t line_start(std::string_view text, std::size_t line) {
  std::size_t at = 0;
  std::size_t next_cr = text.find('\r');
  for (std::size_t n = 1; n < line; ++n) {
    if (next_cr != std::string_view::npos && next_cr < at) next_cr = text.find('\r', at);
    const std::size_t eol = std::min({text.find('\n', at), next_cr, text.size()});
    if (eol == text.size()) return text.size();
    at = eol + 1;
    if (text[eol] == '\r' && at < text.size() && text[at] == '\n') ++at;
  }
  return at;
}

// The offset in `whole` of byte `at` of `part`, a text that holds every line of `whole`
// it holds at the same line and column (as sections_only() gives it).
std::size_t offset_in_whole(std::string_view part, std::size_t at, std::string_view whole) {
  std::size_t line = 1;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (part[i] == '\n' || (part[i] == '\r' && (i + 1 == part.size() || part[i + 1] != '\n'))) {
      ++line;
      begin = i + 1;
    }
  }
  return line_start(whole, line) + (at - begin);
}

// `whole` with the change that turned `before` into `after` (texts of the blocks of one
// section, as sections_only() gives them) made to it: the bytes between their common
// start and end replaced.
Text splice(std::string_view whole, std::string_view before, std::string_view after) {
  std::size_t prefix = 0;
  const std::size_t most = std::min(before.size(), after.size());
  while (prefix < most && before[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < most - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
    ++suffix;
  const std::size_t from = offset_in_whole(before, prefix, whole);
  const std::size_t to = offset_in_whole(before, before.size() - suffix, whole);
  Text out;
  out.reserve(whole.size() - (to - from) + (after.size() - suffix - prefix));
  out.append(whole.substr(0, from));
  out.append(after.substr(prefix, after.size() - suffix - prefix));
  out.append(whole.substr(to));
  return out;
}

// Whether `section` has an option with a value on its name's line: an edit there writes a
// new line in the style of the section's own lines (the separator and blanks of such an
// option), never in that of the first option of the whole file.
bool shows_a_value(const ConfigParser& cp, std::string_view section) {
  const CPOptionMap* options = cp.content.find(section);
  if (!options) return false;
  for (const auto& [name, value] : *options) {
    if (!value.empty() && value.front() != '\n') return true;
  }
  return false;
}

// Applies `edit` to FILE: prints the new text (or with --diff the change), or with
// --in-place replaces FILE under its lock (and with --diff prints the change). A FILE that
// does not exist reads as empty when `create`, and --in-place then creates it. With
// `only`, an edit of that section alone that writes no value of several lines (whose
// indentation follows the file's first continuation line): under --in-place, when the file
// repeats no section and has that one, the edit is made to a document of that section's block (and
// DEFAULT), and the file written is the old text with that change spliced in, never the
// whole file parsed.
Outcome run_edit(const Invocation& inv, const std::string& file, bool create, const Edit& edit,
                 std::optional<std::string_view> only = std::nullopt) {
  const WriteMode mode = inv.has(opt_overwrite) ? WriteMode::overwrite : WriteMode::replace;
  // A missing FILE that another program creates while this edit is being made: the edit
  // starts again on what that program wrote, as a locked edit would have waited for it.
  for (int attempt = 0;; ++attempt) {
    Input in;
    in.file = file;
    in.source = shown(file);
    LockedFile::Failure failure;
    std::optional<LockedFile> locked =
        inv.has(opt_in_place)
            ? LockedFile::open(file, inv.lock_timeout, create, mode, failure, read_limits().max_file_bytes)
            : std::nullopt;
    bool part = false;
    if (inv.has(opt_in_place)) {
      if (!locked) return fail(exit_io, failure.message);
      const std::string& content = locked->content();
      if (only && *only != default_section && !may_repeat_sections(content)) {
        if (std::optional<Text> reduced = sections_only(content, std::span(&*only, 1))) {
          in.text = std::move(*reduced);
          part = true;
          if (auto failed = parse(in)) return *failed;
          // A new section goes at the end of the whole file, and takes its style from the
          // first option of the file, as can a section none of whose options has a value on
          // its line: those edits read the file whole.
          if (!shows_a_value(in.cp, *only)) {
            part = false;
            in.doc.reset();
          }
        }
      }
      if (!part) {
        in.text = content;
        if (auto failed = parse(in)) return *failed;
      }
    } else if (auto failed = load(file, in, create)) {
      return *failed;
    }
    std::variant<Document, Outcome> result = edit(in);
    if (Outcome* failed = std::get_if<Outcome>(&result)) return std::move(*failed);
    const Document& edited = std::get<Document>(result);
    if (part) {
      // The section's document and its edit read back as edited, and the whole text
      // with the change spliced in holds that same edited section: else nothing is written.
      const std::string& content = locked->content();
      const std::string_view part_before = in.doc->text();
      Outcome o;
      if (edited.text() == part_before) return o;
      const CPResult<ConfigParser> reread = readstring(emptyCP(), without_bom(edited.text()));
      Text whole = splice(content, part_before, edited.text());
      const std::optional<Text> check = sections_only(whole, std::span(&*only, 1));
      if (!reread || reread->content != edited.parser().content || !check || *check != edited.text()) {
        return fail(exit_malformed,
                    shown(file) + ": the edited text would not read back as edited; nothing was written");
      }
      if (inv.has(opt_diff)) o.out = unified_diff(content, whole, in.source, in.source);
      if (auto failure = locked->replace(whole)) {
        if (failure->raced && attempt < 100) continue;
        return fail(exit_io, failure->message);
      }
      return o;
    }
    const Text& text = edited.text();
    // Under the lock, the text read stays in `locked`: the document it was parsed into
    // (its own copy of the text, and its line records) can go before the text is read
    // again, which keeps the peak of a large edit down.
    if (locked) in.doc.reset();
    const std::string_view before = locked ? std::string_view(locked->content()) : in.content();
    // The edits keep the text and its meaning in step; read the new text once more anyway
    // before it can replace anything, so that a fault there cannot write a file that means
    // something else than the edit says. Its meaning is all that is compared, so loading
    // it is enough: no second document.
    if (text != before) {
      const CPResult<ConfigParser> reread = readstring(emptyCP(), without_bom(text));
      if (!reread || reread->content != edited.parser().content) {
        return fail(exit_malformed,
                    shown(file) + ": the edited text would not read back as edited; nothing was written");
      }
    }
    Outcome o;
    if (inv.has(opt_diff)) o.out = unified_diff(before, text, in.source, in.source);
    if (!locked) {
      if (!inv.has(opt_diff)) o.out = text;
      return o;
    }
    // Nothing changed: the file stays as it is, inode and modification time included.
    if (text == before && !locked->created()) return o;
    if (auto failure = locked->replace(text)) {
      if (failure->raced && attempt < 100) continue;
      return fail(exit_io, failure->message);
    }
    return o;
  }
}

// The value `section` itself holds for `option` (no DEFAULT fallback), or nullptr.
const CompactText* own_value(const ConfigParser& cp, std::string_view section, std::string_view option) {
  const CPOptionMap* options = cp.content.find(section);
  if (!options) return nullptr;
  return options->find(transform_option_name(cp.optionxform, option));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// set, del, merge

Outcome run_set(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const std::string& option = input.operands[1];
  const std::string& value = input.operands[2];
  const bool create = !inv.has(opt_existing);
  // A new drop-in of a stack whose directory is not there yet, as systemctl edit makes it.
  if (!input.make_directory.empty() && inv.has(opt_in_place) && create &&
      ::mkdir(input.make_directory.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(exit_io, "cannot make the drop-in directory " + input.make_directory + ": " +
                             std::error_code(errno, std::system_category()).message());
  }
  Outcome o = run_edit(
      inv, input.file, create,
      [&](const Input& in) -> std::variant<Document, Outcome> {
        const ConfigParser& cp = in.cp;
        // Only a name that is not in the file yet has to be written, so only such a name has to
        // be one that reads back: an existing [ ] section can still be edited.
        const bool section_exists = section == default_section || has_section(cp, section);
        if (Text p = section_exists ? Text() : section_name_problem(section); !p.empty()) {
          return fail(exit_malformed,
                      shown(in.file) + ": set: cannot write section " + shown_name(section) + ": " + p);
        }
        const CompactText* current = own_value(cp, section, option);
        if (Text p = current ? Text() : option_name_problem(transform_option_name(cp.optionxform, option));
            !p.empty()) {
          return fail(exit_malformed,
                      shown(in.file) + ": set: cannot write option " + shown_name(option) + ": " + p);
        }
        if (Text p = value_problem(value); !p.empty()) {
          return fail(exit_malformed,
                      shown(in.file) + ": set: cannot write the value " + shown_name(value) + ": " + p);
        }
        if (inv.has(opt_existing) && !current) {
          if (!has_section(cp, section) && section != default_section) {
            return describe(in.file, CPErrorInfo{NoSection(Text(section)), Text(locations::set)}, section,
                            option);
          }
          return describe(in.file, CPErrorInfo{NoOption(Text(option)), Text(locations::set)}, section,
                          option);
        }
        if (current && *current == value) return *in.doc;
        Document doc = *in.doc;
        if (section != default_section && !has_section(cp, section)) {
          CPResult<Document> added = doc.add_section(section);
          if (!added) return describe(in.file, added.error(), section, option);
          doc = std::move(*added);
        }
        CPResult<Document> edited = doc.set(section, option, value);
        if (!edited) return describe(in.file, edited.error(), section, option);
        return std::move(*edited);
      },
      value.find_first_of("\r\n") == std::string::npos ? std::optional<std::string_view>(section)
                                                       : std::nullopt);
  if (o.status == exit_ok && input.layered) {
    // A layer above the edited file that defines the option in that section still wins.
    const std::vector<ValueOrigin> all = input.layered->definitions(section, option);
    for (auto d = all.rbegin(); d != all.rend(); ++d) {
      if (d->via_default || d->layer < input.above) continue;
      o.err += "varnelle: warning: " +
               safe_message(section + "." + option + " set in " + input.file + " is hidden by " +
                            to_string(d->origin) + ", a higher layer of the stack") +
               "\n";
      break;
    }
  }
  return o;
}

Outcome run_del(const Invocation& inv, const CommandInput& input) {
  const std::string& section = input.operands[0];
  const bool whole_section = input.operands.size() == 1;
  const std::string option = whole_section ? std::string() : input.operands[1];
  // With --if-exists, a FILE that does not exist has nothing to delete either.
  struct stat st {};
  if (inv.has(opt_if_exists) && input.file != "-" && ::stat(input.file.c_str(), &st) != 0 &&
      errno == ENOENT) {
    return Outcome{};
  }
  return run_edit(inv, input.file, false, [&](const Input& in) -> std::variant<Document, Outcome> {
    CPResult<Document> edited =
        whole_section ? in.doc->remove_section(section) : in.doc->remove_option(section, option);
    if (!edited) {
      if (inv.has(opt_if_exists) && is_missing(edited.error())) return *in.doc;
      return describe(in.file, edited.error(), section, option);
    }
    return std::move(*edited);
  });
}

Outcome run_rename(const Invocation& inv, const CommandInput&) {
  const std::string& section = inv.operands[1];
  const std::string& new_name = inv.operands[2];
  return run_edit(inv, inv.operands[0], false, [&](const Input& in) -> std::variant<Document, Outcome> {
    CPResult<Document> renamed = in.doc->rename_section(section, new_name);
    if (renamed) return std::move(*renamed);
    const CPErrorInfo& e = renamed.error();
    if (e.data.kind == CPErrorKind::SectionAlreadyExists) {
      return fail(exit_malformed, shown(in.file) + ": cannot rename section " + shown_name(section) + " to " +
                                      shown_name(new_name) + ": that section exists");
    }
    if (e.data.kind == CPErrorKind::OtherProblem) {
      return fail(exit_malformed, shown(in.file) + ": rename: cannot write section " + shown_name(new_name) +
                                      ": " + section_name_problem(new_name));
    }
    return describe(in.file, e, section, "");
  });
}

Outcome run_merge(const Invocation& inv, const CommandInput&) {
  // The later files are read first: with --in-place, FILE stays locked for no longer than
  // the edit itself takes.
  std::vector<Input> others(inv.operands.size() - 1);
  for (std::size_t k = 1; k < inv.operands.size(); ++k) {
    if (auto failed = load(inv.operands[k], others[k - 1])) return *failed;
  }
  if (!inv.has(opt_in_place) && !inv.has(opt_diff)) {
    Input in;
    if (auto failed = load(inv.operands[0], in)) return *failed;
    ConfigParser merged = in.cp;
    for (const Input& other : others) merged = merge(merged, other.cp);
    Outcome o;
    o.out = to_string(merged);
    return o;
  }
  // As edits of FILE's text, in one pass: every section of the others is added where FILE
  // lacks it, and every option they set is set, so that FILE comes to mean what merge()
  // gives.
  return run_edit(inv, inv.operands[0], false, [&](const Input& in) -> std::variant<Document, Outcome> {
    DocumentEditor editor(*in.doc);
    for (const Input& other : others) {
      // A new option is written as the other file spells it, as set writes it as given:
      // the spelling of each kept definition, by section and stored name.
      std::map<std::pair<std::string_view, Text>, Text> spelled;
      const std::vector<DocumentEntry> entries = other.doc->entries();
      for (const DocumentEntry& e : entries) {
        if (e.kind != DocumentEntry::Kind::option || !e.kept) continue;
        Text stored = other.cp.optionxform ? other.cp.optionxform(e.name) : e.name;
        if (stored != e.name)
          spelled.emplace(std::pair{std::string_view(e.section), std::move(stored)}, e.name);
      }
      for (const auto& [section, opts] : other.cp.content) {
        if (section != default_section && !has_section(editor.parser(), section)) {
          CPResult<bool> added = editor.add_section(section);
          if (!added) return describe(other.file, added.error(), section, "");
        }
        for (const auto& [stored_name, value] : opts) {
          const CompactText* current = own_value(editor.parser(), section, stored_name);
          if (current && *current == value) continue;
          const auto spelling = spelled.find(std::pair{std::string_view(section), stored_name});
          std::string_view name =
              spelling == spelled.end() ? stored_name.view() : std::string_view(spelling->second);
          CPResult<bool> edited = editor.set(section, name, value);
          if (!edited) return describe(other.file, edited.error(), section, name);
        }
      }
    }
    return std::move(editor).finish();
  });
}

}  // namespace varnelle_cli
