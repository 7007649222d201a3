// Schema diagnostics printed through the one compiler-style printer, with the source line
// taken from the text the diagnostic stands in: a text, a document or a layer of a stack.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

namespace varnelle {

DiagnosticView diagnose(const Diagnostic& diagnostic) {
  DiagnosticView view{
      diagnostic.severity, diagnostic.position, diagnostic.message + " [" + diagnostic.code + "]", {}};
  if (!diagnostic.note.empty()) view.notes.push_back({std::nullopt, diagnostic.note});
  return view;
}

Text render_diagnostic(const Diagnostic& diagnostic, std::string_view source_text) {
  return render_diagnostic(diagnose(diagnostic), source_text);
}

Text render_diagnostic(const Diagnostic& diagnostic, const LineIndex& lines) {
  return render_diagnostic(diagnose(diagnostic), lines);
}

Text render_diagnostic(const Diagnostic& diagnostic, const Document& document) {
  const bool in_document = diagnostic.position.source == document.source();
  return render_diagnostic(diagnose(diagnostic),
                           in_document ? std::string_view(document.text()) : std::string_view());
}

Text render_diagnostic(const Diagnostic& diagnostic, const Layers& layers) {
  // The layer the diagnostic names, else the one its position names; the topmost of that
  // name, as the value a lookup reads comes from the highest layer that gives it.
  const std::string_view name = diagnostic.layer.empty() ? std::string_view(diagnostic.position.source)
                                                         : std::string_view(diagnostic.layer);
  std::string_view text;
  if (diagnostic.position.line > 0 && !name.empty()) {
    const std::span<const Layer> all = layers.layers();
    for (auto layer = all.rbegin(); layer != all.rend(); ++layer) {
      if (layer->name() != name) continue;
      if (const Text* held = layer->text()) {
        text = *held;
        break;
      }
    }
  }
  return render_diagnostic(diagnose(diagnostic), text);
}

}  // namespace varnelle
