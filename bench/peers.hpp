// The peer parsers the benchmarks compare against, each loading a text its usual way.
// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if VARNELLE_BENCH_HAVE_INIH
#include <ini.h>
#endif
#if VARNELLE_BENCH_HAVE_GLIB
#include <glib.h>
#endif
#if VARNELLE_BENCH_HAVE_SIMPLEINI
// The narrow-character classes only, with UTF-8 passed through as bytes (as ours reads it);
// the wide-character converter would need ConvertUTF, which Debian does not ship. Debian's
// header keeps the template definitions behind SI_IMPLEMENTATION; defining it compiles
// SimpleIni into this program with our flags, as the upstream header-only library is used.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#endif

namespace varnelle_bench {

#if VARNELLE_BENCH_HAVE_INIH
/// What a typical inih caller builds: sections of options, by name as written.
using InihMap = std::map<std::string, std::map<std::string, std::string>>;

namespace detail {
struct InihStore {
  InihMap* map;
  std::string section;
  InihMap::mapped_type* current = nullptr;
};
// Stores each option, remembering the current section so that only a change of section
// costs a lookup in the outer map (a better handler than the usual map[section][name]).
inline int inih_store(void* user, const char* section, const char* name, const char* value) {
  auto* store = static_cast<InihStore*>(user);
  if (!store->current || store->section != section) {
    store->section = section;
    store->current = &(*store->map)[store->section];
  }
  store->current->insert_or_assign(std::string(name), std::string(value));
  return 1;
}
inline int inih_ignore(void*, const char*, const char*, const char*) {
  return 1;
}
}  // namespace detail

/// Loads text (NUL-terminated, as inih wants) into map; 0 on success, else the first bad line.
inline int inih_load(const std::string& text, InihMap& map) {
  detail::InihStore store{&map, {}, nullptr};
  return ini_parse_string(text.c_str(), detail::inih_store, &store);
}
/// Parses text with a handler that keeps nothing: inih's scanning cost alone.
inline int inih_scan(const std::string& text) {
  return ini_parse_string(text.c_str(), detail::inih_ignore, nullptr);
}
#endif

#if VARNELLE_BENCH_HAVE_GLIB
struct KeyFileDeleter {
  void operator()(GKeyFile* f) const noexcept { g_key_file_free(f); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

/// Loads text into a new GKeyFile (comments dropped); nullptr and the message on failure.
inline KeyFile keyfile_load(std::string_view text, std::string* error = nullptr) {
  KeyFile file(g_key_file_new());
  GError* err = nullptr;
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, &err)) {
    if (error) *error = err ? err->message : "g_key_file_load_from_data failed";
    if (err) g_error_free(err);
    return nullptr;
  }
  return file;
}
#endif

#if VARNELLE_BENCH_HAVE_SIMPLEINI
/// Loads text into ini (SimpleIni copies the text and indexes it in place); true on success.
inline bool simpleini_load(std::string_view text, CSimpleIniA& ini) {
  return ini.LoadData(text.data(), text.size()) >= 0;
}
#endif

}  // namespace varnelle_bench
