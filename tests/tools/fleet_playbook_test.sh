#!/usr/bin/env bash
# share/ansible/upgrade-stations.yml against two stations on this machine (local connections), each
# with its own folder and its own instruments: tolvane-instrument processes on loopback addresses,
# one of station-b's answering BUSY. The play must upgrade the others, gather both reports, sum
# them up and fail station-b alone. Every instrument started here is stopped however the test ends.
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

# Starts an instrument on ADDRESS and PORT (0: the system's choice) with more OPTIONS, and sets
# `port` to the port it listens on once it says so. Should this script be killed outright, the
# instrument still ends within the test's time limit.
start_instrument() {
  local address=$1 line fd
  mkfifo "$work/$address.out"
  mkdir "$work/$address.saved"
  timeout 600 "$instrument" --listen "$address" --port "$2" --save "$work/$address.saved" "${@:3}" \
    >"$work/$address.out" &
  pids+=($!)
  exec {fd}<"$work/$address.out"
  read -r -t 20 line <&"$fd" || fail "$address did not start"
  cat <&"$fd" >"$work/$address.log" &
  exec {fd}<&-
  [[ $line =~ ^listening\ on\ $address:([0-9]+)$ ]] || fail "$address: $line"
  port=${BASH_REMATCH[1]}
}

# One port per station, as the instruments of a plant all serve the same one.
# Each ends by itself after the connections it should get: one upgrade, or two attempts.
start_instrument 127.0.0.211 0 --count 1
port_a=$port
start_instrument 127.0.0.212 "$port_a" --count 1
start_instrument 127.0.0.213 0 --count 1
port_b=$port
start_instrument 127.0.0.214 "$port_b" --count 2 --reply BUSY

mkdir "$work/release"
# Not led by a digit: digits read together with the size digits could be read as part of them,
# and the instrument would call the upload ambiguous and keep nothing.
{ printf 'fw'; head -c 299998 /dev/urandom; } >"$work/release/fw-2.1.bin"
(cd "$work/release" && sha256sum fw-2.1.bin >SHA256SUMS)
sha256=$(cut -c1-64 "$work/release/SHA256SUMS")

cat >"$work/inventory.yml" <<EOF
stations:
  vars:
    ansible_connection: local
    ansible_python_interpreter: $(command -v python3)
    tolvane_cli: $cli
  hosts:
    station-a:
      tolvane_station_dir: $work/station-a
      tolvane_port: $port_a
      tolvane_instruments: [127.0.0.211, 127.0.0.212]
    station-b:
      tolvane_station_dir: $work/station-b
      tolvane_port: $port_b
      tolvane_instruments: [127.0.0.213, 127.0.0.214]
EOF

status=0
(
  cd "$work"
  ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 \
    timeout 300 ansible-playbook -i inventory.yml "$playbook_dir/upgrade-stations.yml" \
    -e "tolvane_image=$work/release/fw-2.1.bin tolvane_checksums=$work/release/SHA256SUMS" \
    -e "tolvane_reports_dir=$work/reports tolvane_retries=1" \
    -e '{"tolvane_cli_options": ["--retry-delay", "0"]}'
) >"$work/play.out" 2>&1 || status=$?
cat "$work/play.out"

# 2: some host failed; station-b alone.
[ "$status" -eq 2 ] || fail "ansible-playbook ended with $status, not 2"
grep -Eq '^station-a +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=0 ' "$work/play.out" ||
  fail "station-a did not succeed"
grep -Eq '^station-b +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=1 ' "$work/play.out" ||
  fail "station-b did not fail"
grep -Fq 'tolvane-cli ended with exit status 1: 127.0.0.214: Instrument not READY' "$work/play.out" ||
  fail "station-b's failure does not say why"

# Each station's report, gathered here: one line per attempt, with the approved hash beside the
# one taken as the image went out.
report_line() { # ADDRESS OUTCOME ATTEMPT SHA256
  printf '"address":"%s",.*"outcome":"%s",.*"attempt":%s,"sha256":%s,"sha256_expected":"%s",' \
    "$1" "$2" "$3" "$4" "$sha256"
}
check_report() { # STATION LINE...
  local report=$work/reports/$1.jsonl i=0
  shift
  [ -f "$report" ] || fail "no report gathered from $report"
  [ "$(wc -l <"$report")" -eq $# ] || fail "$report: not $# lines: $(cat "$report")"
  while read -r line; do
    i=$((i + 1))
    [[ $line =~ ${!i} ]] || fail "$report line $i: $line"
  done <"$report"
}
check_report station-a "$(report_line 127.0.0.211 sent 1 "\"$sha256\"")" \
  "$(report_line 127.0.0.212 sent 1 "\"$sha256\"")"
# --jobs 1 upgrades in the order listed.
check_report station-b "$(report_line 127.0.0.213 sent 1 "\"$sha256\"")" \
  "$(report_line 127.0.0.214 "not READY" 1 null)" "$(report_line 127.0.0.214 "not READY" 2 null)"

expected_summary="station-a: exit status 0; sent 2
station-b: exit status 1; not READY 1, sent 1
all stations: not READY 1, sent 3"
[ "$(cat "$work/reports/summary.txt")" = "$expected_summary" ] ||
  fail "summary: $(cat "$work/reports/summary.txt")"

# Once every instrument has served its connections to the end, what the healthy ones received
# is the approved image, and nothing else came.
for pid in "${pids[@]}"; do
  timeout 20 tail --pid="$pid" -f /dev/null || fail "an instrument was not served as many times as it should"
done

for address in 127.0.0.211 127.0.0.212 127.0.0.213; do
  cmp "$work/release/fw-2.1.bin" "$work/$address.saved/upgrade-1.bin" ||
    fail "$address did not receive the image: $(cat "$work/$address.log")"
  saved=("$work/$address.saved"/*)
  [ "${saved[*]}" = "$work/$address.saved/upgrade-1.bin" ] || fail "$address: ${saved[*]}"
done

# With trusted keys the control host checks the checksum file's signature before anything is
# copied; the station gets the signature and the keys, checks them again, and each report line
# names the key. Keys rotate: a signature by any of them will do.
if command -v minisign >/dev/null; then
  (cd "$work/release" && minisign -G -W -p release.pub -s release.key &&
    minisign -G -W -p other.pub -s other.key &&
    minisign -S -s release.key -m SHA256SUMS -t "fw-2.1 for line 4") >/dev/null
  key_id=$(sed -n 's/^untrusted comment: minisign public key //p' "$work/release/release.pub")
  start_instrument 127.0.0.215 0 --count 1
  signed_play() { # STATION_DIR KEYS_JSON
    (
      cd "$work"
      ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1 \
        timeout 300 ansible-playbook -i inventory.yml "$playbook_dir/upgrade-stations.yml" \
        --limit station-a \
        -e "tolvane_image=$work/release/fw-2.1.bin tolvane_checksums=$work/release/SHA256SUMS" \
        -e "tolvane_reports_dir=$work/reports-signed tolvane_station_dir=$1 tolvane_port=$port" \
        -e "{\"tolvane_instruments\": [\"127.0.0.215\"], \"tolvane_trusted_keys\": $2}"
    ) >"$work/play.out" 2>&1
  }
  status=0
  signed_play "$work/station-refused" "[\"$work/release/other.pub\"]" || status=$?
  cat "$work/play.out"
  [ "$status" -eq 2 ] || fail "a play whose checksum file no trusted key signed ended with $status"
  grep -Fq "SHA256SUMS.minisig is no valid signature by a trusted key: Signature key id" \
    "$work/play.out" || fail "the refused signature does not say why"
  [ ! -e "$work/station-refused" ] || fail "files were copied for a refused signature"

  signed_play "$work/station-signed" \
    "[\"$work/release/other.pub\", \"$work/release/release.pub\"]" ||
    fail "the signed play failed: $(cat "$work/play.out")"
  grep -Eq "\"sha256_expected\":\"$sha256\",.*\"key_id\":\"$key_id\",\"trusted_comment\":\"fw-2.1 for line 4\"" \
    "$work/reports-signed/station-a.jsonl" || fail "signed report: $(cat "$work/reports-signed/station-a.jsonl")"
  timeout 20 tail --pid="${pids[-1]}" -f /dev/null || fail "127.0.0.215 was not served"
  cmp "$work/release/fw-2.1.bin" "$work/127.0.0.215.saved/upgrade-1.bin" ||
    fail "127.0.0.215 did not receive the image: $(cat "$work/127.0.0.215.log")"
else
  echo "minisign is missing: the trusted keys' play is skipped"
fi

if command -v ansible-lint >/dev/null; then
  (cd "$playbook_dir" && HOME=$work ansible-lint --offline --nocolor upgrade-stations.yml roles) ||
    fail "ansible-lint"
fi
echo "passed"
