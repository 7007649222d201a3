# The fuzz targets, listed once: each is fuzz/<name>.cpp with a seed corpus in
# fuzz/corpus/<name>/. The fuzz build makes libFuzzer programs of them, every build a replay
# of the seeds (tests/), and CI runs what the fuzz build made. A target that needs an add-on
# library names it as <name>:<library target>, and is left out where that library is not
# built. The tool's libraries (tools/varnelle) are made after tests/, so the replays are
# declared once the top directory has been read (see tests/CMakeLists.txt).
set(VARNELLE_FUZZ_TARGET_ENTRIES
  fuzz_load fuzz_lexer fuzz_interpolate fuzz_typed fuzz_document fuzz_schema fuzz_layers fuzz_read
  fuzz_etcd_json:varnelle_etcd fuzz_etcd_watch:varnelle_etcd fuzz_etcd_versions:varnelle_etcd
  fuzz_lsp_analysis:varnelle_lsp_analysis fuzz_lsp_server:varnelle_lsp_server
  fuzz_watch_words:varnelle_cli_support)

# varnelle_fuzz_targets(NAMES_VAR): the names of the targets whose library is built.
# For each, VARNELLE_FUZZ_LIBRARY_<name> holds the library to link (varnelle by default).
macro(varnelle_fuzz_targets names_var)
  set(${names_var})
  foreach(entry IN LISTS VARNELLE_FUZZ_TARGET_ENTRIES)
    string(REPLACE ":" ";" parts "${entry}")
    list(GET parts 0 fuzz_name)
    list(LENGTH parts fuzz_parts)
    set(VARNELLE_FUZZ_LIBRARY_${fuzz_name} varnelle)
    if(fuzz_parts GREATER 1)
      list(GET parts 1 fuzz_library)
      if(NOT TARGET ${fuzz_library})
        continue()
      endif()
      set(VARNELLE_FUZZ_LIBRARY_${fuzz_name} ${fuzz_library})
    endif()
    list(APPEND ${names_var} ${fuzz_name})
  endforeach()
endmacro()
