// The varnelle tool's warnings.
// SPDX-License-Identifier: MIT
#include "diagnostics.hpp"

#include <vector>

#include <varnelle/lint.hpp>

namespace varnelle_cli {

using namespace varnelle;

std::vector<Warning> find_warnings(const Document& doc) {
  std::vector<Warning> warnings;
  for (Diagnostic& d : lint(doc))
    warnings.push_back({std::move(d.position), std::move(d.message), std::move(d.code), std::move(d.section),
                        std::move(d.option)});
  return warnings;
}

std::string render_warning(const Warning& warning, const LineIndex& lines) {
  return render_diagnostic(DiagnosticView{Severity::warning, warning.at, warning.message, {}}, lines);
}

}  // namespace varnelle_cli
