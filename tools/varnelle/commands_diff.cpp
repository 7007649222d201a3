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

// Where each change is defined in the two texts: the option's definition, or the
// section's header; one pass over each file's records.
std::vector<ChangeOrigin> change_origins(const std::vector<CPChange>& changes, const Input& a,
                                         const Layers& a_stack, const Input& b) {
  std::vector<DocumentKey> old_keys;
  std::vector<DocumentKey> new_keys;
  for (const CPChange& c : changes) {
    DocumentKey key{c.section, std::nullopt};
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::SectionRemoved) key.option = c.option;
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded) old_keys.push_back(key);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      new_keys.push_back(key);
  }
  const auto shown_at = [](const std::optional<CPPosition>& p) {
    return p ? p->source + ":" + std::to_string(p->line) : std::string();
  };
  std::vector<std::string> old_at;
  old_at.reserve(old_keys.size());
  if (const std::optional<Document> a_doc = document_of(a)) {
    for (const std::optional<CPPosition>& p : a_doc->origins(old_keys)) old_at.push_back(shown_at(p));
  } else {
    // A stack of the stack flags has no one text: an option is where the stack's lookup
    // finds it (FILE:LINE, env:NAME, arg:N), a section at no one place.
    for (const DocumentKey& key : old_keys) {
      const std::optional<ValueOrigin> from =
          key.option ? a_stack.origin(key.section, *key.option) : std::nullopt;
      old_at.push_back(!from            ? std::string()
                       : from->position ? shown_at(from->position)
                                        : to_string(from->origin));
    }
  }
  const std::vector<std::optional<CPPosition>> new_at = b.doc->origins(new_keys);
  std::vector<ChangeOrigin> origins(changes.size());
  std::size_t o = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const CPChange& c = changes[i];
    if (c.kind != CPChangeKind::SectionAdded && c.kind != CPChangeKind::OptionAdded)
      origins[i].old_side = std::move(old_at[o++]);
    if (c.kind != CPChangeKind::SectionRemoved && c.kind != CPChangeKind::OptionRemoved)
      origins[i].new_side = shown_at(new_at[n++]);
  }
  return origins;
}

}  // namespace

Outcome run_diff(const Invocation& inv, const CommandInput& input) {
  return with_input(input, [&](Input& a) {
    Input b;
    if (auto failed = load(input.operands[0], b)) return *failed;
    const std::vector<CPChange> changes = diff(a.cp, b.cp);
    std::optional<std::vector<ChangeOrigin>> origins;
    if (inv.has(opt_show_origin)) origins = change_origins(changes, a, *input.stack, b);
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
