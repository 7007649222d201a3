// The varnelle tool's diff: what changes in meaning from one input to another.
// SPDX-License-Identifier: MIT
#include "commands.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "changes.hpp"
#include "command_support.hpp"
#include "output.hpp"

namespace varnelle_cli {

using namespace varnelle;

// ---------------------------------------------------------------------------------------
// diff

namespace {

// Where each key is defined on one side: in its text (FILE:LINE of the option's definition
// or the section's header, one pass over the file's records), or, for a stack of the stack
// flags, which has no one text, where the stack's lookup finds an option (FILE:LINE,
// env:NAME, arg:N; a section at no one place).
std::vector<std::string> side_origins(const std::vector<DocumentKey>& keys, const Input& side,
                                      const Layers* stack) {
  const auto shown_at = [](const std::optional<CPPosition>& p) {
    return p ? p->source + ":" + std::to_string(p->line) : std::string();
  };
  std::vector<std::string> at;
  at.reserve(keys.size());
  if (const std::optional<Document> doc = document_of(side)) {
    for (const std::optional<CPPosition>& p : doc->origins(keys)) at.push_back(shown_at(p));
  } else {
    for (const DocumentKey& key : keys) {
      const std::optional<ValueOrigin> from =
          key.option && stack ? stack->origin(key.section, *key.option) : std::nullopt;
      at.push_back(!from            ? std::string()
                   : from->position ? shown_at(from->position)
                                    : to_string(from->origin));
    }
  }
  return at;
}

// Where each change is defined in the old and the new input.
std::vector<ChangeOrigin> change_origins(const std::vector<CPChange>& changes, const Input& a,
                                         const Layers* a_stack, const Input& b, const Layers* b_stack) {
  std::vector<DocumentKey> old_keys;
  std::vector<DocumentKey> new_keys;
  for (const CPChange& c : changes) {
    DocumentKey key{c.section, std::nullopt};
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::SectionRemoved) key.option = c.option;
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded) old_keys.push_back(key);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      new_keys.push_back(key);
  }
  std::vector<std::string> old_at = side_origins(old_keys, a, a_stack);
  std::vector<std::string> new_at = side_origins(new_keys, b, b_stack);
  std::vector<ChangeOrigin> origins(changes.size());
  std::size_t o = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded)
      origins[i].old_side = std::move(old_at[o++]);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      origins[i].new_side = std::move(new_at[n++]);
  }
  return origins;
}

}  // namespace

Outcome run_diff(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& stacked) {
    Input file;
    if (auto failed = load(input.operands[0], file)) return *failed;
    // The input comes first, FILE2 second, unless FILE2 stood before the stack flags
    // (`diff OLD -f NEW`): the sides are in the order written.
    const Input& a = input.stack_is_new ? file : stacked;
    const Input& b = input.stack_is_new ? stacked : file;
    const Layers* a_stack = input.stack_is_new ? nullptr : &*input.stack;
    const Layers* b_stack = input.stack_is_new ? &*input.stack : nullptr;
    const std::vector<CPChange> changes = diff(a.cp, b.cp);
    std::optional<std::vector<ChangeOrigin>> origins;
    if (inv.has(opt_show_origin)) origins = change_origins(changes, a, a_stack, b, b_stack);
    const std::vector<ChangeOrigin>* shown_origins = origins ? &*origins : nullptr;
    Outcome o;
    o.out = inv.format == "json" ? changes_as_json(changes, shown_origins)
                                 : changes_as_lines(changes, shown_origins);
    // As diff(1): 0 when the files mean the same, 1 when they differ.
    o.status = changes.empty() ? exit_ok : exit_not_found;
    return o;
  });
}

}  // namespace varnelle_cli
