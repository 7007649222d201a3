// What the schema tests share: a schema from a text that must read.
// SPDX-License-Identifier: MIT
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <varnelle/schema.hpp>

#include "test_support.hpp"

namespace varnelle_test {

// The schema of `text` (named "app.schema"); a schema that does not read fails the test
// at the caller's line and gives the empty schema.
inline varnelle::Schema schema_of(std::string_view text, CallSite site = {}) {
  varnelle::Result<varnelle::Schema, varnelle::Diagnostics> s = varnelle::Schema::parse(text, "app.schema");
  if (!s) {
    std::string all;
    for (const varnelle::Diagnostic& d : s.error()) all += to_string(d) + "\n";
    ADD_FAILURE() << where(site) << ": schema refused:\n" << all;
    return varnelle::Schema();
  }
  return std::move(*s);
}

}  // namespace varnelle_test
