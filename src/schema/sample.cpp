// Sample configurations: every declared section and option, commented out and described.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

// ---------------------------------------------------------------------------------------
// Sample configurations

namespace {

// A default or bound as the schema file writes it: bare when it reads back bare.
Text declared_value(std::string_view v) {
  const bool bare = !v.empty() && v.find_first_of(",\"\\\n\t") == std::string_view::npos &&
                    trim_blanks(v).size() == v.size();
  if (bare) return Text(v);
  Text out = "\"";
  for (char c : v) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

Text declaration_of(const OptionRule& o) {
  Text out;
  const ValueType t = o.type == ValueType::list ? o.item_type : o.type;
  if (o.type == ValueType::list) out += "list of ";
  out += type_name(t);
  if (t == ValueType::word)
    for (const Text& w : o.words) out += " " + w;
  if (o.low || o.high) out += " " + o.low.value_or("") + ".." + o.high.value_or("");
  if (o.required) out += ", required";
  if (o.default_value) out += ", default " + declared_value(*o.default_value);
  if (o.type == ValueType::list) {
    out += ", separator ";
    out += o.separator == '\n' ? Text("newline") : Text(1, o.separator);
  }
  if (o.deprecated) out += ", deprecated";
  if (o.repeatable) out += ", repeatable";
  return out;
}

// A value that passes the declaration, for an option without a default.
Text placeholder(const OptionRule& o) {
  if (o.type == ValueType::list || o.type == ValueType::text) return {};
  if (o.type == ValueType::word) return o.words.empty() ? Text() : o.words.front();
  if (o.type == ValueType::boolean) return "no";
  if (o.low && !o.low->empty()) return *o.low;
  if (o.high && !o.high->empty() && o.type != ValueType::size) {
    // "0" may lie above the range's top; its top never does.
    return *o.high;
  }
  return "0";
}

void comment_lines(Text& out, std::string_view text) {
  if (text.empty()) return;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\n', begin);
    const std::string_view line = text.substr(begin, end == std::string_view::npos ? text.npos : end - begin);
    out += line.empty() ? "#\n" : "# " + Text(line) + "\n";
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

}  // namespace

Text Schema::sample() const {
  Text out;
  for (const SectionRule& s : sections()) {
    Text name = s.name;
    if (s.family())
      name = s.name.size() == 1 ? Text("example") : s.name.substr(0, s.name.size() - 1) + "example";
    if (!out.empty()) out += '\n';
    comment_lines(out, s.description);
    // "[]" does not read; "[ ]" reads as the section of the empty name.
    out += name.empty() ? Text("[ ]\n") : "[" + name + "]\n";
    for (const OptionRule& o : s.options) {
      // A deprecated option is left out, unless the section requires it: then the sample
      // would not validate without it.
      if (!o.renamed_to.empty() || (o.deprecated && !o.required)) continue;
      out += '\n';
      comment_lines(out, o.description);
      comment_lines(out, declaration_of(o));
      const Text value = o.default_value ? *o.default_value : placeholder(o);
      out += "#" + o.name + " =";
      // A value of several lines continues on indented lines.
      std::size_t begin = 0;
      for (bool first = true;; first = false) {
        const std::size_t end = value.find('\n', begin);
        const std::string_view line =
            std::string_view(value).substr(begin, end == Text::npos ? Text::npos : end - begin);
        if (first) {
          if (!line.empty()) out += " " + Text(line);
        } else {
          // A tab after the "#": uncommented, the line continues the value.
          out += "\n#\t" + Text(line);
        }
        if (end == Text::npos) break;
        begin = end + 1;
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace varnelle
