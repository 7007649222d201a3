// The varnelle tool on repeated sections and the notes of a stack: what it tells on standard
// error about what a stack dropped or guessed, and get --all.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include <varnelle/layers.hpp>

#include "cli.hpp"
#include "commands.hpp"

namespace varnelle_cli {

/// The "varnelle: warning: ..." lines about the stack, one per line: each block of a
/// repeated section whose options a later block of the same name dropped (naming both
/// headers as origins and the dropped options as written), unless its layer merged the
/// blocks (--merge-sections); with `environment`, also the environment's warnings (a
/// variable matching several sections, or none it can name) and notes (a variable that
/// made a new section), each naming the variable. Empty when there is nothing to say.
/// Cost: O(1) for a layer whose loading replaced no block; one more pass of the grammar
/// over the text of one that did (Layer::replaced_sections).
std::string stack_warnings(const varnelle::Layers& stack, bool repeated, bool environment);

/// Whether `text` may hold a block that a later one replaces: a header name seen twice
/// (compared trimmed), or a DEFAULT header. One pass over its lines; false alarms are
/// possible, a repeated section is never missed.
bool may_repeat_sections(std::string_view text);

/// get --all: every definition of OPTION in SECTION across the blocks of repeated sections
/// and the layers, lowest first, one value per line (with --show-origin, its origin and a
/// tab before it; with --type, each converted). No DEFAULT fallback. Status 1 when none
/// (unless --default), 3 for a value that does not convert.
Outcome run_get_all(const Invocation& inv, const CommandInput& input);

}  // namespace varnelle_cli
