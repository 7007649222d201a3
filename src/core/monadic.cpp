// The chained interface's full forms: each calls its counterpart with the parser moved
// to the front and returns its result unchanged.
// SPDX-License-Identifier: MIT
#include <varnelle/monadic.hpp>

namespace varnelle::monadic {

CPResult<Text> simpleAccess(std::string_view section, std::string_view option, const ConfigParser& cp) {
  return varnelle::simpleAccess(cp, section, option);
}
CPResult<Text> interpolatingAccess(int depth, std::string_view section, std::string_view option,
                                   const ConfigParser& cp) {
  return varnelle::interpolatingAccess(depth, cp, section, option);
}
CPResult<Text> interpolatingAccess(int depth, std::size_t max_bytes, std::string_view section,
                                   std::string_view option, const ConfigParser& cp) {
  return varnelle::interpolatingAccess(depth, max_bytes, cp, section, option);
}
CPResult<ConfigParser> readfile(const std::filesystem::path& path, const ConfigParser& cp) {
  return varnelle::readfile(cp, path);
}
CPResult<ConfigParser> readhandle(std::istream& stream, const ConfigParser& cp,
                                  std::string_view description) {
  return varnelle::readhandle(cp, stream, description);
}
CPResult<ConfigParser> readstring(std::string_view text, const ConfigParser& cp) {
  return varnelle::readstring(cp, text);
}
bool has_section(std::string_view section, const ConfigParser& cp) {
  return varnelle::has_section(cp, section);
}
CPResult<ConfigParser> add_section(std::string_view section, const ConfigParser& cp) {
  return varnelle::add_section(cp, section);
}
CPResult<std::vector<Text>> options(std::string_view section, const ConfigParser& cp) {
  return varnelle::options(cp, section);
}
bool has_option(std::string_view section, std::string_view option, const ConfigParser& cp) {
  return varnelle::has_option(cp, section, option);
}
CPResult<std::vector<std::pair<Text, Text>>> items(std::string_view section, const ConfigParser& cp) {
  return varnelle::items(cp, section);
}
CPResult<ConfigParser> set(std::string_view section, std::string_view option, std::string_view value,
                           const ConfigParser& cp) {
  return varnelle::set(cp, section, option, value);
}
CPResult<ConfigParser> remove_option(std::string_view section, std::string_view option,
                                     const ConfigParser& cp) {
  return varnelle::remove_option(cp, section, option);
}
CPResult<ConfigParser> remove_section(std::string_view section, const ConfigParser& cp) {
  return varnelle::remove_section(cp, section);
}

}  // namespace varnelle::monadic
