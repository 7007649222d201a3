// Fuzzes schemas: a schema file read, and when it reads, a document validated against it,
// checked for diagnostics that stand inside the text they name, and for a sample that
// reads back and, uncommented, validates against the schema it came from.
//
// Input: the schema file, then optionally a NUL byte and the document, then optionally a
// NUL byte and one byte whose low two bits are the interpolation depth of validation.
// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <varnelle/document.hpp>
#include <varnelle/schema.hpp>

#include "fuzz_support.hpp"

using namespace varnelle;
using namespace varnelle_fuzz;

namespace {

constexpr std::string_view schema_source = "app.schema";
constexpr std::string_view document_source = "app.conf";

Text show(const Diagnostics& diagnostics) {
  Text out;
  for (const Diagnostic& d : diagnostics) out += to_string(d) + "\n";
  return out;
}

// Every diagnostic names one of the two texts and stands inside its lines; line 0 is a
// problem of a text as a whole.
void check_positions(const Diagnostics& diagnostics, std::string_view schema_text,
                     std::string_view document_text, std::string_view what) {
  const std::vector<std::string_view> schema_lines = lines_of(schema_text);
  const std::vector<std::string_view> document_lines = lines_of(document_text);
  for (const Diagnostic& d : diagnostics) {
    FUZZ_CHECK(!d.code.empty() && !d.message.empty(), "a diagnostic has a code and a message", to_string(d));
    FUZZ_CHECK(d.message.find('\n') == Text::npos, "a diagnostic's message is one line", to_string(d));
    if (d.position.line == 0) continue;
    const bool in_schema = d.position.source == schema_source;
    FUZZ_CHECK(in_schema || d.position.source == document_source, "a diagnostic names one of the texts",
               Text(what) + "\n" + to_string(d));
    FUZZ_CHECK(inside(d.position, in_schema ? schema_lines : document_lines),
               "a diagnostic stands inside the lines of its text",
               Text(what) + "\n" + to_string(d) + "\nschema " + lit(schema_text) + "\ndocument " +
                   lit(document_text));
  }
}

// The sample with every commented-out option line ("#name = ..." and its "#\t"
// continuations) given back, the "# " description lines left as they are.
Text uncommented(std::string_view sample) {
  Text out;
  for (std::string_view line : lines_of(sample)) {
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') line.remove_prefix(1);
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fields fields(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  const std::string_view schema_text = fields.next();
  const std::string_view document_text = fields.next();
  const std::string_view flags = fields.next();
  ValidateOptions options;
  options.interpolation_depth = flags.empty() ? 0 : flags[0] & 3;

  const Result<Schema, Diagnostics> schema = Schema::parse(schema_text, schema_source);
  if (!schema) {
    FUZZ_CHECK(has_errors(schema.error()), "a schema refused says why with an error", show(schema.error()));
    check_positions(schema.error(), schema_text, {}, "schema refused");
    return 0;
  }
  const Diagnostics problems = schema->problems();
  check_positions(problems, schema_text, {}, "problems()");

  const CPResult<Document> document = Document::parse(document_text, document_source);
  if (document) {
    const Diagnostics found = validate(*schema, *document, options);
    check_positions(found, schema_text, document_text, "validate");
    if (!problems.empty())
      FUZZ_CHECK(found == problems, "a schema with problems gives only them", show(found));
  }

  // The sample reads, and uncommented it satisfies the schema it documents.
  const Text sample = schema->sample();
  const CPResult<Document> sample_document = Document::parse(sample, document_source);
  FUZZ_CHECK(sample_document.has_value(), "the sample reads",
             show(sample_document.error()) + "\n" + lit(sample) + "\nfrom " + lit(schema_text));
  // A family that matches DEFAULT (such as "*") puts its required options on DEFAULT too,
  // and the sample writes the family only as an example section: left out here.
  const SectionRule* default_rule = schema->find(default_section);
  const bool default_by_family = default_rule && default_rule->family();
  if (problems.empty() && !default_by_family) {
    const Text filled = uncommented(sample);
    const CPResult<Document> filled_document = Document::parse(filled, document_source);
    FUZZ_CHECK(filled_document.has_value(), "the uncommented sample reads",
               show(filled_document.error()) + "\n" + lit(filled) + "\nfrom " + lit(schema_text));
    const Diagnostics found = validate(*schema, *filled_document);
    FUZZ_CHECK(!has_errors(found), "the uncommented sample validates",
               show(found) + lit(filled) + "\nfrom " + lit(schema_text));
  }
  return 0;
}
