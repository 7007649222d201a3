// The sink of the structure grammar that loads a text straight into content, shared by
// readstring's direct path and documents; not installed.
// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/types.hpp>

#include "detail.hpp"
#include "line_grammar.hpp"

namespace varnelle::detail {

// The options of one section are collected in text order as views: names through the
// transform into one buffer, values into the text itself (or, when continuation lines
// join them, into a second buffer). At the section's end they are sorted once by name
// (stably, so that the last of equal names wins), and each name and value is constructed
// exactly once, in its leaf of the map. The buffers are reused from section to section, so
// the steady state allocates only what the content keeps.
class ContentBuilder {
 public:
  explicit ContentBuilder(const CPOptionXform& xform)
      : xform_(xform), builtin_(is_builtin_lowercase(xform)) {}

  /// Sizes the reused buffers for a text of this size at once (within bounds), instead of
  /// growing them step by step: a small file then costs a few allocations beyond what its
  /// content keeps.
  void reserve_for(std::size_t text_size) {
    const auto clamp = [](std::size_t n, std::size_t lo, std::size_t hi) {
      return std::min(std::max(n, lo), hi);
    };
    sections_.reserve(clamp(text_size / 2048, 2, 1024));
    options_.reserve(clamp(text_size / 40, 8, 4096));
    keys_.reserve(clamp(text_size / 40, 8, 4096));
    names_.reserve(clamp(text_size / 3, 64, std::size_t{1} << 16));
    // Names and values beyond 15 bytes take most of a text's bytes, never more.
    arena_.expect(text_size);
  }

  // The grammar's events (line_grammar.hpp); where the lines are does not matter here.
  template <class Line>
  void begin_section(std::string_view name, const Line&, bool) {
    end_section();
    section_ = Text(name);
    in_section_ = true;
  }

  template <class Line>
  void option(std::string_view name, std::string_view value, const Line&) {
    flush_option();
    pending_ = true;
    pending_name_ = name;
    pending_value_ = value;
  }

  template <class Line>
  void continuation(std::string_view text, const Line&) {
    continuations_.push_back(text);
  }

  /// A text that does not fit leaves the builder unfinished; its error comes from the
  /// token path.
  template <class Line>
  void fail(GrammarFault, const Line&) {}

  CPContent finish() {
    end_section();
    if (!strictly_ascending(sections_)) return CPContent::from_unsorted(std::move(sections_));
    return CPContent::from_sorted(std::move(sections_));
  }

 private:
  // Ascending with no name twice: the map can be built as it stands.
  template <class Pairs>
  static bool strictly_ascending(const Pairs& pairs) noexcept {
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      if (!(pairs[i - 1].first < pairs[i].first)) return false;
    }
    return true;
  }

  // One option of the section being read: where its transformed name sits in names_, and
  // its value, in the text or (joined) in joined_.
  struct Option {
    std::size_t name_at, name_size;
    std::size_t value_at;  // an offset into joined_ when value_data is null
    const char* value_data;
    std::size_t value_size;
  };

  struct SortKey {
    std::uint64_t prefix;  // the name's first eight bytes, big-endian, zero-padded
    std::uint32_t index;
  };

  void add_name(std::string_view name) {
    const std::size_t at = names_.size();
    if (!xform_) {
      names_.append(name);
    } else if (builtin_) {
      names_.resize(at + name.size());
      if (!lowercase_ascii(name, names_.data() + at)) {
        names_.resize(at);
        names_.append(lowercase(name));
      }
    } else {
      names_.append(xform_(name));
    }
  }

  void flush_option() {
    if (!pending_) return;
    pending_ = false;
    const std::size_t name_at = names_.size();
    add_name(pending_name_);
    Option o{name_at, names_.size() - name_at, 0, pending_value_.data(), pending_value_.size()};
    if (!continuations_.empty()) {
      o.value_at = joined_.size();
      o.value_data = nullptr;
      joined_.append(pending_value_);
      for (std::string_view piece : continuations_) {
        joined_ += '\n';
        joined_.append(piece);
      }
      o.value_size = joined_.size() - o.value_at;
      continuations_.clear();
    }
    options_.push_back(o);
  }

  std::string_view name_of(const Option& o) const noexcept {
    return std::string_view(names_.data() + o.name_at, o.name_size);
  }
  std::string_view value_of(const Option& o) const noexcept {
    return o.value_data ? std::string_view(o.value_data, o.value_size)
                        : std::string_view(joined_.data() + o.value_at, o.value_size);
  }

  CPOptionMap build_map() {
    // Sort small keys: the prefix settles nearly every comparison, and the index keeps
    // equal names in text order.
    keys_.clear();
    keys_.reserve(options_.size());
    bool ascending = true;
    for (std::size_t i = 0; i < options_.size(); ++i) {
      keys_.push_back(SortKey{key_prefix(name_of(options_[i])), static_cast<std::uint32_t>(i)});
      if (i > 0 && ascending) {
        const SortKey& a = keys_[i - 1];
        const SortKey& b = keys_[i];
        ascending =
            a.prefix < b.prefix || (a.prefix == b.prefix && name_of(options_[i - 1]) < name_of(options_[i]));
      }
    }
    if (!ascending) {
      std::sort(keys_.begin(), keys_.end(), [this](const SortKey& a, const SortKey& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (const int c = name_of(options_[a.index]).compare(name_of(options_[b.index])); c != 0)
          return c < 0;
        return a.index < b.index;
      });
      // Of equal names the last in the text wins.
      std::size_t out = 0;
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        if (k + 1 < keys_.size() && keys_[k + 1].prefix == keys_[k].prefix &&
            name_of(options_[keys_[k + 1].index]) == name_of(options_[keys_[k].index]))
          continue;
        keys_[out++] = keys_[k];
      }
      keys_.resize(out);
    }
    return CPOptionMap::from_sorted_with(keys_.size(), [this](std::size_t k) {
      const Option& o = options_[keys_[k].index];
      return std::pair<CompactText, CompactText>(arena_.make(name_of(o)), arena_.make(value_of(o)));
    });
  }

  void end_section() {
    flush_option();
    if (!in_section_) return;
    CPOptionMap map = options_.empty() ? CPOptionMap() : build_map();
    options_.clear();
    names_.clear();
    joined_.clear();
    sections_.emplace_back(std::move(section_), std::move(map));
    in_section_ = false;
  }

  const CPOptionXform& xform_;
  bool builtin_;
  // The blocks that names and values longer than a handle are copied to, shared by the
  // sections read one after the other; the text itself is not kept.
  TextArena arena_;

  std::vector<std::pair<Text, CPOptionMap>> sections_;
  Text section_;
  bool in_section_ = false;

  std::vector<Option> options_;
  std::vector<SortKey> keys_;
  std::string names_;
  std::string joined_;

  bool pending_ = false;
  std::string_view pending_name_;
  std::string_view pending_value_;
  std::vector<std::string_view> continuations_;
};

}  // namespace varnelle::detail
