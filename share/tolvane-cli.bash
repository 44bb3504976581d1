# Bash completion for tolvane-cli.
_tolvane_cli() {
  local cur prev options
  options="-j --jobs -p --port --connect-timeout --reply-timeout --stall-timeout --addresses
    --report --retries --retry-delay --expect-sha256 --trusted-key --signature --expect-mac
    --waves --max-failures --skip-sent --dry-run -q --quiet -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  # '@' breaks words for bash: "--expect-sha256 @FILE" comes as --expect-sha256, @ and FILE.
  if [[ $prev == @ && ${COMP_WORDS[COMP_CWORD-2]} == --expect-sha256 ]]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return
  fi
  case $prev in
    --addresses | --report | --trusted-key | --signature | --skip-sent)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --expect-sha256)
      # @FILE, where '@' breaks no word; a hash itself is not completed.
      if [[ $cur == @* ]]; then mapfile -t COMPREPLY < <(compgen -P @ -f -- "${cur#@}"); fi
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
