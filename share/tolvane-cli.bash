# Bash completion for tolvane-cli.
_tolvane_cli() {
  local cur prev options
  options="-j --jobs -p --port --connect-timeout --reply-timeout --stall-timeout --addresses
    --report --retries --retry-delay --expect-sha256 --dry-run -q --quiet -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  # '@' breaks words for bash: "--expect-sha256 @FILE" comes as --expect-sha256, @ and FILE.
  if [[ $prev == @ && ${COMP_WORDS[COMP_CWORD-2]} == --expect-sha256 ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  case $prev in
    --addresses | --report)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --expect-sha256)
      # @FILE, where '@' breaks no word; a hash itself is not completed.
      if [[ $cur == @* ]]; then COMPREPLY=($(compgen -P @ -f -- "${cur#@}")); fi
      return
      ;;
    -j | --jobs | -p | --port | --connect-timeout | --reply-timeout | --stall-timeout | --retries | \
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
