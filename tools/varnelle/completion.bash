# bash completion for varnelle. Installed as share/bash-completion/completions/varnelle.
#
# Everything comes from the tool itself, so it follows the tool: the commands from
# `varnelle --help`, each command's flags, their values and its operands from
# `varnelle COMMAND --help` (its "Usage:" line and the "--flag=a|b" forms), and the section
# and option names of the FILE operand (or of the stack that -f, --dropins, --env and -o
# build in its place) from `varnelle sections` and `varnelle options`.

# The help text of the tool ($1 empty) or of command $1, asked once per shell.
declare -gA _varnelle_help_cache
_varnelle_help() {
  local key=${1:-.}
  if [[ -z ${_varnelle_help_cache[$key]+set} ]]; then
    if [[ -n ${1:-} ]]; then
      _varnelle_help_cache[$key]=$("$_varnelle_bin" "$1" --help 2>/dev/null)
    else
      _varnelle_help_cache[$key]=$("$_varnelle_bin" --help 2>/dev/null)
    fi
  fi
  printf '%s\n' "${_varnelle_help_cache[$key]}"
}

_varnelle_commands() {
  # A command's line is indented by two blanks; its description may go on below, further in.
  _varnelle_help | awk '/^Commands:/ { on = 1; next } on && /^[^ ]/ { exit } on && NF == 0 { exit }
                        on && /^  [a-z]/ { print $1 }'
}

# The flags a command (or the tool) takes: every --name and -x its help names.
_varnelle_flags() {
  _varnelle_help "$1" | grep -oE '(^|[ ,[])(--[a-z][a-z0-9-]*|-[a-zA-Z])\b' | sed -E 's/^[ ,[]//' | sort -u
}

# The values listed for --flag=a|b|c in the command's help; nothing for a placeholder in
# capitals (--schema=SCHEMA), whose value is then completed as a file name.
_varnelle_flag_values() {
  { _varnelle_help "$1"; _varnelle_help ""; } | grep -oE -- "$2=[a-zA-Z0-9_|-]+" | head -n 1 | sed -E "s/^$2=//" |
    grep -v '^[A-Z0-9_]*$' | tr '|' '\n'
}

# Whether a flag takes its value as the next word: the command's or the tool's help writes
# --flag=VALUE (not --flag[=VALUE]) or -f VALUE.
_varnelle_flag_takes_word() {
  local text
  text=$(_varnelle_help "$1"; _varnelle_help "")
  grep -qE -- "(^|[ ,[])$2(=| [A-Z])" <<<"$text" && ! grep -qE -- "$2\[=" <<<"$text"
}

# The flags that build a stack of layers in the first FILE's place.
_varnelle_stack_flag() {
  [[ $1 == -f || $1 == --file || $1 == --file=* || $1 == --dropins || $1 == --dropins=* ||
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

_varnelle() {
  # Bash breaks "--type=int" into "--type", "=" and "int" (COMP_WORDBREAKS): join them
  # back. Replies for a flag's value are the value alone, which is what replaces the text
  # after the "=".
  local -a words=()
  local cword=0 i word joining=0
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    word=${COMP_WORDS[i]}
    if ((${#words[@]} > 0)) && [[ $word == = && ${words[-1]} == --* && ${words[-1]} != *=* ]]; then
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
  local _varnelle_bin=${words[0]}
  local command=""
  local -a operands=() stack=()
  local after_dashdash=0 skip_next=0 in_stack=0

  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    if ((skip_next)); then
      skip_next=0
      ((in_stack)) && stack+=("$word")
      continue
    fi
    if ((!after_dashdash)) && [[ $word == -- ]]; then
      after_dashdash=1
    elif ((!after_dashdash)) && [[ $word == -* ]]; then
      in_stack=0
      if _varnelle_stack_flag "$word"; then
        stack+=("$word")
        in_stack=1
      fi
      [[ $word != *=* ]] && _varnelle_flag_takes_word "$command" "$word" && skip_next=1
    elif [[ -z $command ]]; then
      command=$word
    else
      operands+=("$word")
    fi
  done

  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_varnelle_flags "")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$(_varnelle_commands)" -- "$cur")
    fi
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
  if [[ -n $flag ]]; then
    local values
    values=$(_varnelle_flag_values "$command" "$flag")
    if [[ -n $values ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$values" -- "$value_prefix")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$value_prefix")
    fi
    return
  fi

  # A command takes its own flags and the tool's (the stack's among them).
  if ((!after_dashdash)) && [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$({ _varnelle_flags "$command"; _varnelle_flags ""; } | sort -u)" -- "$cur")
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
  # What the section and option names are read from: the stack, or the FILE operand.
  local -a source=()
  ((${#stack[@]} > 0)) && source=("${stack[@]}" --)
  for ((i = 0; i < ${#names[@]} && i < position; i++)); do
    [[ ${names[i]} == FILE* && ${#source[@]} == 0 ]] && source=(-- "${operands[i]}")
  done
  case $name in
    FILE*)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      ;;
    SECTION)
      ((${#source[@]} > 0)) || return
      local sections
      sections=$("$_varnelle_bin" sections "${source[@]}" 2>/dev/null)
      mapfile -t COMPREPLY < <(compgen -W "DEFAULT $sections" -- "$cur")
      ;;
    OPTION)
      ((${#source[@]} > 0)) || return
      local section=${operands[position - 1]}
      mapfile -t COMPREPLY < <(compgen -W "$("$_varnelle_bin" options "${source[@]}" "$section" 2>/dev/null)" -- "$cur")
      ;;
  esac
}
complete -F _varnelle varnelle
