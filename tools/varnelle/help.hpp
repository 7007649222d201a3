// The varnelle tool's help texts.
// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace varnelle_cli::help {

// Holds the usage text of the tool and of its commands as compile-time string views, with no logic
// of its own; the text for push stands in etcd_cli.hpp under the same namespace. The texts are raw
// literals, so backslashes and quotes print as typed, but a closing parenthesis directly followed
// by a double quote would end one early. Each starts right after its opening parenthesis and ends
// with a line feed, so no blank line is printed first. Several texts refer to another, as items
// does to get and del to set, so a changed option may need edits in more than one.
inline constexpr std::string_view tool = R"(Usage: varnelle COMMAND [OPTIONS] OPERANDS...

Reads, queries and edits sectioned configuration files: "[section]" headers,
"name = value" and "name: value" options, "#" and ";" comment lines, indented
continuation lines, a DEFAULT section that every section falls back to, and
"%(name)s" references between options.

Commands:
  get FILE SECTION OPTION        print an option's value (DEFAULT is the fallback)
  sections FILE                  list the sections, one per line
  options FILE SECTION           list a section's option names, one per line
  items FILE SECTION             list a section's options (lines, JSON or shell)
  set FILE SECTION OPTION VALUE  set an option, creating the section if needed
  del FILE SECTION [OPTION]      remove an option, or a whole section
  rename FILE SECTION NEW        rename a section
  merge FILE...                  merge files (later files win) and print the result
  check FILE...                  report syntax errors and warnings as compilers do
                                 (with --schema SCHEMA, every schema violation)
  dump FILE                      print the file in its normalised form
  json FILE                      print the file as a JSON object
  diff FILE1 FILE2               print what changes from FILE1 to FILE2
  sample --schema SCHEMA         print a documented sample configuration
  push --etcd=URLS --prefix=P FILE
                                 publish FILE's options to etcd in one guarded
                                 transaction (get and json read them back)
  history --etcd=URLS --prefix=P list the versions an etcd prefix keeps
  rollback --etcd=URLS --prefix=P VERSION
                                 make a kept version current again
  list FILE                      print every option as SECTION.OPTION=VALUE
  explain FILE SECTION OPTION    print every definition of an option, the winner marked
  watch FILE --render=DEST       render FILE (or a stack) to DEST on every change,
                                 checked before and reloaded after installing
  lsp                            serve the Language Server Protocol to an editor
                                 on standard input and output

A stack of layers stands in the first FILE's place for get, sections, options,
items, json, dump, check, diff, list and explain (and, with --layer, set and
del): later layers win, option by option.
  -f FILE, --file=FILE  a file (repeated)
  --optional=FILE       a file that may be missing (then skipped; also written
                        "-f ?FILE", which a shell may take for a glob)
  --dropins=DIR         a drop-in directory, highest priority first (as
                        systemd lists /etc before /usr/lib): its *.conf files
                        by file name; an earlier --dropins masks a later one's
                        file of the same name, and a link to /dev/null masks
                        without being read
  --dropins-for=NAME    the main file and drop-ins systemd's tools read for
                        NAME, as systemd-analyze cat-config NAME does (see
                        'varnelle list --help')
  --root=DIR            look for --dropins-for's files under DIR, not /
  --env=PREFIX          variables PREFIX__SECTION__OPTION (APP__SERVER__PORT is
                        [server] port; more "__" join the section with ".")
  -o SECTION.OPTION=VALUE, --override=...
                        one value; the option follows the last "." (write
                        "[a.b].c.d=v" for an option name with a dot); blanks
                        around the name and the value go, as in a file
Whatever their order: the -f and --optional files, then the drop-ins, then
the environment, then the -o values. A FILE given as well is the lowest layer
("get app.ini --env APP server port"). diff compares its sides in the order
written ("diff OLD -f NEW"). --layer=FILE names the stack's file that set and del
write (as --in-place does; with --diff they only show the change): the same file
however it is spelled, a missing -f ?FILE, or a new *.conf in one of the
drop-in directories. set warns when a higher layer hides the value it sets.

A section given again in one file replaces the earlier block whole, as the format
reads it; the reading commands (not check, whose own warnings say it, nor diff)
print a warning naming both headers and the options the earlier block loses.
  --merge-sections      merge the blocks instead: each option takes its last
                        value across them (every file, drop-in and FILE read)
  --quiet               print no warnings or notes about the input (these, and
                        an environment variable that matches several sections
                        or makes a new one); errors still print

Options may stand before or after the operands; "--" ends the options (put it
before an operand that starts with "-"). A FILE of "-" is standard input.
Option names match case-insensitively; section names match exactly. Edits
write a new option name as spelled. Output to a terminal is escaped; output to
a pipe or file stays byte for byte.

  -h, --help     show this help, or a command's help after the command
      --version  print the version
      --max-file-size=SIZE
                 read no file (FILE, standard input, --schema, the stack's
                 files and drop-ins) over SIZE bytes: 4096, 64K, 64M, 1G
                 (the default); only regular files are read, never waiting
                 on a FIFO or a device: any other is refused with status 4

Exit status: 0 success; 1 a section or option not found (for diff, the files
differ); 2 usage error; 3 malformed input (a syntax error, a value that does
not convert or expand, a name or value the format cannot carry); 4 a file that
cannot be read, written or locked. SIGINT, SIGTERM or SIGHUP during an
--in-place edit end the tool by that signal (a shell shows 128 + its number).

Run 'varnelle COMMAND --help' for a command's options.
)";

// The lookup goes from SECTION to DEFAULT and only then to the --default text. With port = 80 in
// DEFAULT and no port in [web], asking for web port with --default=90 prints 80, since the
// fallback counts as found. A value that is present but bad is not hidden: port = abc with
// --type=int --default=1 ends with status 3. The byte limit is written twice, as 67108864 and as
// 64 MiB (64 * 1024 * 1024), so both have to change together.
inline constexpr std::string_view get = R"(Usage: varnelle get [OPTIONS] FILE SECTION OPTION

Prints the value of OPTION in SECTION. When SECTION does not hold OPTION, or
does not exist, the value in DEFAULT is printed. A value of several lines is
printed as several lines.

Options:
  --interpolate[=DEPTH]  expand "%(name)s" references (looked up in SECTION,
                         with the DEFAULT fallback) and "%%" escapes; DEPTH
                         (1 to 1000, default 10) bounds how deeply references
                         may nest
  --max-expansion=BYTES  with --interpolate, refuse (status 3) a value whose
                         expansion, or that of any value it references, would
                         pass BYTES (default 67108864, 64 MiB); items, dump and
                         json also hold all the values they expand to BYTES
  --type=bool|int|float  convert the value and print its canonical form:
                         bool prints true or false (and accepts 1/0, yes/no,
                         on/off, enabled/disabled, true/false in any case);
                         int, a 64-bit decimal integer; float, the shortest
                         decimal that reads back as the same double
  --default=TEXT         print TEXT (converted by --type, if given) when the
                         option is missing (or FILE does not exist); a value
                         that is present but does not convert or expand
                         still fails
  --show-origin          print where the value comes from and a tab before
                         it, as git config does: FILE:LINE:COLUMN of the
                         definition that loading keeps (of DEFAULT's, for a
                         fallback), "env:NAME" or "arg:N" in a stack,
                         "default" for the --default text
  --all                  print every definition of OPTION in SECTION, one
                         value per line, lowest layer first and in file
                         order, as git config lists a name given many times:
                         each block of a repeated section and each
                         duplicate, no DEFAULT fallback (with --show-origin,
                         each with its origin; with --type, each converted;
                         not with --interpolate)

A value that does not convert is reported at FILE:LINE:COLUMN of the value,
with the line and a caret.

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 printed; 1 the option is missing (without --default); 2 usage
error; 3 FILE does not parse, or the value does not convert or expand; 4 FILE
cannot be read.
)";

// DEFAULT is left out here although dump and json show it, so a script that walks this list and
// calls items for each name has to ask for DEFAULT separately. A file that holds nothing but
// DEFAULT options prints no line and still ends with status 0; there is no status 1, because no
// name is looked up.
inline constexpr std::string_view sections = R"(Usage: varnelle sections FILE

Lists the section names in ascending order, one per line. DEFAULT is not
listed.

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 listed; 2 usage error; 3 FILE does not parse; 4 FILE cannot be
read.
)";

// The list is narrower than what get can read. With a = 1 in DEFAULT and b = 2 in [web], the
// options of web are just b, while get for web a prints 1. The two also differ on a section that
// does not exist: here that is status 1, while get still answers from DEFAULT when the option is
// there.
inline constexpr std::string_view options = R"(Usage: varnelle options FILE SECTION

Lists the option names that SECTION holds, in ascending order, one per line.
Options that SECTION inherits from DEFAULT are not listed.

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 listed; 1 SECTION does not exist; 2 usage error; 3 FILE does
not parse; 4 FILE cannot be read.
)";

// The lines format cannot be split reliably: an option a whose value has the lines "x" and "b=2"
// prints as a=x followed by b=2, which looks like two options. The json and sh formats keep the
// two apart. For sh, the value it's becomes 'it'\''s', which closes the quotes, adds an escaped
// quote and opens them again. A name such as max-size fails with status 3 because the hyphen
// cannot stand in a shell variable name.
inline constexpr std::string_view items = R"(Usage: varnelle items [OPTIONS] FILE SECTION

Lists the options that SECTION holds with their values, in ascending name
order. Options that SECTION inherits from DEFAULT are not listed (list them
with 'varnelle items FILE DEFAULT').

Options:
  --format=lines|json|sh  lines (the default): name=value, one per line (a
                          value of several lines goes on over the next lines);
                          json: one JSON object {"name": "value", ...};
                          sh: name='value' lines to eval in a POSIX shell:
                          every value is single-quoted, with ' written as '\'',
                          so nothing in it is expanded or run, newlines
                          included (a control character is written as an
                          octal printf between the quotes); an option name
                          that is not a shell
                          variable name ([A-Za-z_][A-Za-z0-9_]*), or a value
                          holding a NUL character, fails with status 3
  --interpolate[=DEPTH]   expand references first (see 'varnelle get --help')
  --max-expansion=BYTES   the bound on one value's expansion (as for get)

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 listed; 1 SECTION does not exist; 2 usage error; 3 FILE does
not parse, a value does not expand, or a name or value does not suit
--format=sh; 4 FILE cannot be read.
)";

// The second read under the lock is what lets an edit build on the one that finished just before
// it. The temporary file stands in FILE's own directory because a rename is atomic only within one
// file system. A rename also gives the name a new inode, so other hard links would go on showing
// the old text; --overwrite keeps the inode but gives up atomicity, hence its backup. The statuses
// 130, 143 and 129 are 128 plus 2, 15 and 1, in the order SIGINT, SIGTERM, SIGHUP.
inline constexpr std::string_view set = R"(Usage: varnelle set [OPTIONS] FILE SECTION OPTION VALUE

Sets OPTION in SECTION to VALUE and prints the resulting file. Only the lines
of the option change: comments, blank lines, order, the case of names, the
separators, a byte-order mark and CR LF line ends stay byte for byte. An
existing option is rewritten where it stands; a new one goes after the last
option of its section (a section given twice: its last block, which is the one
loading keeps). A SECTION that does not exist is created at the end, and so
is a FILE that does not exist (with --in-place, with the mode the umask
gives). A new option name is written as spelled; a VALUE of several lines is
written as continuation lines. A name or value that would not read back
exactly as given is refused: blanks at either end of a name or of a line of
the value, a CR, an empty or comment-like (# or ;) line after the first, "]"
in a section name, ":" or "=" in an option name.

Options:
  --existing            change an option that SECTION itself holds; fail
                        with status 1, changing nothing, when the section or
                        the option is missing (status 4 when FILE is; it is
                        not created)
  --in-place            replace FILE instead of printing it (see below)
  --diff                print the change as a unified diff instead of the
                        whole text (with --in-place, the change made)
  --lock-timeout=SECS   with --in-place, wait at most SECS seconds (default
                        10) for another editor of FILE to finish
  --overwrite           with --in-place, write the new text into FILE itself
                        (for a bind-mounted file, one with hard links, or one
                        in a directory you may not write); not atomic

With --in-place, FILE is locked (flock and a POSIX record lock, as crudini and
fcntl.lockf take, both on the file; concurrent editors take turns and no edit
is lost), read again under the lock, and replaced: the new text goes to a
temporary file .vn-*.tmp in FILE's directory, which is given FILE's owner and
group (where allowed), permission bits (set-user-ID, set-group-ID and sticky
included), ACL and extended attributes, synced to disk and renamed over FILE,
so that FILE is always either the old file or the new one. A FILE that does
not exist appears only complete. A symbolic link is followed (a dangling one
creates its target), except one in a sticky world-writable directory such as
/tmp that neither you nor the directory's owner made. A FILE that is not a
regular file, that you may not write, or that has several hard links
(replacing it would split them) is refused before it is read, as is one whose
extended attributes cannot be copied. A set that changes nothing leaves FILE
untouched. On failure FILE is left untouched and no temporary file stays;
temporaries that killed edits of FILE left are removed by the next edit.
SIGINT, SIGTERM or SIGHUP during the edit remove the temporary file, leave
FILE as it was, and end the tool by that signal (a shell shows status 128
plus its number: 130, 143, 129).

With --overwrite, the old text is first copied to a synced backup file beside
FILE (or in $TMPDIR when the directory cannot be written), then FILE is
rewritten and truncated in place, synced, and the backup removed; the inode,
its links, owner, mode and ACL stay. A reader may see a partly written FILE
meanwhile, and other programs that write it without a lock are not held off.

On a stack (see 'varnelle --help': -f FILE, --optional=FILE, --dropins=DIR,
--dropins-for=NAME [--root=DIR], --env=PREFIX, -o SECTION.OPTION=VALUE)
--layer=FILE names its file to edit;
--quiet prints no warnings about the stack's environment variables.

Exit status: 0 done; 1 (with --existing) the section or option is missing; 2
usage error; 3 FILE does not parse, or a name or value cannot be written; 4
FILE cannot be read, locked or replaced.
)";

// Every block has to go because loading keeps only the last block of a repeated section: removing
// just that one would bring an earlier, dropped block back into effect. Removing a single option
// does not make it unreadable either: after port is removed from [web], get for web port prints
// DEFAULT's port if there is one. The --if-exists flag covers what is missing, not what is broken,
// so a FILE that does not parse still ends with status 3.
inline constexpr std::string_view del = R"(Usage: varnelle del [OPTIONS] FILE SECTION [OPTION]

Removes OPTION from SECTION (the section stays, even when it is left empty),
or, without OPTION, the whole SECTION with its options (every block of it),
and prints the resulting file; only the removed lines change. The DEFAULT
section cannot be removed, but its options can.

Options:
  --if-exists           succeed, changing nothing, when the section, the
                        option or FILE does not exist (for scripts that must
                        be idempotent)
  --in-place            replace FILE instead of printing it (see 'varnelle
                        set --help')
  --diff                print the change as a unified diff instead
  --lock-timeout=SECS   with --in-place, wait at most SECS seconds for the lock
  --overwrite           with --in-place, write into FILE itself (see 'varnelle
                        set --help'); not atomic

On a stack (see 'varnelle --help': -f FILE, --optional=FILE, --dropins=DIR,
--dropins-for=NAME [--root=DIR], --env=PREFIX, -o SECTION.OPTION=VALUE)
--layer=FILE names its file to edit;
--quiet prints no warnings about the stack's environment variables.

Exit status: 0 removed (or, with --if-exists, nothing to remove); 1 the
section or option does not exist; 2 usage error; 3 FILE does not parse; 4
FILE cannot be read, locked or replaced.
)";

// All blocks are renamed together so that the meaning stays the same. Take [a] with x = 1 and a
// later [a] with x = 2: renaming both to [b] still loads x = 2, whereas renaming only the second
// would leave an [a] with x = 1 that loading had dropped before. The refusals have different
// statuses: a NEW that already exists is 3, DEFAULT on either side is 2, and a SECTION that cannot
// be found is 1.
inline constexpr std::string_view rename = R"(Usage: varnelle rename [OPTIONS] FILE SECTION NEW

Renames SECTION to NEW and prints the resulting file: every header of SECTION
(every block of it) gets the new name, keeping the blanks inside its brackets
and anything after the closing bracket; no other line changes, and the
section keeps its options and its place. Refused when NEW exists, when NEW
cannot be written as a header (empty, blanks at either end, "]", CR or LF,
not UTF-8), and for DEFAULT, which can be neither renamed nor a new name (a
usage error).

Options:
  --in-place            replace FILE instead of printing it (see 'varnelle
                        set --help')
  --diff                print the change as a unified diff instead
  --lock-timeout=SECS   with --in-place, wait at most SECS seconds for the lock
  --overwrite           with --in-place, write into FILE itself (see 'varnelle
                        set --help'); not atomic

Exit status: 0 renamed; 1 SECTION does not exist; 2 usage error; 3 FILE does
not parse, NEW exists or cannot be written; 4 FILE cannot be read, locked or
replaced.
)";

// There are two kinds of result. Plain merge prints the normalised form, so the comments of all
// the files are lost; --in-place and --diff work as edits of the first FILE, whose comments stay.
// Files combine option by option: a = 1 and b = 2 merged with a later b = 3 in the same section
// give a = 1 and b = 3. That differs from a section repeated inside one file, where the earlier
// block is dropped whole. An option missing from a later file stays, so merge cannot delete.
inline constexpr std::string_view merge = R"(Usage: varnelle merge [OPTIONS] FILE...

Reads the files in order into one configuration and prints it in the
normalised form of 'varnelle dump': every section of every file is kept, and
where two files set the same option the later file wins. Nothing is removed.

Options:
  --in-place            apply the later files' sections and options to the
                        first FILE as edits (only the lines of what changes
                        change) and replace it (see 'varnelle set --help')
  --diff                print the change those edits make to the first FILE
                        as a unified diff
  --lock-timeout=SECS   with --in-place, wait at most SECS seconds for the lock
  --overwrite           with --in-place, write into the first FILE itself (see
                        'varnelle set --help'); not atomic

Exit status: 0 merged; 2 usage error; 3 a FILE does not parse; 4 a FILE cannot
be read, or the first cannot be locked or replaced.
)";

inline constexpr std::string_view check = R"(Usage: varnelle check [OPTIONS] FILE...

Parses every FILE and reports each syntax error on standard error as
compilers do, with the line and a caret under the column:

  app.ini:3:1: error: unexpected ":" at the start of a line
  : oops
  ^
  note: an option needs a name before its ":" or "="

Lines and columns count from 1; columns count characters, a tab as one (the
caret line repeats the line's tabs, so it lines up). Control characters and
bytes that are not UTF-8 are shown escaped (\u{1b}, \x{ff}), and a long line
is cut around the column.

A file that parses may still not mean what it seems to. check warns, in the
same form ("FILE:LINE:COLUMN: warning: ..."), about: a section given again
(the earlier block is dropped whole), an option given again in a section (the
later value wins), options before the first section header (they go to
DEFAULT, which every section falls back to), an indented line that looks like
"name = value" (it continues the value of the option above), and an option
line with neither ":" nor "=" (an option with an empty value).

With --schema SCHEMA, every FILE is also checked against the schema file
(see 'varnelle sample --help' and the guide's "Schemas and validation"), and
every problem is reported at once: undeclared sections and options (with the
closest declared name), missing required options, values of the wrong type,
out of range or not among the declared words, sections and options given
twice; deprecated and renamed options are warnings. Each diagnostic ends with
its code in brackets: "[out-of-range]".

Options:
  --strict               make warnings fail the check (status 3)
  --schema=SCHEMA        check every FILE against the schema file SCHEMA
  --format=json          print the diagnostics on standard output as a JSON
                         array, one object per diagnostic with "file", "line",
                         "column" (0 for the file as a whole), "severity",
                         "code", "message", "section", "option" and "note"
                         (a file that cannot be read is one too, with the
                         code "unreadable")
  --interpolate[=DEPTH]  with --schema, check values that hold "%" expanded

Files without errors or warnings print nothing; every file is checked, also
after a failure. Suitable as a pre-commit hook:

  varnelle check --strict $(git diff --cached --name-only --diff-filter=ACM -- '*.ini')

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').

Exit status: 0 every FILE parses (and meets the schema; warnings or not,
without --strict); 2 usage error; 3 some FILE does not parse, breaks the
schema, or has warnings with --strict, or the schema itself is wrong; 4 some
FILE or the schema cannot be read (the highest of these for several files).
)";

// Since every option is written as a comment, an untouched sample sets nothing, and a program
// reading it sees only empty sections. The promise about uncommenting binds the generator: the
// value after each "#name =" has to satisfy the declared type, range and words, also for an option
// that has no default. An integer option level with default 3 would thus stand as "#level = 3".
// The command takes no FILE, so statuses 3 and 4 speak of the schema alone.
inline constexpr std::string_view sample = R"(Usage: varnelle sample [OPTIONS] --schema SCHEMA

Prints a sample configuration for the schema file SCHEMA: every declared
section, and in it every option commented out as "#name = value", under
comment lines with its description, its declaration and its default. Remove
the "#" before an option to set it; with every "#name" line uncommented the
file passes 'varnelle check --schema SCHEMA'. A family of sections
("[remote *]") is written as one example section ("[remote example]").

Options:
  --schema=SCHEMA  the schema file

Exit status: 0 printed; 2 usage error; 3 the schema has problems (they are
printed as check prints them); 4 SCHEMA cannot be read.
)";

// Ordering by code point puts upper case before lower case: the sections alpha, Cache and DEFAULT
// come out as Cache, DEFAULT, alpha. A repeated section is not merged, so [a] with x = 1 followed
// by [a] with y = 2 dumps only y. Expanded output should not be expanded a second time: "100%%" is
// written as "100%", and that single "%" is no longer an escape when the dump is read again with
// --interpolate.
inline constexpr std::string_view dump = R"(Usage: varnelle dump [OPTIONS] FILE

Prints the file in its normalised form: the sections in ascending order of
name, code point by code point (so DEFAULT stands among them, and is left out
when it holds nothing); in each, one "name: value" line per option in
ascending order, continuation lines indented by four blanks, and an empty line
after the section. Comments and blank lines are dropped, option names are
lower-cased, and of a section or option given twice the last one wins.

Options:
  --interpolate[=DEPTH]  write every value expanded in its own section
                         (DEFAULT's values in DEFAULT); the first value that
                         does not expand fails the command. The expanded text
                         is not escaped again: a "%" in it stays one "%".
  --max-expansion=BYTES  the bound on one value's expansion (as for get)

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 printed; 2 usage error; 3 FILE does not parse, or a value does
not expand; 4 FILE cannot be read.
)";

// Values stay strings, so port = 80 gives "80" and not a number. With --interpolate a reader has
// to check the type of each value, because one that fails becomes an object with an "error" member
// in the place of a string. This is also where json and dump part: dump stops at the first value
// that does not expand, while json carries on, reports each failure in its place and only then
// ends with status 3.
inline constexpr std::string_view json = R"(Usage: varnelle json [OPTIONS] FILE

Prints the file as one JSON object: every section (DEFAULT included when it
holds an option; in the order of 'varnelle dump') maps to an object of its
option names and values, all strings. Control characters, '"' and '\' are
escaped, and a byte sequence that is not valid UTF-8 would be replaced by
U+FFFD (a file that is not valid UTF-8 does not parse, so the output is
always valid UTF-8).

Options:
  --interpolate[=DEPTH]  expand every value in its own section (DEFAULT's
                         values in DEFAULT). A section's object holds the
                         options that the section itself holds, with and
                         without this option; what it inherits from DEFAULT
                         is not repeated. A value that does not expand is
                         given as {"error": {"kind": K, "message": M,
                         "location": L}} and the exit status is 3; the JSON is
                         complete either way.
  --max-expansion=BYTES  the bound on one value's expansion (as for get); a
                         value past it is an error object

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').

Exit status: 0 printed; 2 usage error; 3 FILE does not parse, or a value does
not expand; 4 FILE cannot be read.
)";

// DEFAULT comes first here, unlike in dump, where it is sorted among the other names. Quoting a
// value that holds a line end keeps the output at one option per line, so it can be read line by
// line, which the lines format of items does not allow. With --show-origin the tab marks where the
// origin ends; the colons cannot serve for that, since the origin itself contains several, as in
// "file:/etc/app.conf:3:8".
inline constexpr std::string_view list = R"(Usage: varnelle list [OPTIONS] FILE

Prints every option of FILE (or of a stack: see 'varnelle --help'), one per
line as SECTION.OPTION=VALUE, DEFAULT's first, then the sections in order. A
value that holds a line end is written as a quoted literal.

  --show-origin  put where each value comes from and a tab first, as
                 git config --list --show-origin does: FILE:LINE:COLUMN
                 for a file or drop-in ("/etc/app.conf:3:8"), "env:NAME"
                 for an environment variable, "arg:N" for the N-th -o
                 value; a name with a control character, tab or line end
                 is printed quoted; with --dropins-for, each masked drop-in
                 first, one line each: PATH<tab>(masked by a link to /dev/null)
  --format=lines|json
                 lines (the default); json: one JSON document
                 {"options": [...]}, one object per option with
                 "section", "option" and "value" (and, with
                 --show-origin, "origin" in the form above and, for a
                 file, "file", "line" and "column")
  -z, --null     end each record with a NUL instead of a line feed, and
                 put a line feed instead of "=" between SECTION.OPTION and
                 the value, written as it is (a value holding a NUL fails
                 with status 3)
  --dropins-for=NAME  the stack systemd-analyze cat-config NAME reads: the
                 main file NAME, the first of /etc, /run, /usr/local/lib,
                 /usr/lib and /lib that has it, then the drop-ins of
                 every NAME.d there (NAME as "systemd/journald.conf")
  --root=DIR     look for them under DIR, as cat-config --root=DIR does;
                 links are followed inside DIR only

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').
)";

// The section outranks the layer. Suppose a first file has port = 80 in DEFAULT and port = 81 in
// [web], and a second file has port = 90 in DEFAULT. For web port the lines are 80, 90 and then
// 81, and 81 is marked, although the second file is the higher layer. When the section has no
// definition of its own, the last DEFAULT line wins, which would be 90 here.
inline constexpr std::string_view explain = R"(Usage: varnelle explain [OPTIONS] FILE SECTION OPTION

Prints every definition of OPTION that a lookup in SECTION can read, in the
order they apply, the lowest first: the DEFAULT definitions it would fall back
to, then the section's own, each layer's in text order. The winner, last, is
marked "*". Each line: the mark, where the definition stands (as for
list --show-origin), a tab and SECTION.OPTION=VALUE. Exit status 1 when no
layer defines it. Of a stack of --dropins-for=NAME [--root=DIR] (see
'varnelle list --help'), the masked drop-ins come first, one line each as
list --show-origin writes them, after two blanks.

  --format=lines|json
                 lines (the default); json: one JSON document
                 {"definitions": [...]}, one object per definition with
                 "section", "option", "value", "origin" (as printed) and,
                 for a file, "file", "line" and "column", and "winner"
  -z, --null     end each record with a NUL instead of a line feed, and
                 put a line feed instead of "=" between SECTION.OPTION and
                 the value, written as it is (as for list)

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').
--merge-sections merges the blocks of a repeated section; --quiet prints no
warnings about the input (see 'varnelle --help').
)";

// FILE1 is the old side, so swapping the operands turns each "+" into "-" and reverses the two
// values of a "~" line. With port = 80 in [web] of FILE1 and Port: 90 in FILE2, the output is ~
// [web] port: "80" -> "90"; the separator and the capital letter do not count. An added section's
// header comes before its options and a removed one's after them, so the lines read as steps in a
// workable order. Status 1 is a normal answer here, not a failed lookup as in get. The push
// command prints its changes in this form too.
inline constexpr std::string_view diff = R"(Usage: varnelle diff [OPTIONS] FILE1 FILE2

Prints what changes from FILE1 to FILE2 in meaning, ignoring comments, layout,
the order of sections and options, and the case of option names: one line per
change, in section then option order.

  + [section]                       a section only FILE2 has (its options follow)
  - [section]                       a section only FILE1 has (its options precede)
  + [section] option = "value"      an option only FILE2 has
  - [section] option = "value"      an option only FILE1 has
  ~ [section] option: "old" -> "new"  an option whose value changes

Values are written as quoted literals, with \n, \t, \", \\ and \u{...} escapes.

Options:
  --format=lines|json  lines (the default) or one JSON object:
                       {"changes": [{"kind": ..., "section": ..., ...}, ...]}
  --show-origin        add FILE:LINE of each side's definition

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME [--root=DIR], --env=PREFIX,
-o SECTION.OPTION=VALUE, and an etcd prefix: --etcd=URLS --prefix=P (see
'varnelle push --help').

Exit status: 0 the files mean the same; 1 they differ; 2 usage error; 3 a file
that does not parse; 4 a file that cannot be read.
)";

inline constexpr std::string_view watch = R"(Usage: varnelle watch [OPTIONS] --render=DEST FILE

Renders the configuration to DEST now and again on every settled change of
FILE or of the stack in its place, until SIGTERM or SIGINT. DEST holds FILE's
text byte for byte when the stack is that one file, else the normalised form
'varnelle dump' prints. A candidate that differs from DEST is checked, installed
with an atomic rename (DEST's owner, mode and attributes kept; readers see the
old file or the new one), and the service told; a failed check leaves DEST as
it was and the candidate is not checked again until it changes.

Options:
  --render=DEST          the file to install
  --check-cmd=COMMAND    run before installing, "{}" in it replaced by the
                         candidate's path (a temporary file beside DEST); a
                         status other than 0 refuses the candidate
  --reload-cmd=COMMAND   run after installing; a status other than 0 is counted
                         and reported, and DEST stays installed
  --command-timeout=SECONDS
                         kill a command (and its process group) still running
                         after SECONDS (default 60); it counts as failed
  --once                 render once and exit: status 0 when DEST already held
                         the configuration, 1 when it was installed
  --noop                 print the changes DEST would see (as 'varnelle diff'
                         prints them) and install nothing, run nothing
  --status-file=FILE     health as one JSON object, rewritten atomically after
                         every event and every 2 seconds: state, member,
                         last_contact, revision, lag, renders, reloads,
                         check_failures, reload_failures, errors, last_error

A COMMAND is split into words by varnelle, as a shell splits words ('...',
"...", and backslash quote), and run directly, never through a shell; nothing
from the configuration reaches it but the candidate's path. For pipes or
redirections, run a shell yourself with the path as its argument:
  --check-cmd="sh -c 'webd -t \"\$1\" 2>&1' sh {}"
Commands run with standard input from /dev/null, in a process group of their
own.

A stack may stand in FILE's place (see 'varnelle --help'): -f FILE,
--optional=FILE, --dropins=DIR, --dropins-for=NAME, --env=PREFIX,
-o SECTION.OPTION=VALUE, --merge-sections, --quiet, and an etcd prefix:
--etcd=URLS --prefix=P (see 'varnelle push --help'), followed as it changes.

SIGUSR1 prints a one-line summary of the health on standard error; SIGHUP reads
every source again. SIGTERM and SIGINT end the watch with status 0 once the
step under way is done (never half an installation): a check still running is
stopped and nothing installed, a reload is waited for. A source that cannot be
read is reported and counted; the last good configuration stays installed.

Exit status: 0 stopped by a signal (--once: DEST was up to date); 1 --once
installed a new DEST (with --noop: would install); 2 usage error; 3 the stack
does not parse, or --once's check refused the candidate; 4 a source or DEST
cannot be read or written, or --once's reload failed.
)";

inline constexpr std::string_view lsp = R"(Usage: varnelle lsp

Serves the Language Server Protocol on standard input and output, for editors:
diagnostics as you type (syntax errors, schema problems and warnings), completion
of section names, option names, values and %(name)s references, hover with the
declared type, default and the effective value across the file's stack, go to
definition, the outline, quick fixes and rename. The schema and the stack of a
file come from the client's initializationOptions or from a project file
.varnelle.ini found upward from the file (see docs/editors.md). Log lines go to
standard error.

  --max-file-size=SIZE  an open file larger than this gets one diagnostic
                        saying so and is not analysed (default 16M)

Exit status: 0 after the client's shutdown and exit; 1 when the client went
away without them.
)";

}  // namespace varnelle_cli::help
