# Bash completion for tolvane-cli.
_tolvane_cli() {
  local cur prev options
  options="-j --jobs -p --port --connect-timeout --reply-timeout --stall-timeout --addresses
    --report --retries --retry-delay --expect-sha256 --dry-run -q --quiet -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --addresses | --report)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --expect-sha256)
      # @FILE: a checksum file; a hash itself is not completed.
      [[ $cur == @* ]] && COMPREPLY=($(compgen -P @ -f -- "${cur#@}"))
      return
      ;;
    -j | --jobs | -p | --port | --connect-timeout | --reply-timeout | --stall-timeout | --retries |
      --retry-delay)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _tolvane_cli tolvane-cli
