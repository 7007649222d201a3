// Binding: sections filled into structs by the checks of validation, and options a schema
// declares bound to members.
// SPDX-License-Identifier: MIT
#include <varnelle/schema.hpp>

#include <varnelle/layers.hpp>

#include "schema_internal.hpp"

namespace varnelle {

using namespace schema_internal;

namespace {

// Whether a member that reads `member` (the type its C++ type implies) can hold every
// value of the declared type.
bool holds(ValueType member, ValueType declared) {
  switch (member) {
    case ValueType::text:
      return true;  // a text, or a text_form type that reads the value's text
    case ValueType::integer:
      return declared == ValueType::integer || declared == ValueType::size;
    case ValueType::floating:
      return declared == ValueType::floating || declared == ValueType::integer;
    default:
      return declared == member;
  }
}

}  // namespace

void Schema::SectionBuilder::bind_field(std::string_view name,
                                        std::shared_ptr<const detail::FieldBinding> binding,
                                        ValueType member_type, ValueType member_item_type) {
  SectionRule& s = rule();
  const Text key = lowercase(name);
  OptionRule* found = nullptr;
  for (OptionRule& o : s.options) {
    if (lowercase(o.name) == key) found = &o;
  }
  Diagnostics& problems = schema_->impl_->binding_problems;
  if (!found) {
    problems.push_back(
        schema_problem(codes::schema_conflict,
                       "option " + q(name) + " is bound, but section " + q(s.name) + " does not declare it",
                       s, nullptr, s.position));
    problems.back().option = Text(name);
    return;
  }
  const OptionRule& o = *found;
  const bool fits = member_type == ValueType::list
                        ? o.type == ValueType::list && holds(member_item_type, o.item_type)
                        : holds(member_type, o.type);
  if (!fits) {
    const auto shown = [](ValueType type, ValueType item) {
      return type == ValueType::list ? "list of " + Text(type_name(item)) : Text(type_name(type));
    };
    problems.push_back(schema_problem(codes::schema_conflict,
                                      "option " + q(o.name) + " is of type " + shown(o.type, o.item_type) +
                                          ", which its bound member (of type " +
                                          shown(member_type, member_item_type) + ") cannot hold",
                                      s, &o, o.position));
    return;
  }
  found->binding = std::move(binding);
}

namespace detail {
Diagnostics bind_into(const Schema& schema, const Document& document, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section) {
  return check(schema, &document, document.parser(), options, root_type, root, only_section);
}

Diagnostics bind_into(const Schema& schema, const Layers& layers, const ValidateOptions& options,
                      std::type_index root_type, void* root, const std::string_view* only_section) {
  Diagnostics found = check(schema, nullptr, layers.parser(), options, root_type, root, only_section);
  place_in_layers(found, layers);
  return found;
}
}  // namespace detail

}  // namespace varnelle
