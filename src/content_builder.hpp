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

// The options of one section are collected in text order, then sorted once by name
// (stably, so that the last of equal names can win) into the map's order.
class ContentBuilder {
 public:
  explicit ContentBuilder(const CPOptionXform& xform) : xform_(xform) {}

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

  struct SortKey {
    std::uint64_t prefix;  // the name's first eight bytes, big-endian, zero-padded
    std::uint32_t index;
  };

  void flush_option() {
    if (!pending_) return;
    pending_ = false;
    // Exactly sized, so the stored value holds no slack.
    Text value = joined_value(pending_value_, continuations_);
    continuations_.clear();
    options_.emplace_back(transform_name(xform_, pending_name_), std::move(value));
  }

  static std::uint64_t prefix_of(std::string_view name) noexcept {
    unsigned char bytes[8] = {};
    std::memcpy(bytes, name.data(), std::min<std::size_t>(name.size(), 8));
    std::uint64_t key = 0;
    for (unsigned char b : bytes) key = (key << 8) | b;
    return key;
  }

  CPOptionMap build_map() {
    if (strictly_ascending(options_)) return CPOptionMap::from_sorted(std::move(options_));

    // Sort small keys instead of the pairs: the prefix settles nearly every comparison,
    // and the index keeps equal names in text order.
    keys_.clear();
    keys_.reserve(options_.size());
    for (std::size_t i = 0; i < options_.size(); ++i) {
      keys_.push_back(SortKey{prefix_of(options_[i].first), static_cast<std::uint32_t>(i)});
    }
    std::sort(keys_.begin(), keys_.end(), [this](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      if (const int c = options_[a.index].first.compare(options_[b.index].first); c != 0) return c < 0;
      return a.index < b.index;
    });
    sorted_.clear();
    sorted_.reserve(options_.size());
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      auto& entry = options_[keys_[k].index];
      // Of equal names the last in the text wins.
      if (k + 1 < keys_.size() && keys_[k + 1].prefix == keys_[k].prefix &&
          options_[keys_[k + 1].index].first == entry.first)
        continue;
      sorted_.push_back(std::move(entry));
    }
    return CPOptionMap::from_sorted(std::move(sorted_));
  }

  void end_section() {
    flush_option();
    if (!in_section_) return;
    CPOptionMap map = options_.empty() ? CPOptionMap() : build_map();
    options_.clear();
    sorted_.clear();
    sections_.emplace_back(std::move(section_), std::move(map));
    in_section_ = false;
  }

  const CPOptionXform& xform_;

  std::vector<std::pair<Text, CPOptionMap>> sections_;
  Text section_;
  bool in_section_ = false;

  // Reused from section to section, so that the steady state allocates only what the
  // content keeps.
  std::vector<std::pair<Text, Text>> options_;
  std::vector<std::pair<Text, Text>> sorted_;
  std::vector<SortKey> keys_;

  bool pending_ = false;
  std::string_view pending_name_;
  std::string_view pending_value_;
  std::vector<std::string_view> continuations_;
};

}  // namespace varnelle::detail
