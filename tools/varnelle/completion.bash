# bash completion for varnelle. Installed as share/bash-completion/completions/varnelle.
#
# Everything comes from the tool itself, so it follows the tool: the commands from
# `varnelle --help`, each command's flags, their values and its operands from
# `varnelle COMMAND --help` (its "Usage:" line and the "--flag=a|b" forms), and the section
# and option names of the FILE operand (or of the stack that -f, --optional, --dropins,
# --dropins-for, --env and -o build in its place) from `varnelle sections` and
# `varnelle options`. --dropins-for's names are the NAME.d directories of systemd's places.
#
# Those names are the file's text, so they are only ever compared as plain text: never
# through compgen -W or eval, which would expand "$(...)" and backquotes in them. Each reply
# is quoted as the shell reads it back (printf %q), a name holding a control character or a
# bidi control is not offered, and the tool reads only regular files for names (never "-",
# a FIFO or a device, which could keep Tab waiting), with its standard input closed.

# The help text of the tool ($1 empty) or of command $1, asked once per shell.
declare -gA _varnelle_help_cache
_varnelle_help() {
  local key=${1:-.}
  if [[ -z ${_varnelle_help_cache[$key]+set} ]]; then
    if [[ -n ${1:-} ]]; then
      # Only a command the tool names is asked for its help.
      local commands
      commands=$'\n'$(_varnelle_commands)$'\n'
      [[ $commands == *$'\n'"$1"$'\n'* ]] || return 0
      _varnelle_help_cache[$key]=$("$_varnelle_bin" "$1" --help </dev/null 2>/dev/null)
    else
      _varnelle_help_cache[$key]=$("$_varnelle_bin" --help </dev/null 2>/dev/null)
    fi
  fi
  printf '%s\n' "${_varnelle_help_cache[$key]}"
}

_varnelle_commands() {
  # A command's line is indented by two blanks; its description may go on below, further in.
  _varnelle_help | awk '/^Commands:/ { on = 1; next } on && /^[^ ]/ { exit } on && NF == 0 { exit }
                        on && /^  [a-z]/ { print $1 }'
}

# The flags a command (or the tool) takes, as its help defines them: those that start an
# indented line ("  --type=bool|int|float  convert ...", "  -f FILE, --file=FILE"; the
# description after two blanks left out), and those of the paragraph that names the stack
# ("A stack may stand in FILE's place (see 'varnelle --help'): -f FILE, ..."). A flag the
# help names in passing (another command's, "git config --list") is not the command's.
_varnelle_flags() {
  _varnelle_help "$1" | awk -v marker="see 'varnelle --help'" '
    function flush() { if (index(para, marker)) printf "%s", para; para = "" }
    NF == 0 { flush(); next }
    { para = para $0 "\n" }
    /^ +-/ { head = $0; sub(/^ +/, "", head); sub(/  .*/, "", head); print head }
    END { flush() }' |
    grep -oE '(^|[ ,[(])(--[a-z][a-z0-9-]*|-[a-zA-Z])\b' | sed -E 's/^[ ,[(]//' | sort -u
}

# The flags every command takes: those that the tool's help block starting at "-h, --help"
# defines, each at the start of its line (-h, --help, --version, --max-file-size).
_varnelle_global_flags() {
  _varnelle_help "" | awk '/^  -h, --help/ { on = 1 } on && NF == 0 { exit } on' |
    grep -oE '^ +(-[a-zA-Z], )?--[a-z][a-z0-9-]*' | grep -oE -- '-[a-zA-Z]\b|--[a-z][a-z0-9-]*' | sort -u
}

# The values listed for --flag=a|b|c in the command's help; nothing for a placeholder in
# capitals (--schema=SCHEMA), whose value is then completed as a file name.
_varnelle_flag_values() {
  # The flag as typed is compared as text (never put in a pattern or a sed program).
  local w values
  local -a ws
  while read -r -a ws; do
    for w in "${ws[@]}"; do
      [[ $w == *"$2="* ]] || continue
      values=${w#*"$2="}
      values=${values%%[!a-zA-Z0-9_|-]*}
      [[ -n $values ]] || continue
      [[ -z ${values//[A-Z0-9_]/} ]] && return 0
      IFS='|' read -r -a ws <<<"$values"
      printf '%s\n' "${ws[@]}"
      return 0
    done
  done < <(_varnelle_help "$1"; _varnelle_help "")
}

# Whether a flag takes its value as the next word: the command's or the tool's help writes
# --flag=VALUE (not --flag[=VALUE]) or -f VALUE.
_varnelle_flag_takes_word() {
  # The flag as typed is compared as text, as in _varnelle_flag_values.
  local text
  text=$'\n'$(_varnelle_help "$1"; _varnelle_help "")
  [[ $text == *"$2[="* ]] && return 1
  # A flag's name starts the line or follows a blank, a comma or a bracket.
  text=${text//,/ }
  text=${text//\[/ }
  [[ $text == *[[:space:]]"$2="* || $text == *[[:space:]]"$2 "[[:upper:]]* ]]
}

# The flags that build a stack of layers in the first FILE's place.
_varnelle_stack_flag() {
  [[ $1 == -f || $1 == --file || $1 == --file=* || $1 == --optional || $1 == --optional=* ||
    $1 == --dropins || $1 == --dropins=* || $1 == --dropins-for || $1 == --dropins-for=* ||
    $1 == --root || $1 == --root=* ||
    $1 == --env || $1 == --env=* || $1 == -o || $1 == --override || $1 == --override=* ]]
}

# The command's operand names, from "Usage: varnelle COMMAND [OPTIONS] FILE SECTION ...";
# a required flag written there with its value ("--schema SCHEMA") is not an operand.
_varnelle_operands() {
  _varnelle_help "$1" | awk -v cmd="$1" '$1 == "Usage:" && $3 == cmd {
    for (i = 4; i <= NF; i++) {
      if ($i ~ /^--/) { if ($i !~ /=/) i++; continue }
      if ($i !~ /^\[-/ && $i != "[OPTIONS]") print $i
    }
    exit }' | tr -d '[]'
}

# What a word of the command line stands for: its quotes and backslashes taken away as the
# shell would, and nothing expanded ("$", "`" and the rest stay as written, never run); a
# "~" or "~/" at its start is the home directory. The result is left in _varnelle_word.
_varnelle_dequote() {
  local word=$1 c quote="" i
  _varnelle_word=""
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $quote == "'" ]]; then
      if [[ $c == "'" ]]; then quote=""; else _varnelle_word+=$c; fi
    elif [[ $quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        quote=""
      elif [[ $c == '\' && ${word:i+1:1} == [\$\`\"\\] ]]; then
        _varnelle_word+=${word:i+1:1}
        ((i++))
      else
        _varnelle_word+=$c
      fi
    elif [[ $c == '\' ]]; then
      ((i++))
      _varnelle_word+=${word:i:1}
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    else
      _varnelle_word+=$c
    fi
  done
  # shellcheck disable=SC2088 # the word as typed, compared as text
  if [[ $word == "~" || $word == "~/"* ]]; then
    _varnelle_word=$HOME${_varnelle_word:1}
  fi
}

# Leaves in _varnelle_kept the words of "$@" that a terminal shows as they are: none that
# holds a control character (C0, DEL, C1: U+0080 to U+009F) or a Unicode bidi control
# (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which could move or hide
# what the command line shows. Bytes are compared as bytes (the names are UTF-8).
_varnelle_keep_shown() {
  local LC_ALL=C word
  _varnelle_kept=()
  for word; do
    [[ $word == *[$'\x01'-$'\x1f'$'\x7f']* ]] && continue
    [[ $word == *$'\xc2'[$'\x80'-$'\x9f']* ]] && continue
    [[ $word == *$'\xd8\x9c'* ]] && continue
    [[ $word == *$'\xe2\x80'[$'\x8e'$'\x8f'$'\xaa'-$'\xae']* ]] && continue
    [[ $word == *$'\xe2\x81'[$'\xa6'-$'\xa9']* ]] && continue
    _varnelle_kept+=("$word")
  done
}

# COMPREPLY: the words of "$@" that start with the text word $1 stands for, compared as
# plain text (no pattern, no expansion), each quoted as the shell reads it back
# ("Desktop Entry" is offered as Desktop\ Entry).
_varnelle_reply() {
  _varnelle_dequote "$1"
  shift
  local prefix=$_varnelle_word word quoted
  _varnelle_keep_shown "$@"
  COMPREPLY=()
  for word in "${_varnelle_kept[@]}"; do
    [[ -n $word && ${word:0:${#prefix}} == "$prefix" ]] || continue
    printf -v quoted %q "$word"
    COMPREPLY+=("$quoted")
  done
}

# COMPREPLY: the file names that start with what the word $1 stands for; bash quotes them.
_varnelle_reply_files() {
  _varnelle_dequote "$1"
  mapfile -t COMPREPLY < <(compgen -f -- "$_varnelle_word")
  compopt -o filenames 2>/dev/null
}

# COMPREPLY: the directories that start with what the word $1 stands for.
_varnelle_reply_dirs() {
  _varnelle_dequote "$1"
  mapfile -t COMPREPLY < <(compgen -d -- "$_varnelle_word")
  compopt -o filenames 2>/dev/null
}

# COMPREPLY: the names --dropins-for takes that start with what the word $1 stands for:
# each NAME that has a NAME.d directory in one of the places systemd's tools search, under
# the root $2 ("" for /). One directory level at a time, as file names complete: a
# directory that is no NAME.d is offered as "DIR/", to go on below ("systemd/" leads to
# "systemd/journald.conf"). Only directories are listed, no file is read; the typed text
# is never a pattern, and names stay below the places (no "..", none absolute).
_varnelle_reply_dropins_for() {
  _varnelle_dequote "$1"
  local typed=$_varnelle_word dir="" place base entry
  local -a names=()
  COMPREPLY=()
  [[ $typed == */* ]] && dir=${typed%/*}/
  [[ $typed == /* || /$dir == */../* || /$dir == */./* ]] && return
  for place in "${_varnelle_config_places[@]}"; do
    base=$2/$place/$dir
    [[ $base == /* ]] || base=./$base
    [[ -d $base ]] || continue
    while IFS= read -r -d '' entry; do
      [[ $entry == .* ]] && continue
      if [[ $entry == ?*.d ]]; then
        names+=("$dir${entry%.d}")
      else
        names+=("$dir$entry/")
      fi
    done < <(find "$base" -mindepth 1 -maxdepth 1 \( -type d -o -xtype d \) -printf '%f\0' 2>/dev/null)
  done
  mapfile -t names < <(printf '%s\n' "${names[@]}" | sort -u)
  _varnelle_reply "$1" "${names[@]}"
  ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == */ ]] && compopt -o nospace 2>/dev/null
}

# Whether the tool may read the file $1 to find names: a regular file it can read. A FIFO,
# a device, a directory or standard input ("-") could keep a completion waiting.
_varnelle_plain_file() {
  [[ -f $1 && -r $1 && ! -p $1 && ! -c $1 && ! -b $1 && ! -S $1 ]]
}

# Whether every file of drop-in directory $1 that the tool would read is a plain file; a
# link to /dev/null masks a file and is not read.
_varnelle_plain_dropins() {
  local f
  [[ -d $1 ]] || return 0
  for f in "$1"/*.conf; do
    [[ -e $f || -L $f ]] || continue
    [[ -L $f && $(readlink -f -- "$f") == /dev/null ]] && continue
    _varnelle_plain_file "$f" || return 1
  done
}

# The places systemd's tools look for a configuration file and its drop-in directories,
# highest priority first, as --dropins-for reads them (under its --root).
_varnelle_config_places=(etc run usr/local/lib usr/lib lib)

# Whether what --dropins-for NAME ($1) reads under the root $2 ("" for /) is plain files:
# the main file in each place, and the drop-ins of each NAME.d.
_varnelle_plain_dropins_for() {
  local place path
  for place in "${_varnelle_config_places[@]}"; do
    path=$2/$place/$1
    [[ -e $path || -L $path ]] && ! _varnelle_plain_file "$path" && return 1
    _varnelle_plain_dropins "$path.d" || return 1
  done
  return 0
}

# The --root that words "$@" (dequoted) give, in _varnelle_root ("" without one).
_varnelle_find_root() {
  local word next=0
  _varnelle_root=""
  for word; do
    if ((next)); then
      _varnelle_root=$word
      next=0
    elif [[ $word == --root ]]; then
      next=1
    elif [[ $word == --root=* ]]; then
      _varnelle_root=${word#--root=}
    fi
  done
}

# Whether what the tool reads for stack words "$@" (dequoted) are plain files.
_varnelle_plain_stack() {
  local word expect="" _varnelle_root
  _varnelle_find_root "$@"
  for word; do
    if [[ -n $expect ]]; then
      [[ $expect == file ]] && { word=${word#\?}; [[ -e $word || -L $word ]] && ! _varnelle_plain_file "$word" && return 1; }
      [[ $expect == dropins ]] && ! _varnelle_plain_dropins "$word" && return 1
      [[ $expect == dropins-for ]] && ! _varnelle_plain_dropins_for "$word" "$_varnelle_root" && return 1
      expect=""
      continue
    fi
    case $word in
      -f | --file | --optional) expect="file" ;;
      --dropins) expect="dropins" ;;
      --dropins-for) expect="dropins-for" ;;
      --env | -o | --override | --root) expect="other" ;;
      --dropins-for=*) _varnelle_plain_dropins_for "${word#--dropins-for=}" "$_varnelle_root" || return 1 ;;
      --file=* | --optional=*)
        word=${word#--file=}
        word=${word#--optional=}
        word=${word#\?}
        [[ -e $word || -L $word ]] && ! _varnelle_plain_file "$word" && return 1
        ;;
      --dropins=*) _varnelle_plain_dropins "${word#--dropins=}" || return 1 ;;
    esac
  done
  return 0
}

_varnelle() {
  # Bash breaks "--type=int" (and "-o s.k=v") into "--type", "=" and "int"
  # (COMP_WORDBREAKS): join them back. Replies for a flag's value are the value alone, which
  # is what replaces the text after the "=".
  local -a words=()
  local cword=0 i word joining=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#words[@]} > 0)) && [[ $word == = ]] &&
      { [[ ${words[-1]} == --* && ${words[-1]} != *=* ]] ||
        [[ ${words[-1]} == --override=* ]] ||
        { ((${#words[@]} > 1)) && [[ ${words[-2]} == -o || ${words[-2]} == --override ]]; }; }; then
      words[-1]+="="
      joining=1
    elif ((joining)) && ((i <= COMP_CWORD || ${#word} > 0)) && [[ ${COMP_WORDS[i - 1]} == = ]]; then
      words[-1]+=$word
      joining=0
    else
      words+=("$word")
      joining=0
    fi
    ((i == COMP_CWORD)) && cword=$((${#words[@]} - 1))
  done
  local cur=${words[cword]}
  _varnelle_dequote "${words[0]}"
  local _varnelle_bin=$_varnelle_word
  # The help texts are cached here, in the completing shell: the readers below run in
  # subshells (pipes, command substitutions), where a cache entry they made would be lost.
  _varnelle_help >/dev/null
  local command=""
  # The words as typed (for the flags and their values) and as they stand for (operands,
  # stack): nothing of them is ever expanded or run.
  local -a operands=() stack=()
  local after_dashdash=0 skip_next=0 in_stack=0

  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if ((skip_next)); then
      skip_next=0
      _varnelle_dequote "$word"
      ((in_stack)) && stack+=("$_varnelle_word")
      continue
    fi
    if ((!after_dashdash)) && [[ $word == -- ]]; then
      after_dashdash=1
    elif ((!after_dashdash)) && [[ $word == -* ]]; then
      in_stack=0
      if _varnelle_stack_flag "$word"; then
        _varnelle_dequote "$word"
        stack+=("$_varnelle_word")
        in_stack=1
      fi
      [[ $word != *=* ]] && _varnelle_flag_takes_word "$command" "$word" && skip_next=1
    elif [[ -z $command ]]; then
      command=$word
      _varnelle_help "$command" >/dev/null
    else
      _varnelle_dequote "$word"
      operands+=("$_varnelle_word")
    fi
  done

  local -a list
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t list < <(_varnelle_flags "")
    else
      mapfile -t list < <(_varnelle_commands)
    fi
    _varnelle_reply "$cur" "${list[@]}"
    return
  fi
  # A flag's value: --type=<TAB>, or --type <TAB>.
  local flag="" value_prefix=""
  if [[ $cur == --*=* ]]; then
    flag=${cur%%=*}
    value_prefix=${cur#*=}
  elif ((cword > 1)) && [[ ${words[cword - 1]} == -?* && ${words[cword - 1]} != *=* ]] &&
    _varnelle_flag_takes_word "$command" "${words[cword - 1]}"; then
    flag=${words[cword - 1]}
    value_prefix=$cur
  fi
  # A command for watch to run: its first word is a program (or a shell's builtin).
  if [[ $flag == --check-cmd || $flag == --reload-cmd ]] && [[ $value_prefix != *[[:space:]]* ]]; then
    _varnelle_dequote "$value_prefix"
    mapfile -t list < <(compgen -c -- "$_varnelle_word" | sort -u)
    _varnelle_reply "$value_prefix" "${list[@]}"
    return
  fi
  if [[ -n $flag ]]; then
    if [[ $flag == --root ]]; then
      _varnelle_reply_dirs "$value_prefix"
      return
    fi
    if [[ $flag == --dropins-for ]]; then
      # The --root given anywhere on the line, before the word or after it.
      local -a others=()
      local _varnelle_root
      for ((i = 1; i < ${#words[@]}; i++)); do
        ((i == cword)) && continue
        _varnelle_dequote "${words[i]}"
        others+=("$_varnelle_word")
      done
      _varnelle_find_root "${others[@]}"
      _varnelle_reply_dropins_for "$value_prefix" "$_varnelle_root"
      return
    fi
    mapfile -t list < <(_varnelle_flag_values "$command" "$flag")
    if ((${#list[@]} > 0)); then
      _varnelle_reply "$value_prefix" "${list[@]}"
    else
      _varnelle_reply_files "$value_prefix"
    fi
    return
  fi

  # A command takes the flags its help names (the stack's among them, where it takes a
  # stack) and those every command takes; not the other commands' (get --<Tab> offers no
  # --in-place).
  if ((!after_dashdash)) && [[ $cur == -* ]]; then
    mapfile -t list < <({ _varnelle_flags "$command"; _varnelle_global_flags; } | sort -u)
    _varnelle_reply "$cur" "${list[@]}"
    return
  fi

  # An operand: which one it is, by the command's usage line.
  local -a names
  mapfile -t names < <(_varnelle_operands "$command")
  # With a stack, the layers stand in the first FILE's place.
  if ((${#stack[@]} > 0)) && ((${#names[@]} > 0)) && [[ ${names[0]} == FILE ]]; then
    names=("${names[@]:1}")
  fi
  local position=${#operands[@]} name=""
  if ((position < ${#names[@]})); then
    name=${names[position]}
  elif ((${#names[@]} > 0)) && [[ ${names[-1]} == *... ]]; then
    name=${names[-1]}
  fi
  # What the section and option names are read from: the stack, or the FILE operand; only
  # plain files are read (never "-", a FIFO or a device, which could keep Tab waiting).
  local -a source=()
  if ((${#stack[@]} > 0)); then
    _varnelle_plain_stack "${stack[@]}" && source=("${stack[@]}" --)
  else
    for ((i = 0; i < ${#names[@]} && i < position; i++)); do
      if [[ ${names[i]} == FILE* ]]; then
        _varnelle_plain_file "${operands[i]}" && source=(-- "${operands[i]}")
        break
      fi
    done
  fi
  case $name in
    FILE*)
      _varnelle_reply_files "$cur"
      ;;
    SECTION)
      local -a sections=()
      ((${#source[@]} > 0)) &&
        mapfile -t sections < <("$_varnelle_bin" sections "${source[@]}" </dev/null 2>/dev/null)
      _varnelle_reply "$cur" DEFAULT "${sections[@]}"
      ;;
    OPTION)
      ((${#source[@]} > 0)) || return
      local -a options
      mapfile -t options < <("$_varnelle_bin" options "${source[@]}" "${operands[position - 1]}" </dev/null 2>/dev/null)
      _varnelle_reply "$cur" "${options[@]}"
      ;;
  esac
}
complete -F _varnelle varnelle
