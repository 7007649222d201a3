// The blocks of a text, from one pass of the structure grammar.
// SPDX-License-Identifier: MIT
#include "blocks.hpp"

#include <unordered_map>
#include <unordered_set>

#include "detail.hpp"
#include "line_grammar.hpp"

namespace varnelle::detail {

namespace {

class BlockBuilder {
 public:
  BlockBuilder(const CPOptionXform& xform, std::optional<std::string_view> only, std::vector<Block>& out)
      : transform_(xform), only_(only), out_(out) {}

  void begin_section(std::string_view name, const TextLines::Line& line, bool leading) {
    out_.push_back(Block{name, line.number, leading, {}});
    collect_ = !only_ || *only_ == name;
  }
  void option(std::string_view name, std::string_view value, const TextLines::Line& line) {
    if (!collect_) return;
    const char* value_start = value.empty() ? line.eol : value.data();
    int column = 1;
    for (const char* p = line.start; p < value_start; ++p)
      column += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    out_.back().options.push_back(
        BlockOption{name, Text(transform_(name)), Text(value), line.number, column});
  }
  void continuation(std::string_view text, const TextLines::Line&) {
    if (!collect_) return;
    Text& value = out_.back().options.back().value;
    value += '\n';
    value.append(text);
  }
  void fail(GrammarFault, const TextLines::Line&) {}

 private:
  NameTransform transform_;
  std::optional<std::string_view> only_;
  std::vector<Block>& out_;
  bool collect_ = false;
};

}  // namespace

std::vector<Block> scan_blocks(std::string_view body, const CPOptionXform& xform,
                               std::optional<std::string_view> only) {
  std::vector<Block> out;
  BlockBuilder builder(xform, only, out);
  TextLines lines(body);
  (void)run_grammar(lines, builder);
  return out;
}

std::vector<ReplacedRun> replaced_runs(const std::vector<Block>& blocks) {
  std::unordered_map<std::string_view, std::size_t> last;  // section -> index of its kept block
  for (std::size_t i = 0; i < blocks.size(); ++i) last[blocks[i].section] = i;
  std::vector<ReplacedRun> out;
  std::unordered_map<std::size_t, std::unordered_set<std::string_view>> kept_keys;
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    const std::size_t kept = last[block.section];
    if (kept == i || block.options.empty()) continue;
    auto [keys, fresh] = kept_keys.try_emplace(kept);
    if (fresh)
      for (const BlockOption& o : blocks[kept].options) keys->second.insert(o.key);
    ReplacedRun run{i, kept, {}};
    seen.clear();
    for (const BlockOption& o : block.options) {
      if (!keys->second.contains(o.key) && seen.insert(o.key).second) run.dropped.push_back(&o);
    }
    if (!run.dropped.empty()) out.push_back(std::move(run));
  }
  return out;
}

}  // namespace varnelle::detail
