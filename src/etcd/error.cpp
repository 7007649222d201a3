// etcd errors as the library's own errors, for diagnose and render_diagnostic.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/etcd.hpp>

namespace varnelle::etcd {

CPErrorInfo remote_error(Text message) {
  CPErrorFacts facts;
  facts.cause = CPErrorCause::remote;
  return CPErrorInfo{OtherProblem(std::move(message)), "etcd", CPFactsRef::make(std::move(facts))};
}

CPErrorInfo Error::info() const {
  if (parse) return *parse;
  return remote_error(message);
}

}  // namespace varnelle::etcd
