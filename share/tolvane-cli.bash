# Bash completion for tolvane-cli.
_tolvane_cli() {
  local cur prev options
  options="-j --jobs -p --port --connect-timeout --reply-timeout --stall-timeout --addresses
    --report --retries --retry-delay --dry-run -q --quiet -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  case $prev in
    --addresses | --report)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    -j | --jobs | -p | --port | --connect-timeout | --reply-timeout | --stall-timeout | \
      --retries | --retry-delay)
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
