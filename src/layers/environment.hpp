// The environment layer of a stack: variables PREFIX__SECTION__OPTION read into values,
// their section pieces matched against the sections of the layers below; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <varnelle/layers.hpp>

namespace varnelle::detail {

/// The layer of the variables under `prefix` (from `variables`, or the process's
/// environment when nullopt), each section piece matched against the sections of
/// `below` (the settings' content and the layers under this one). Variables it skips, and
/// section pieces that match more than one section, go to `warnings`; section pieces that
/// match none (a new section) go to `notes`.
Layer environment_layer(const Text& prefix,
                        const std::optional<std::vector<std::pair<Text, Text>>>& variables,
                        const ConfigParser& settings, std::span<const Layer> below,
                        std::vector<LayerNote>& warnings, std::vector<LayerNote>& notes);

}  // namespace varnelle::detail
