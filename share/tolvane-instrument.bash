# Bash completion for tolvane-instrument.
_tolvane_instrument() {
  local cur prev options
  options="--listen --port --save --log --count --parallel --request-timeout --idle-timeout
    --connection-timeout --reply --silent --close --reset-after --stall-after --close-after --rate --help
    --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  case $prev in
    --save)
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --log)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --listen | --port | --count | --parallel | --*-timeout | --reply | --reset-after | \
      --stall-after | --close-after | --rate)
      return
      ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -o filenames -F _tolvane_instrument tolvane-instrument
