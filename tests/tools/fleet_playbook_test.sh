#!/usr/bin/env bash
# share/ansible/upgrade-stations.yml against three stations on this machine (local connections),
# each with its own folder and its own instruments: tolvane-instrument processes on loopback
# addresses, some answering BUSY. Before anything is copied, the play refuses an image that the
# checksum file does not approve, and a station without tolvane-cli. Then three runs, each with
# its reports in a folder of its own:
#   1. two stations at a time, and no further batch after one with a failed station: station-a
#      is upgraded, station-b fails on one instrument, station-c is never reached;
#   2. again, skipping what was sent: station-a is not connected to, station-b's failed
#      instrument alone is upgraded, and station-c's first wave fails, which stops it;
#   3. station-c alone (--limit), skipping what was sent: all three of its instruments;
#   4. with trusted keys: a checksum file that no trusted key signed is refused before anything is
#      copied; one signed by either of two keys (a rotation) goes out, and its key is reported.
# Every instrument started here is stopped however the test ends.
#   fleet_playbook_test.sh TOLVANE_CLI TOLVANE_INSTRUMENT PLAYBOOK_DIR
set -euo pipefail

cli=$(realpath "$1") instrument=$(realpath "$2") playbook_dir=$(realpath "$3")
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is missing: skipped"; exit 77; }

work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Starts an instrument NAME on ADDRESS and PORT (0: the system's choice) with more OPTIONS, and
# sets `port` to the port it listens on once it says so, and `pid` to its process. Should this
# script be killed outright, the instrument still ends within the test's time limit.
start_instrument() {
  local name=$1 address=$2 line fd
  mkfifo "$work/$name.out"
  mkdir "$work/$name.saved"
  timeout 600 "$instrument" --listen "$address" --port "$3" --save "$work/$name.saved" "${@:4}" \
    >"$work/$name.out" &
  pid=$!
  pids+=("$pid")
  exec {fd}<"$work/$name.out"
  read -r -t 20 line <&"$fd" || fail "$name did not start"
  cat <&"$fd" >"$work/$name.log" &
  exec {fd}<&-
  [[ $line =~ ^listening\ on\ $address:([0-9]+)$ ]] || fail "$name: $line"
  port=${BASH_REMATCH[1]}
}

# Waits until the instrument PID has served all its connections (--count) and ended.
served() {
  timeout 20 tail --pid="$1" -f /dev/null || fail "an instrument was not served as often as it should"
}

# One port per station, as the instruments of a plant all serve the same one. Each ends by
# itself after the connections it should get: one upgrade, or two attempts.
start_instrument a1 127.0.0.211 0 --count 1
port_a=$port
start_instrument a2 127.0.0.212 "$port_a" --count 1
start_instrument b1 127.0.0.213 0 --count 1
port_b=$port
start_instrument b2-busy 127.0.0.214 "$port_b" --count 2 --reply BUSY
b2_busy=$pid
start_instrument c1-busy 127.0.0.215 0 --count 2 --reply BUSY
port_c=$port c1_busy=$pid
start_instrument c2 127.0.0.216 "$port_c" --count 1
start_instrument c3 127.0.0.217 "$port_c" --count 1

# An image that cannot start with a digit, so that its size text reads one way only.
mkdir "$work/release"
{ printf 'TQX'; head -c 299997 /dev/urandom; } >"$work/release/fw-2.1.bin"
(cd "$work/release" && sha256sum fw-2.1.bin >SHA256SUMS)
sha256=$(cut -c1-64 "$work/release/SHA256SUMS")
printf '%064d  fw-2.1.bin\n' 0 >"$work/release/OTHERSUMS"

cat >"$work/inventory.yml" <<EOF
stations:
  vars:
    ansible_connection: local
    ansible_python_interpreter: $(command -v python3)
    tolvane_cli: $cli
    tolvane_image: $work/release/fw-2.1.bin
    tolvane_checksums: $work/release/SHA256SUMS
    tolvane_reports_dir: $work/reports
    tolvane_retries: 1
    tolvane_cli_options: [--retry-delay, "0"]
  hosts:
    station-a:
      tolvane_station_dir: $work/station-a
      tolvane_port: $port_a
      tolvane_instruments: [127.0.0.211, 127.0.0.212]
    station-b:
      tolvane_station_dir: $work/station-b
      tolvane_port: $port_b
      tolvane_instruments: [127.0.0.213, 127.0.0.214]
    station-c:
      tolvane_station_dir: $work/station-c
      tolvane_port: $port_c
      tolvane_instruments: [127.0.0.215, 127.0.0.216, 127.0.0.217]
      tolvane_waves: 1,100%
EOF

# play NAME ARGUMENTS...: runs the playbook; its output in $work/NAME.out, its status in `status`.
play() {
  local name=$1
  status=0
  (
    cd "$work"
    ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 \
      timeout 300 ansible-playbook -i inventory.yml "$playbook_dir/upgrade-stations.yml" "${@:2}"
  ) >"$work/$name.out" 2>&1 || status=$?
  sed "s/^/$name: /" "$work/$name.out"
}
recap() { # PLAY STATION FAILED: the station's line in the play's recap
  grep -Eq "^$2 +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=$3 " "$work/$1.out" ||
    fail "$1: $2 did not end with failed=$3"
}
said() { # PLAY TEXT
  grep -Fq -- "$2" "$work/$1.out" || fail "$1 did not say: $2"
}

# An image that the checksum file does not approve, and a station without tolvane-cli: refused
# before anything reaches a station, and before any run's reports folder is made.
play refused-image --limit station-a -e "tolvane_checksums=$work/release/OTHERSUMS"
[ "$status" -eq 2 ] || fail "refused-image: ansible-playbook ended with $status, not 2"
said refused-image "$work/release/fw-2.1.bin is not the approved image: SHA-256 $sha256, expected $(printf '%064d' 0); nothing was copied to any station"
play no-cli --limit station-a -e "tolvane_cli=$work/no-such-cli"
[ "$status" -eq 2 ] || fail "no-cli: ansible-playbook ended with $status, not 2"
said no-cli "tolvane-cli is missing on the station: $work/no-such-cli could not be run"
[ ! -e "$work/station-a" ] && [ ! -e "$work/reports" ] || fail "something was copied: $(ls "$work")"

# report_line ADDRESS OUTCOME ATTEMPT SHA256 [MESSAGE]: a pattern for one line of a report, with
# the approved hash beside the one taken as the image went out.
report_line() {
  printf '"address":"%s",.*"outcome":"%s","message":%s,.*"attempt":%s,"sha256":%s,"sha256_expected":"%s",' \
    "$1" "$2" "${5:-[^,]*}" "$3" "$4" "$sha256"
}
check_report() { # RUN STATION LINE...
  local report=$1/$2.jsonl i=0
  shift 2
  [ -f "$report" ] || fail "no report gathered as $report"
  [ "$(wc -l <"$report")" -eq $# ] || fail "$report: not $# lines: $(cat "$report")"
  while read -r line; do
    i=$((i + 1))
    [[ $line =~ ${!i} ]] || fail "$report line $i: $line"
  done <"$report"
}
check_summary() { # RUN TEXT
  [ "$(cat "$1/summary.txt")" = "$2" ] || fail "$1/summary.txt: $(cat "$1/summary.txt")"
}
# run_folder: the folder of the newest run, into `run`; every run has one of its own.
run_folder() {
  local runs=("$work"/reports/*)
  [ "${#runs[@]}" -eq "$1" ] || fail "not $1 run folders: ${runs[*]}"
  run=${runs[-1]}
  [[ $run =~ /[0-9]{8}T[0-9]{6}\.[0-9]{6}Z$ ]] || fail "run folder $run"
}

# 1. Two stations at a time; once one of them has failed, no further batch starts.
play first -e tolvane_serial=2 -e tolvane_max_fail_percentage=0
[ "$status" -eq 2 ] || fail "first: ansible-playbook ended with $status, not 2"
recap first station-a 0
recap first station-b 1
! grep -q '^station-c ' "$work/first.out" || fail "first: station-c was reached"
said first "tolvane-cli ended with exit status 1 (a network failure, or an instrument not READY): 127.0.0.214: not READY (Instrument not READY: answered \\\"BUSY\\\")"
run_folder 1
first_run=$run
check_report "$run" station-a "$(report_line 127.0.0.211 sent 1 "\"$sha256\"" null)" \
  "$(report_line 127.0.0.212 sent 1 "\"$sha256\"" null)"
# --jobs 1 upgrades in the order listed.
check_report "$run" station-b "$(report_line 127.0.0.213 sent 1 "\"$sha256\"")" \
  "$(report_line 127.0.0.214 "not READY" 1 null '"Instrument not READY: answered [\]"BUSY[\]""')" \
  "$(report_line 127.0.0.214 "not READY" 2 null)"
check_summary "$run" "station-a: exit status 0; sent 2
station-b: exit status 1; not READY 1, sent 1
station-c: exit status none, it did not run; no report
all stations: not READY 1, sent 3"

# 2. Again, skipping what the last reports say was sent, with station-b's failed instrument
# mended: only it is connected to. Station-c's first wave of one fails, and its other
# instruments are not started.
served "$b2_busy"
start_instrument b2 127.0.0.214 "$port_b" --count 1
play second -e tolvane_skip_sent=true
[ "$status" -eq 2 ] || fail "second: ansible-playbook ended with $status, not 2"
recap second station-a 0
recap second station-b 0
recap second station-c 1
stopped='"stopped after 1 failure in wave 1 of 2"'
said second "tolvane-cli ended with exit status 6 (stopped: too many failures): 127.0.0.215: not READY (Instrument not READY: answered \\\"BUSY\\\"); 127.0.0.216: not started (${stopped//\"/}); 127.0.0.217: not started (${stopped//\"/})"
run_folder 2
second_run=$run
sent_at() { # ADDRESS STATION: a skipped line's message, from the end of the first run's line
  grep -F "\"address\":\"$1\"" "$first_run/$2.jsonl" |
    sed -E 's/.*"end":"([^".]*)\.[0-9]{3}Z".*/"already sent \1Z"/'
}
check_report "$run" station-a \
  "$(report_line 127.0.0.211 skipped 0 "\"$sha256\"" "$(sent_at 127.0.0.211 station-a)")" \
  "$(report_line 127.0.0.212 skipped 0 "\"$sha256\"" "$(sent_at 127.0.0.212 station-a)")"
check_report "$run" station-b \
  "$(report_line 127.0.0.213 skipped 0 "\"$sha256\"" "$(sent_at 127.0.0.213 station-b)")" \
  "$(report_line 127.0.0.214 sent 1 "\"$sha256\"" null)"
check_report "$run" station-c "$(report_line 127.0.0.215 "not READY" 1 null)" \
  "$(report_line 127.0.0.215 "not READY" 2 null)" \
  "$(report_line 127.0.0.216 "not started" 0 null "$stopped")" \
  "$(report_line 127.0.0.217 "not started" 0 null "$stopped")"
check_summary "$run" "station-a: exit status 0; skipped 2
station-b: exit status 0; sent 1, skipped 1
station-c: exit status 6; not READY 1, not started 2
all stations: not READY 1, not started 2, sent 1, skipped 3"

# 3. Station-c alone, its first instrument mended: what is left is all three. Its run's reports
# are its own; the earlier runs' stay as they were.
served "$c1_busy"
start_instrument c1 127.0.0.215 "$port_c" --count 1
play third --limit station-c -e tolvane_skip_sent=true
[ "$status" -eq 0 ] || fail "third: ansible-playbook ended with $status, not 0"
run_folder 3
check_report "$run" station-c "$(report_line 127.0.0.215 sent 1 "\"$sha256\"")" \
  "$(report_line 127.0.0.216 sent 1 "\"$sha256\"")" "$(report_line 127.0.0.217 sent 1 "\"$sha256\"")"
check_summary "$run" "station-c: exit status 0; sent 3
all stations: sent 3"
[ "$(ls "$run" | tr '\n' ' ')" = "station-c.jsonl summary.txt " ] || fail "$run: $(ls "$run")"
[ "$(ls "$second_run" | tr '\n' ' ')" = "station-a.jsonl station-b.jsonl station-c.jsonl summary.txt " ] ||
  fail "$second_run: $(ls "$second_run")"
[ "$(ls "$first_run" | tr '\n' ' ')" = "station-a.jsonl station-b.jsonl summary.txt " ] ||
  fail "$first_run: $(ls "$first_run")"

# Once every instrument has served its connections to the end, what the healthy ones received
# is the approved image, and nothing else came.
for pid in "${pids[@]}"; do served "$pid"; done
for name in a1 a2 b1 b2 c1 c2 c3; do
  cmp "$work/release/fw-2.1.bin" "$work/$name.saved/upgrade-1.bin" ||
    fail "$name did not receive the image: $(cat "$work/$name.log")"
  saved=("$work/$name.saved"/*)
  [ "${saved[*]}" = "$work/$name.saved/upgrade-1.bin" ] || fail "$name: ${saved[*]}"
done

# 4. With trusted keys the control host checks the checksum file's signature before anything is
# copied; the station gets the signature and the keys, checks them again, and each report line
# names the key. Keys rotate: a signature by any of them will do.
if command -v minisign >/dev/null; then
  (cd "$work/release" && minisign -G -W -p release.pub -s release.key &&
    minisign -G -W -p other.pub -s other.key &&
    minisign -S -s release.key -m SHA256SUMS -t "fw-2.1 for line 4") >/dev/null
  key_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$work/release/release.pub")
  start_instrument d1 127.0.0.218 0 --count 1
  signed_pid=$pid
  signed=(--limit station-a -e "tolvane_reports_dir=$work/reports-signed tolvane_port=$port"
    -e "tolvane_station_dir=$work/station-signed")
  instruments='"tolvane_instruments": ["127.0.0.218"]'
  play signed-refused "${signed[@]}" \
    -e "{$instruments, \"tolvane_trusted_keys\": [\"$work/release/other.pub\"]}"
  [ "$status" -eq 2 ] || fail "signed-refused: ansible-playbook ended with $status, not 2"
  said signed-refused "SHA256SUMS.minisig is no valid signature by a trusted key: Signature key id"
  [ ! -e "$work/station-signed" ] || fail "files were copied for a refused signature"
  play signed "${signed[@]}" -e "{$instruments, \"tolvane_trusted_keys\": \
    [\"$work/release/other.pub\", \"$work/release/release.pub\"]}"
  [ "$status" -eq 0 ] || fail "signed: ansible-playbook ended with $status, not 0"
  signed_reports=("$work"/reports-signed/*/station-a.jsonl)
  grep -Eq "\"sha256_expected\":\"$sha256\",.*\"key_id\":\"$key_id\",\"trusted_comment\":\"fw-2.1 for line 4\"" \
    "${signed_reports[0]}" || fail "signed report: $(cat "${signed_reports[0]}")"
  served "$signed_pid"
  cmp "$work/release/fw-2.1.bin" "$work/d1.saved/upgrade-1.bin" ||
    fail "the signed image did not arrive: $(cat "$work/d1.log")"
else
  echo "minisign is missing: the trusted keys' plays are skipped"
fi

if command -v ansible-lint >/dev/null; then
  (cd "$playbook_dir" && HOME=$work ansible-lint --offline --nocolor upgrade-stations.yml roles) ||
    fail "ansible-lint"
fi
echo "passed"
