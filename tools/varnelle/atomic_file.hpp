// Replacing a file's content atomically, for the tool's --in-place edits.
// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace varnelle_cli {

/// Replaces the content of the existing file `path` with `content` so that every reader
/// sees either the old file or the new one, never a mix, and a crash leaves one of the
/// two on disk. A symbolic link is followed: its target is replaced and the link stays.
/// The new file is written to a temporary file made with mkstemp in the target's
/// directory, flushed and fsync'ed, given the old file's permission bits (and its owner
/// and group when the process may set them), renamed over the target, and the directory
/// is fsync'ed. On failure the target is untouched, the temporary file is removed, and
/// the result is a one-line reason naming the file; on success it is empty.
std::string replace_file_atomically(const std::string& path, std::string_view content);

}  // namespace varnelle_cli
