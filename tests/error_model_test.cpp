// One error model: file failures as their own cause, schema diagnostics and failed stacks
// printed through render_diagnostic with their source line.
// SPDX-License-Identifier: MIT
#include <varnelle/diagnostics.hpp>
#include <varnelle/file_read.hpp>
#include <varnelle/layers.hpp>
#include <varnelle/schema.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace {

using namespace varnelle;
namespace fs = std::filesystem;
using varnelle_test::CallSite;
using varnelle_test::TempDir;
using varnelle_test::where;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------------------
// A file that cannot be read

struct IoCase {
  std::string name;
  // Makes what the path names inside the directory; returns false to skip the case.
  std::function<bool(const fs::path&)> make;
  std::errc code;
  std::string reason;  // as the error's text and the rendering give it
  std::string note;    // the rendering's note, empty for none
  CallSite site = {};
};

std::vector<IoCase> io_cases() {
  return {
      {"missing", [](const fs::path&) { return true; }, std::errc::no_such_file_or_directory,
       "No such file or directory", ""},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }, std::errc::is_a_directory,
       "Is a directory", "a directory was given where a configuration file is expected"},
      {"permission",
       [](const fs::path& p) {
         write(p, "[s]\na = 1\n");
         fs::permissions(p, fs::perms::none);
         return ::geteuid() != 0;  // root reads it all the same
       },
       std::errc::permission_denied, "Permission denied",
       "the file's permissions do not let this process read it"},
      {"fifo", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, std::errc::invalid_argument,
       "not a regular file (a FIFO)",
       "only a regular file is read: a FIFO, a device or a socket could block or never end"},
  };
}

std::string expected_rendering(const std::string& path, const IoCase& c) {
  std::string out = path + ": error: cannot read the file: " + c.reason + "\n";
  if (!c.note.empty()) out += "note: " + c.note + "\n";
  return out;
}

// Each reader that reports a file it cannot read gives the io cause, with the code and the
// path in the facts, the message text unchanged, and one rendering: "PATH: error: ...".
TEST(IoCause, EveryReaderReportsTheFileWithItsCodeAndPath) {
  for (const IoCase& c : io_cases()) {
    SCOPED_TRACE(where(c.site) + " " + c.name);
    TempDir dir("varnelle-io");
    const fs::path path = dir.path() / "app.conf";
    if (!c.make(path)) {
      std::cout << "skipping " << c.name << ": it cannot be set up here\n";
      continue;
    }
    const std::string shown = path.string();

    // read_text_file's failure as a library error.
    Result<Text, ReadError> read = read_text_file(path);
    ASSERT_FALSE(read);
    const CPErrorInfo direct = io_error(path, read.error(), "load");
    varnelle_test::hang_guard(c.name, [&] {
      // Layers::build of a required file: the same error, at Layers::build.
      CPResult<Layers> built = Layers::build({Source::file(path)});
      ASSERT_FALSE(built);
      for (const CPErrorInfo* e : {&direct, static_cast<const CPErrorInfo*>(&built.error())}) {
        EXPECT_EQ(e->data, OtherProblem(shown + ": " + c.reason));
        ASSERT_EQ(cause_of(*e), CPErrorCause::io);
        EXPECT_EQ(e->facts->code, std::make_error_code(c.code));
        EXPECT_EQ(e->facts->path, shown);
        EXPECT_EQ(render_diagnostic(*e), expected_rendering(shown, c));
      }
      EXPECT_EQ(built.error().location, "Layers::build");
    });
  }
}

// Root reads a file of mode 000 anyway: the permission case runs as nobody when it can.
TEST(IoCause, PermissionDeniedAsAnUnprivilegedUser) {
  TempDir dir("varnelle-io-perm");
  const fs::path path = dir.path() / "secret.ini";
  write(path, "[s]\nk = v\n");
  fs::permissions(path, fs::perms::none);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string expected = path.string() +
                               ": error: cannot read the file: Permission denied\n"
                               "note: the file's permissions do not let this process read it\n";
  // 0: the io error as expected; 1: the file was read; 2: another error; 77: no user switch.
  const auto body = [&]() -> int {
    CPResult<Layers> built = Layers::build({Source::file(path)});
    if (built) return 1;
    const bool as_expected = cause_of(built.error()) == CPErrorCause::io &&
                             built.error().facts->code == std::errc::permission_denied &&
                             render_diagnostic(built.error()) == expected;
    return as_expected ? 0 : 2;
  };
  int status = -1;
  if (::geteuid() != 0) {
    status = body();
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);  // nobody / nogroup
      ::_exit(body());
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    status = WEXITSTATUS(wstatus);
    if (status == 77) GTEST_SKIP() << "running as root and cannot switch to an unprivileged user";
  }
  EXPECT_EQ(status, 0) << "1: the mode-000 file was read; 2: not the io error rendered as expected";
}

TEST(IoCause, DropinsThatCannotBeReadCarryTheCauseToo) {
  TempDir dir("varnelle-io-dropin");
  fs::create_directory(dir.path() / "app.d");
  ASSERT_EQ(::mkfifo((dir.path() / "app.d" / "10-pipe.conf").c_str(), 0600), 0);
  CPResult<Layers> built = Layers::build({Source::dropins({dir.path() / "app.d"})});
  ASSERT_FALSE(built);
  ASSERT_EQ(cause_of(built.error()), CPErrorCause::io);
  EXPECT_EQ(built.error().facts->path, (dir.path() / "app.d" / "10-pipe.conf").string());
  EXPECT_EQ(built.error().facts->code, std::errc::invalid_argument);
}

TEST(IoCause, AFileOverTheLimitNamesTheLimit) {
  TempDir dir("varnelle-io-limit");
  const fs::path path = dir.path() / "big.ini";
  write(path, "[s]\na = 0123456789\n");
  CPResult<Layers> built = Layers::build({Source::file(path)}, emptyCP(), ReadLimits{8});
  ASSERT_FALSE(built);
  EXPECT_EQ(render_diagnostic(built.error()),
            path.string() +
                ": error: cannot read the file: larger than the limit of 8 bytes\n"
                "note: the read limit (ReadLimits::max_file_bytes) refuses larger files\n");
}

// ---------------------------------------------------------------------------------------
// A failed stack shows the line at fault

TEST(LayersBuildFailure, RendersTheFailingLayersLineWithACaret) {
  TempDir dir("varnelle-build");
  const fs::path file = dir.path() / "local.ini";
  write(file, "[server]\nport = 80\n[broken\n");
  fs::create_directory(dir.path() / "app.d");
  const fs::path dropin = dir.path() / "app.d" / "10-x.conf";
  write(dropin, "\xEF\xBB\xBF[a]\nx = 1\n= 2\n");

  struct Case {
    std::string name;
    std::vector<Source> sources;
    std::string rendering;
    CallSite site = {};
  };
  const std::vector<Case> cases = {
      {"file",
       {Source::text("[server]\nhost = h\n", "base.ini"), Source::file(file)},
       file.string() + ":3:8: error: section header without its closing \"]\"\n[broken\n       ^\n"},
      {"dropin",
       {Source::dropins({dir.path() / "app.d"})},
       dropin.string() + ":3:1: error: unexpected \"=\" at the start of a line\n= 2\n^\n"
                         "note: an option needs a name before its \":\" or \"=\"\n"},
      {"text",
       {Source::text("[a]\nx = 1\n", "one.ini"), Source::text("[a]\n  y\n[]\n", "two.ini")},
       "two.ini:3:2: error: section header without a name\n[]\n ^\n"
       "note: a section name holds at least one character between \"[\" and \"]\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(where(c.site) + " " + c.name);
    CPResult<Layers> built = Layers::build(c.sources);
    ASSERT_FALSE(built);
    // The caller holds no text: the error carries its layer's.
    EXPECT_EQ(render_diagnostic(built.error()), c.rendering);
  }
}

TEST(LayersBuildFailure, TheCarriedTextLeavesTheErrorAsItWas) {
  const std::string text = "[a]\nx = 1\n[b\n";
  CPResult<Layers> built = Layers::build({Source::text(text, "t.ini")});
  CPResult<Document> read = Document::parse(text, "t.ini");
  ASSERT_FALSE(built);
  ASSERT_FALSE(read);
  // The same error as the text's own parse gives; the facts hold the text, byte for byte.
  EXPECT_EQ(built.error().data, read.error().data);
  ASSERT_TRUE(built.error().facts);
  EXPECT_EQ(built.error().facts->source_text, text);
  // A text given by the caller wins over the carried one.
  EXPECT_EQ(render_diagnostic(built.error(), std::string_view("[a]\n\n[other\n")),
            "t.ini:3:3: error: section header without its closing \"]\"\n[other\n  ^\n");
}

// ---------------------------------------------------------------------------------------
// Schema diagnostics

constexpr std::string_view schema_text = R"([server]
host = text, required
port = integer 1..65535, default 8080
mode = one of fast safe
)";

Schema test_schema() {
  return Schema::parse(schema_text, "app.schema").value();
}

TEST(SchemaDiagnosticRendering, FromADocumentWithTheLineAndCaret) {
  const Schema schema = test_schema();
  // A byte-order mark (positions count after it) and a tab before the caret's column.
  const Document doc =
      Document::parse("\xEF\xBB\xBF[server]\nhost = h\nport =\t70000\nprot = 1\n", "app.ini").value();
  std::string all;
  for (const Diagnostic& d : validate(schema, doc)) all += render_diagnostic(d, doc);
  EXPECT_EQ(all,
            "app.ini:3:8: error: option \"port\": \"70000\" is out of range 1..65535 [out-of-range]\n"
            "port =\t70000\n"
            "      \t^\n"
            "app.ini:4:1: error: option \"prot\" is not declared in section \"server\" [unknown-option]\n"
            "prot = 1\n"
            "^\n"
            "note: did you mean \"port\"?\n");
}

TEST(SchemaDiagnosticRendering, FromTheLayerTheDiagnosticStandsIn) {
  const Schema schema = test_schema();
  const CPResult<Layers> stack = Layers::build({
      Source::text("[server]\nhost = h\nport = 70000\nmode = fast\n", "base.ini"),
      Source::text("# local\n[server]\nmode = fsat\n", "local.ini"),
      Source::overrides({Override{"server", "prot", "1", "arg:1"}}),
  });
  ASSERT_TRUE(stack);
  std::string all;
  for (const Diagnostic& d : validate(schema, *stack)) all += render_diagnostic(d, *stack);
  // Each line from its own layer; the override's place is its origin, with no line.
  EXPECT_EQ(all,
            "arg:1: error: option \"prot\" is not declared in section \"server\" [unknown-option]\n"
            "note: did you mean \"port\"?\n"
            "base.ini:3:8: error: option \"port\": \"70000\" is out of range 1..65535 [out-of-range]\n"
            "port = 70000\n"
            "       ^\n"
            "local.ini:3:8: error: option \"mode\": \"fsat\" is not one of fast, safe [not-one-of]\n"
            "mode = fsat\n"
            "       ^\n"
            "note: did you mean \"fast\"?\n");
}

TEST(SchemaDiagnosticRendering, SchemaErrorsAndPlacesOutsideAnyText) {
  const std::string text = "[server]\nport = intger\n";
  Result<Schema, Diagnostics> read = Schema::parse(text, "bad.schema");
  ASSERT_FALSE(read);
  std::string all;
  for (const Diagnostic& d : read.error()) all += render_diagnostic(d, text);
  EXPECT_EQ(all,
            "bad.schema:2:8: error: unknown type \"intger\"; expected text, boolean, integer, float, "
            "duration, size, one of or list of [schema-syntax]\n"
            "port = intger\n"
            "       ^\n"
            "note: did you mean \"integer\"?\n");
  // Through a line index, the same.
  const LineIndex lines(text);
  std::string indexed;
  for (const Diagnostic& d : read.error()) indexed += render_diagnostic(d, lines);
  EXPECT_EQ(indexed, all);
  // A problem of the file as a whole (line 0) names the file and shows no line.
  Diagnostic whole;
  whole.code = "missing-section";
  whole.message = "no section \"server\"";
  whole.position = CPPosition{"app.ini", 0, 0};
  whole.note = "add it";
  EXPECT_EQ(render_diagnostic(whole, std::string_view("[other]\n")),
            "app.ini: error: no section \"server\" [missing-section]\nnote: add it\n");
  // A document of another source shows no line of its own.
  const Document other = Document::parse("[x]\nport = 1\n", "other.ini").value();
  Diagnostic elsewhere = whole;
  elsewhere.position = CPPosition{"app.ini", 2, 8};
  EXPECT_EQ(render_diagnostic(elsewhere, other),
            "app.ini:2:8: error: no section \"server\" [missing-section]\nnote: add it\n");
}

}  // namespace
