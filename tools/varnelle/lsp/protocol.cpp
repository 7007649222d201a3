// Analysis values to protocol JSON and back.
// SPDX-License-Identifier: MIT
#include "lsp/protocol.hpp"

#include <cstdint>
#include <limits>

namespace varnelle::lsp {

using nlohmann::json;

namespace {

std::optional<std::uint32_t> unsigned_field(const json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  }
  const auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

int completion_kind(CompletionKind k) {
  switch (k) {
    case CompletionKind::section:
      return 9;  // Module
    case CompletionKind::option:
      return 10;  // Property
    case CompletionKind::value:
      return 12;  // Value
    case CompletionKind::reference:
      return 18;  // Reference
  }
  return 1;
}

}  // namespace

std::optional<Position> position_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto line = unsigned_field(j, "line");
  const auto character = unsigned_field(j, "character");
  if (!line || !character) return std::nullopt;
  return Position{*line, *character};
}

std::optional<Range> range_from_json(const json& j) {
  if (!j.is_object() || !j.contains("start") || !j.contains("end")) return std::nullopt;
  const auto start = position_from_json(j["start"]);
  const auto end = position_from_json(j["end"]);
  if (!start || !end) return std::nullopt;
  return Range{*start, *end};
}

json to_json(Position p) {
  return json{{"line", p.line}, {"character", p.character}};
}

json to_json(const Range& r) {
  return json{{"start", to_json(r.start)}, {"end", to_json(r.end)}};
}

json to_json(const Location& l) {
  return json{{"uri", l.uri}, {"range", to_json(l.range)}};
}

json to_json(const Diagnostic& d) {
  json j{{"range", to_json(d.range)},
         {"severity", static_cast<int>(d.severity)},
         {"source", "varnelle"},
         {"message", d.message}};
  if (!d.code.empty()) j["code"] = d.code;
  if (!d.related.empty()) {
    json related = json::array();
    for (const RelatedInformation& r : d.related)
      related.push_back(json{{"location", to_json(r.location)}, {"message", r.message}});
    j["relatedInformation"] = std::move(related);
  }
  return j;
}

json to_json(const TextEdit& e) {
  return json{{"range", to_json(e.range)}, {"newText", e.new_text}};
}

json to_json(const CompletionItem& c) {
  json j{{"label", c.label}, {"kind", completion_kind(c.kind)}, {"textEdit", to_json(c.edit)}};
  if (!c.detail.empty()) j["detail"] = c.detail;
  if (!c.documentation.empty()) j["documentation"] = json{{"kind", "markdown"}, {"value", c.documentation}};
  return j;
}

json to_json(const Hover& h) {
  return json{{"contents", json{{"kind", "markdown"}, {"value", h.markdown}}}, {"range", to_json(h.range)}};
}

json to_json(const Symbol& s) {
  json j{{"name", s.name.empty() ? std::string("(unnamed)") : s.name},
         {"kind", s.kind == Symbol::Kind::section ? 2 /* Module */ : 7 /* Property */},
         {"range", to_json(s.range)},
         {"selectionRange", to_json(s.selection)}};
  if (!s.detail.empty()) j["detail"] = s.detail;
  if (!s.children.empty()) {
    json children = json::array();
    for (const Symbol& c : s.children) children.push_back(to_json(c));
    j["children"] = std::move(children);
  }
  return j;
}

namespace {

void append_string(std::string& out, const std::string& text) {
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

void append_position(std::string& out, Position p) {
  out += "{\"line\":";
  out += std::to_string(p.line);
  out += ",\"character\":";
  out += std::to_string(p.character);
  out += '}';
}

}  // namespace

std::string completion_list_text(const std::vector<CompletionItem>& items, bool documentation,
                                 const std::string& data) {
  std::string out = "{\"isIncomplete\":false,\"items\":[";
  out.reserve(items.size() * 160);
  bool first = true;
  for (const CompletionItem& c : items) {
    if (!first) out += ',';
    first = false;
    out += "{\"label\":";
    append_string(out, c.label);
    out += ",\"kind\":";
    out += std::to_string(completion_kind(c.kind));
    if (!c.detail.empty()) {
      out += ",\"detail\":";
      append_string(out, c.detail);
    }
    if (!c.documentation.empty()) {
      if (documentation) {
        out += ",\"documentation\":{\"kind\":\"markdown\",\"value\":";
        append_string(out, c.documentation);
        out += '}';
      } else {
        out += ",\"data\":";
        out += data;
      }
    }
    out += ",\"textEdit\":{\"range\":{\"start\":";
    append_position(out, c.edit.range.start);
    out += ",\"end\":";
    append_position(out, c.edit.range.end);
    out += "},\"newText\":";
    append_string(out, c.edit.new_text);
    out += "}}";
  }
  out += "]}";
  return out;
}

json workspace_edit(const std::string& uri, const std::vector<TextEdit>& edits) {
  json list = json::array();
  for (const TextEdit& e : edits) list.push_back(to_json(e));
  return json{{"changes", json{{uri, std::move(list)}}}};
}

json to_json(const CodeAction& a, const std::string& uri, const std::vector<Diagnostic>& diagnostics) {
  json j{{"title", a.title}, {"kind", "quickfix"}, {"edit", workspace_edit(uri, a.edits)}};
  if (a.preferred) j["isPreferred"] = true;
  if (a.diagnostic < diagnostics.size()) j["diagnostics"] = json::array({to_json(diagnostics[a.diagnostic])});
  return j;
}

}  // namespace varnelle::lsp
