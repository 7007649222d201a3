# Fails unless every line below that would keep a reference (or a view, or a pointer) into
# a temporary is refused by the compiler as a use of a deleted function, while the safe
# spellings of the same reads compile.
# Run as: cmake -DCXX=<compiler> -DINCLUDE=<include dir> -DWORK=<scratch dir> -P check_dangling.cmake
cmake_policy(VERSION 3.20)
if(NOT CXX OR NOT INCLUDE OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DCXX=<compiler> -DINCLUDE=<include dir> -DWORK=<dir> -P check_dangling.cmake")
endif()
file(MAKE_DIRECTORY "${WORK}")

set(prelude [=[
#include <utility>
#include <varnelle/etcd.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>
#include <varnelle/varnelle.hpp>
using namespace varnelle;
void probe(CPResult<Layers> layers, CPResult<Document> document, Layer layer, Schema schema,
           etcd::EtcdResult<etcd::Snapshot> snapshot, etcd::Snapshot plain) {
  (void)layers; (void)document; (void)layer; (void)schema; (void)snapshot; (void)plain;
]=])

# Each refused line, as a program would write it ("@" stands for ";", a list separator here).
set(refused
  "const ConfigParser& cp = Layers::build({Source::text(\"[s]\", \"t\")})->parser()@ (void)cp@"
  "const ConfigParser& cp = Document::parse(\"[s]\")->parser()@ (void)cp@"
  "const Text& text = Document::parse(\"[s]\")->text()@ (void)text@"
  "const ConfigParser& cp = std::move(layers)->settings()@ (void)cp@"
  "const ConfigParser& cp = std::move(snapshot)->parser()@ (void)cp@"
  "const ConfigParser* cp = readstring(emptyCP(), \"\").operator->()@ (void)cp@"
  "for (const Layer& l : Layers::build({}).value().layers()) (void)l@"
  "auto sources = std::move(layers).value().sources()@ (void)sources@"
  "const Text* text = Layer::from_text(\"[s]\", \"t\").value().text()@ (void)text@"
  "const auto& rules = Schema().sections()@ (void)rules@"
  "const auto& kvs = std::move(plain).kvs()@ (void)kvs@")

# The same reads, spelled safely: by value from a temporary, or through a named value.
set(accepted
  "const ConfigParser& cp = Layers::build({Source::text(\"[s]\", \"t\")}).value().parser()@ (void)cp@"
  "auto cp = Document::parse(\"[s]\").value().parser()@ (void)cp@"
  "const Text& text = Document::parse(\"[s]\").value().text()@ (void)text@"
  "const ConfigParser& cp = layers->settings()@ (void)cp@"
  "const ConfigParser& keys = std::move(plain).keys_parser()@ (void)keys@"
  "auto doc = std::move(snapshot).value().document()@ (void)doc@"
  "for (const Layer& l : layers.value().layers()) (void)l@"
  "const Text* text = layer.text()@ Text name = Layer(layer).name()@ (void)text@ (void)name@"
  "const auto& rules = schema.sections()@ (void)rules@"
  "const auto& notes = Layers::build({}).value().warnings()@ (void)notes@")

string(ASCII 59 semicolon)
set(failures "")
set(n 0)
foreach(kind IN ITEMS refused accepted)
  foreach(line IN LISTS ${kind})
    math(EXPR n "${n} + 1")
    set(source "${WORK}/probe_${n}.cpp")
    string(REPLACE "@" "${semicolon}" code "${line}")
    file(WRITE "${source}" "${prelude}  ${code}\n}\n")
    execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -I "${INCLUDE}" "${source}"
      OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    if(kind STREQUAL "refused")
      if(status EQUAL 0)
        string(APPEND failures "\ncompiles, but keeps a reference into a temporary: ${line}")
      elseif(NOT err MATCHES "delete")
        string(APPEND failures "\nrefused for another reason than a deleted function: ${line}\n${err}")
      endif()
    elseif(NOT status EQUAL 0)
      string(APPEND failures "\ndoes not compile: ${line}\n${err}")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "accessors on temporaries:${failures}")
endif()
message(STATUS "${n} lines: the dangling ones refused, the safe ones compiled")
