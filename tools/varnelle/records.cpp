// The records list and explain print.
// SPDX-License-Identifier: MIT
#include "records.hpp"

#include <string>
#include <utility>

#include <varnelle/types.hpp>

#include "output.hpp"

namespace varnelle_cli {

namespace {

void append_origin_fields(std::string& out, const varnelle::Origin& origin) {
  using varnelle::OriginKind;
  out += ", \"origin\": ";
  append_json_string(out, varnelle::to_string(origin));
  if (origin.kind != OriginKind::text && origin.kind != OriginKind::dropin) return;
  out += ", \"file\": ";
  append_json_string(out, origin.name);
  if (!origin.has_line()) return;
  out += ", \"line\": ";
  out += std::to_string(origin.position->line);
  out += ", \"column\": ";
  out += std::to_string(origin.position->column);
}

}  // namespace

RecordWriter::RecordWriter(RecordFormat format, std::string_view json_key) : format_(format) {
  if (format_ == RecordFormat::json) {
    out_ += '{';
    append_json_string(out_, json_key);
    out_ += ": [";
  }
}

bool RecordWriter::add(const Record& r) {
  if (format_ == RecordFormat::json) {
    out_ += count_ == 0 ? "\n  " : ",\n  ";
    out_ += "{\"section\": ";
    append_json_string(out_, r.section);
    out_ += ", \"option\": ";
    append_json_string(out_, r.option);
    out_ += ", \"value\": ";
    append_json_string(out_, r.value);
    if (r.origin) append_origin_fields(out_, *r.origin);
    if (r.winner) out_ += *r.winner ? ", \"winner\": true" : ", \"winner\": false";
    out_ += '}';
    ++count_;
    return true;
  }
  if (format_ == RecordFormat::nul && r.value.find('\0') != std::string_view::npos) return false;
  if (r.winner) out_ += *r.winner ? "* " : "  ";
  if (r.origin) {
    out_ += varnelle::to_string(*r.origin);
    out_ += '\t';
  }
  out_ += r.section;
  out_ += '.';
  out_ += r.option;
  if (format_ == RecordFormat::nul) {
    out_ += '\n';
    out_ += r.value;
    out_ += '\0';
  } else {
    out_ += '=';
    // A value on one line: one holding a line end is written as a quoted literal.
    if (r.value.find_first_of("\r\n") == std::string_view::npos) {
      out_ += r.value;
    } else {
      out_ += varnelle::quoted(r.value);
    }
    out_ += '\n';
  }
  ++count_;
  return true;
}

std::string RecordWriter::finish() {
  if (format_ == RecordFormat::json) out_ += count_ == 0 ? "]}\n" : "\n]}\n";
  return std::move(out_);
}

}  // namespace varnelle_cli
