// The chained interface: the parser as last argument, and steps that compose with `|`.
// SPDX-License-Identifier: MIT
#pragma once

#if __cplusplus < 202002L
#error "Varnelle needs C++20 (-std=c++20 or later)"
#else

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

namespace varnelle {
/// The chained forms: each operation with the parser as its last argument, and Step, an
/// operation waiting for its parser, to compose with `|`.
namespace monadic {

/// One step of a chain: an operation with every argument but the parser filled in. Call it
/// with a parser, or apply it with `|` to a parser or a CPResult of one.
template <class F>
class Step {
 public:
  /// The step that calls f with the parser.
  explicit Step(F f) : f_(std::move(f)) {}
  /// Runs the step on cp: the operation's result.
  decltype(auto) operator()(const ConfigParser& cp) const { return f_(cp); }

 private:
  F f_;
};

// Each operation in its full form (every argument, the parser last) gives exactly the
// result of its counterpart in namespace varnelle, errors included.

/// simpleAccess(cp, section, option): NoSection / NoOption at "get (section/option)".
[[nodiscard]] CPResult<Text> simpleAccess(std::string_view section, std::string_view option,
                                          const ConfigParser& cp);
/// interpolatingAccess(depth, cp, section, option), with its errors (the default bound).
[[nodiscard]] CPResult<Text> interpolatingAccess(int depth, std::string_view section, std::string_view option,
                                                 const ConfigParser& cp);
/// interpolatingAccess(depth, max_bytes, cp, section, option), with its errors.
[[nodiscard]] CPResult<Text> interpolatingAccess(int depth, std::size_t max_bytes, std::string_view section,
                                                 std::string_view option, const ConfigParser& cp);
/// readfile(cp, path): parse errors as readstring; throws std::filesystem::filesystem_error
/// when the file cannot be read.
[[nodiscard]] CPResult<ConfigParser> readfile(const std::filesystem::path& path, const ConfigParser& cp);
/// readhandle(cp, stream, description): parse errors as readstring; throws
/// std::ios_base::failure when the stream goes bad.
[[nodiscard]] CPResult<ConfigParser> readhandle(std::istream& stream, const ConfigParser& cp,
                                                std::string_view description = "<stream>");
/// readstring(cp, text): (ParseError, "lexer") or (ParseError, "parser").
[[nodiscard]] CPResult<ConfigParser> readstring(std::string_view text, const ConfigParser& cp);
/// has_section(cp, section). Cannot fail.
[[nodiscard]] bool has_section(std::string_view section, const ConfigParser& cp);
/// add_section(cp, section): (SectionAlreadyExists section, "add_section").
[[nodiscard]] CPResult<ConfigParser> add_section(std::string_view section, const ConfigParser& cp);
/// options(cp, section): (NoSection section, "options").
[[nodiscard]] CPResult<std::vector<Text> > options(std::string_view section, const ConfigParser& cp);
/// has_option(cp, section, option). Cannot fail.
[[nodiscard]] bool has_option(std::string_view section, std::string_view option, const ConfigParser& cp);
/// items(cp, section): (NoSection section, "items").
[[nodiscard]] CPResult<std::vector<std::pair<Text, Text> > > items(std::string_view section,
                                                                   const ConfigParser& cp);
/// set(cp, section, option, value): (NoSection section, "set (section/option)").
[[nodiscard]] CPResult<ConfigParser> set(std::string_view section, std::string_view option,
                                         std::string_view value, const ConfigParser& cp);
/// setshow(cp, section, option, value): errors as set.
template <class T>
requires has_text_render<T>
[[nodiscard]] CPResult<ConfigParser> setshow(std::string_view section, std::string_view option,
                                             const T& value, const ConfigParser& cp) {
  return varnelle::setshow(cp, section, option, value);
}
/// remove_option(cp, section, option): NoSection / NoOption at "remove_option (section/option)".
[[nodiscard]] CPResult<ConfigParser> remove_option(std::string_view section, std::string_view option,
                                                   const ConfigParser& cp);
/// remove_section(cp, section): (NoSection ..., "remove_section").
[[nodiscard]] CPResult<ConfigParser> remove_section(std::string_view section, const ConfigParser& cp);

// Each operation as a step: the same arguments without the parser, returning a Step that
// performs the full form above when given one. A step owns copies of its texts;
// readhandle's step holds the stream by reference, so the stream must outlive the chain.

namespace detail {
template <class F>
Step<std::decay_t<F> > step(F&& f) {
  return Step<std::decay_t<F> >(std::forward<F>(f));
}
}  // namespace detail

/// The step that runs the full form of simpleAccess on the parser it is given.
[[nodiscard]] inline auto simpleAccess(std::string_view section, std::string_view option) {
  return detail::step([s = Text(section), o = Text(option)](const ConfigParser& cp) {
    return monadic::simpleAccess(s, o, cp);
  });
}
/// The step that runs the full form of interpolatingAccess on the parser it is given.
[[nodiscard]] inline auto interpolatingAccess(int depth, std::string_view section, std::string_view option) {
  return detail::step([depth, s = Text(section), o = Text(option)](const ConfigParser& cp) {
    return monadic::interpolatingAccess(depth, s, o, cp);
  });
}
/// The step that runs the full form of interpolatingAccess on the parser it is given.
[[nodiscard]] inline auto interpolatingAccess(int depth, std::size_t max_bytes, std::string_view section,
                                              std::string_view option) {
  return detail::step([depth, max_bytes, s = Text(section), o = Text(option)](const ConfigParser& cp) {
    return monadic::interpolatingAccess(depth, max_bytes, s, o, cp);
  });
}
/// The step that runs the full form of readfile on the parser it is given.
[[nodiscard]] inline auto readfile(std::filesystem::path path) {
  return detail::step([p = std::move(path)](const ConfigParser& cp) { return monadic::readfile(p, cp); });
}
/// The step that runs readhandle(stream, cp, description); the stream must outlive it.
[[nodiscard]] inline auto readhandle(std::istream& stream, std::string_view description = "<stream>") {
  return detail::step([&stream, d = Text(description)](const ConfigParser& cp) {
    return monadic::readhandle(stream, cp, d);
  });
}
/// The step that runs the full form of readstring on the parser it is given.
[[nodiscard]] inline auto readstring(std::string_view text) {
  return detail::step([t = Text(text)](const ConfigParser& cp) { return monadic::readstring(t, cp); });
}
/// The step that runs the full form of has_section on the parser it is given.
[[nodiscard]] inline auto has_section(std::string_view section) {
  return detail::step([s = Text(section)](const ConfigParser& cp) { return monadic::has_section(s, cp); });
}
/// The step that runs the full form of add_section on the parser it is given.
[[nodiscard]] inline auto add_section(std::string_view section) {
  return detail::step([s = Text(section)](const ConfigParser& cp) { return monadic::add_section(s, cp); });
}
/// The step that runs the full form of options on the parser it is given.
[[nodiscard]] inline auto options(std::string_view section) {
  return detail::step([s = Text(section)](const ConfigParser& cp) { return monadic::options(s, cp); });
}
/// The step that runs the full form of has_option on the parser it is given.
[[nodiscard]] inline auto has_option(std::string_view section, std::string_view option) {
  return detail::step([s = Text(section), o = Text(option)](const ConfigParser& cp) {
    return monadic::has_option(s, o, cp);
  });
}
/// The step that runs the full form of items on the parser it is given.
[[nodiscard]] inline auto items(std::string_view section) {
  return detail::step([s = Text(section)](const ConfigParser& cp) { return monadic::items(s, cp); });
}
/// The step that runs the full form of set on the parser it is given.
[[nodiscard]] inline auto set(std::string_view section, std::string_view option, std::string_view value) {
  return detail::step([s = Text(section), o = Text(option), v = Text(value)](const ConfigParser& cp) {
    return monadic::set(s, o, v, cp);
  });
}
/// The step that runs setshow(section, option, value, cp); the value is copied into it.
template <class T>
requires has_text_render<T>
/// The step that runs the full form of setshow on the parser it is given.
[[nodiscard]] auto setshow(std::string_view section, std::string_view option, const T& value) {
  return detail::step([s = Text(section), o = Text(option), v = value](const ConfigParser& cp) {
    return monadic::setshow(s, o, v, cp);
  });
}
/// The step that runs the full form of remove_option on the parser it is given.
[[nodiscard]] inline auto remove_option(std::string_view section, std::string_view option) {
  return detail::step([s = Text(section), o = Text(option)](const ConfigParser& cp) {
    return monadic::remove_option(s, o, cp);
  });
}
/// The step that runs the full form of remove_section on the parser it is given.
[[nodiscard]] inline auto remove_section(std::string_view section) {
  return detail::step([s = Text(section)](const ConfigParser& cp) { return monadic::remove_section(s, cp); });
}

}  // namespace monadic

/// Applies a step to a parser: `cp | step` is `step(cp)`.
template <class F>
[[nodiscard]] auto operator|(const ConfigParser& cp, const monadic::Step<F>& step) {
  return step(cp);
}

/// Applies a step to a result: an error passes on unchanged and the step is not run; a
/// step that yields a Result continues the chain, one that yields a plain value (the two
/// boolean tests) is wrapped in a CPResult.
template <class F>
[[nodiscard]] auto operator|(const CPResult<ConfigParser>& result, const monadic::Step<F>& step) {
  using R = std::remove_cvref_t<decltype(step(std::declval<const ConfigParser&>()))>;
  if constexpr (varnelle::detail::is_result<R>::value) {
    return result.and_then(step);
  } else {
    return result.transform(step);
  }
}

}  // namespace varnelle

#endif  // C++20
