# Bash completion for tolvane-instrument.
_tolvane_instrument() {
  local cur prev options
  options="--listen --port --save --log --count --parallel --request-timeout --idle-timeout
    --connection-timeout --reply --silent --close --reset-after --stall-after --close-after --rate
    -h --help -V --version"
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  COMPREPLY=()
  case $prev in
    --save)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --log)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --listen | --port | --count | --parallel | --*-timeout | --reply | --reset-after | \
      --stall-after | --close-after | --rate)
      return
      ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
}
complete -o filenames -F _tolvane_instrument tolvane-instrument
