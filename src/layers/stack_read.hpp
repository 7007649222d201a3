// What the layered stack and its live form share: the stack's state and the reading of
// its sources one at a time.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <varnelle/file_read.hpp>
#include <varnelle/layers.hpp>

#include "input.hpp"

namespace varnelle {

struct Source::Definition {
  struct TextDef {
    Text text, name;
    ReadOptions read{};
  };
  struct FileDef {
    std::filesystem::path path;
    bool required;
    ReadOptions read{};
  };
  struct DropinDef {
    std::vector<std::filesystem::path> directories;
    // When not empty, the directories and their links are resolved beneath it.
    std::filesystem::path root = {};
    ReadOptions read{};
  };
  struct EnvDef {
    Text prefix;
    std::optional<std::vector<std::pair<Text, Text>>> variables;
  };
  struct OverrideDef {
    std::vector<Override> overrides;
  };
  struct ExternalDef {
    std::shared_ptr<LayerSource> source;
  };
  struct LayerDef {
    Layer layer;
  };
  std::variant<TextDef, FileDef, DropinDef, EnvDef, OverrideDef, ExternalDef, LayerDef> what;
};

struct Layers::State {
  ConfigParser settings;
  ConfigParser parser;
  std::vector<Layer> layers;
  std::vector<std::size_t> source_of;  // for each layer, the index of its source
  std::vector<Source> sources;
  std::vector<LayerNote> skipped;
  std::vector<LayerNote> warnings;
  std::vector<LayerNote> notes;  // environment variables that made a new section
};

namespace detail {

// The library's own way into the states behind Layer, Layers and Source, which their
// users never see.
struct LayersAccess {
  static const Layer::State& state(const Layer& layer) noexcept { return *layer.state_; }
  static Layer layer(std::shared_ptr<const Layer::State> state) noexcept { return Layer(std::move(state)); }
  static const Layers::State& state(const Layers& layers) noexcept { return *layers.state_; }
  static Layers layers(std::shared_ptr<const Layers::State> state) noexcept {
    return Layers(std::move(state));
  }
  static const Source::Definition& definition(const Source& source) noexcept { return *source.definition_; }
};

// How read_source reads: building reads every file; a live reload keeps the layer of a
// file whose status did not change and the layers of sources it does not read again.
struct ReadHooks {
  // The file's layer, nullopt when it does not exist, or the error naming it.
  // `stamp`, when it exists, is the file's status as a listing just took it.
  std::function<CPResult<std::optional<Layer>>(const std::filesystem::path&, LayerKind,
                                               const detail::FileStamp& stamp, const ReadOptions&)>
      file;
  // The layers the source gave before, when it is not to be read again.
  std::function<std::optional<std::vector<Layer>>(std::size_t source)> kept;
  // An outside source's layer.
  std::function<CPResult<Layer>(std::size_t source, LayerSource&)> external;
};

// Reads one source's layers onto the end of `st` (the source at `index` of the stack).
CPResult<bool> read_stack_source(const Source& source, std::size_t index, Layers::State& st,
                                 const ReadHooks& hooks, std::size_t max_bytes = default_max_file_bytes);

// The layer of a file's text, named by its path.
CPResult<Layer> read_file_text_layer(const std::filesystem::path& path, Text text, LayerKind kind,
                                     const ConfigParser& settings, const ReadOptions& options = {});

// The parser of a stack: `settings` holding the layers folded together (a later layer
// wins).
ConfigParser fold_stack(const ConfigParser& settings, const std::vector<Layer>& layers);

}  // namespace detail
}  // namespace varnelle
