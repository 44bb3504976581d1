# Bash completion for tolvane-cli.

# The files that start with $1, each offered as "@FILE" for --expect-sha256; a folder with its '/'
# and no space after it, to go on into it.
_tolvane_cli_hash_files() {
  local file
  while IFS= read -r file; do
    if [[ -d $file ]]; then
      COMPREPLY+=("@$file/")
      compopt -o nospace
    else
      COMPREPLY+=("@$file")
    fi
  done < <(compgen -f -- "$1")
}

_tolvane_cli() {
  local cur prev options
  options="-j --jobs -p --port --connect-timeout --reply-timeout --stall-timeout --addresses
    --report --retries --retry-delay --expect-sha256 --trusted-key --signature --expect-mac
    --waves --max-failures --skip-sent --dry-run -q --quiet -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  # The value of --expect-sha256, given as "--expect-sha256 VALUE" or "--expect-sha256=VALUE". Bash
  # breaks words at '=' and '@', so it may come in two words ("@" or "=@", then the file), yet bash
  # replaces what was typed from its '@' on: every file offered for @FILE keeps its '@'. A hash
  # itself is not completed.
  local value
  if [[ $prev == --expect-sha256 ]]; then
    value=${cur#=}
  elif [[ ${COMP_WORDS[COMP_CWORD-2]:-} == --expect-sha256 && $prev =~ ^(=|@|=@)$ ]]; then
    value=${prev#=}$cur
  fi
  if [[ -v value ]]; then
    [[ $value != @* ]] || _tolvane_cli_hash_files "${value#@}"
    return
  fi
  case $prev in
    --addresses | --report | --trusted-key | --signature | --skip-sent)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -j | --jobs | -p | --port | --connect-timeout | --reply-timeout | --stall-timeout | \
      --retries | --retry-delay | --expect-mac | --waves | --max-failures)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    # The image first, then addresses, which nothing here can guess: files serve for both.
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}
complete -o filenames -F _tolvane_cli tolvane-cli
