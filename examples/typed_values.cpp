// Typed values: booleans, numbers, and a type of the caller's own through text_form.
// SPDX-License-Identifier: MIT
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <varnelle/varnelle.hpp>

//! [text-form]
// A duration written as a number and a unit: "90s", "15m", "2h".
struct Duration {
  std::chrono::seconds value;
};

// Specialising text_form makes Duration work with get<Duration> and setshow. parse gets
// the whole value and must accept exactly one Duration (white space around it allowed).
template <>
struct varnelle::text_form<Duration> {
  static Text render(const Duration& d) { return std::to_string(d.value.count()) + "s"; }
  static std::optional<Duration> parse(std::string_view whole) {
    constexpr std::string_view space = " \t\n\v\f\r";
    const std::size_t first = whole.find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    whole = whole.substr(first, whole.find_last_not_of(space) - first + 1);
    std::optional<long long> n;
    char unit = 0;
    if (whole.size() >= 2) {
      unit = whole.back();
      n = text_form<long long>::parse(whole.substr(0, whole.size() - 1));
    }
    if (!n || *n < 0) return std::nullopt;
    switch (unit) {
      case 's':
        return Duration{std::chrono::seconds(*n)};
      case 'm':
        return Duration{std::chrono::minutes(*n)};
      case 'h':
        return Duration{std::chrono::hours(*n)};
      default:
        return std::nullopt;
    }
  }
};
//! [text-form]

int main() {
  using namespace varnelle;
  const char* text =
      "[cache]\n"
      "enabled = Yes\n"
      "size = 512\n"
      "ratio = 0.75\n"
      "ttl = 15m\n"
      "workers = four\n";
  //! [typed]
  const ConfigParser cp = readstring(emptyCP(), text).value();

  std::cout << std::boolalpha << get<bool>(cp, "cache", "enabled").value() << '\n';  // true
  std::cout << get<int>(cp, "cache", "size").value() * 2 << '\n';                    // 1024
  std::cout << get<double>(cp, "cache", "ratio").value() << '\n';                    // 0.75
  std::cout << get<Duration>(cp, "cache", "ttl").value().value.count() << '\n';      // 900

  // A value that does not convert is a ParseError; a missing one stays NoOption.
  std::cout << get<int>(cp, "cache", "workers").error() << '\n';
  // genericget: ParseError "couldn't parse value four from (cache/workers)"
  std::cout << get<bool>(cp, "cache", "size").error() << '\n';
  // getbool: ParseError "couldn't parse bool 512 from (cache/size)"
  std::cout << get<int>(cp, "cache", "threads").error() << '\n';
  // get (cache/threads): NoOption "threads"
  // value_or ignores both kinds of failure, on purpose.
  std::cout << get<int>(cp, "cache", "threads").value_or(4) << '\n';  // 4

  // setshow writes a value in the form get reads back.
  ConfigParser edited = setshow(cp, "cache", "ttl", Duration{std::chrono::hours(2)}).value();
  edited = setshow(edited, "cache", "ratio", 0.1).value();
  edited = setshow(edited, "cache", "enabled", false).value();
  const std::vector<std::pair<Text, Text>> cache = items(edited, "cache").value();
  for (const auto& [name, value] : cache) std::cout << name << ": " << value << '\n';
  // enabled: false
  // ratio: 0.1
  // size: 512
  // ttl: 7200s
  // workers: four
  //! [typed]
  return 0;
}
