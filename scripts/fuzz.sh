#!/usr/bin/env bash
# Builds the fuzz targets (clang 16, build-fuzz) and runs each of them for a while, all at once or a few at
# a time, then prints per target the executions, the time and the findings. CI builds the targets
# (--build-only) and runs none.
#
#   scripts/fuzz.sh [-j JOBS] [-t TARGET]... [SECONDS]
#   scripts/fuzz.sh --build-only [-t TARGET]...
#
#   SECONDS       how long each target runs (default 60)
#   --build-only  build the targets and run none (a check that they still build)
#   -j JOBS       how many targets run at the same time (default: all of them)
#   -t NAME       run only this target (may be repeated); the names are those of test/fuzz/*_fuzz.cc
#
# Each target starts from its seeds in test/fuzz/corpus/<target> and keeps what it learns in
# build-fuzz/fuzz/corpus/<target>, so a later run goes on from there. A finding (crash, leak, undefined
# behaviour, time-out, memory blow-up) stops its target; the input is saved under build-fuzz/fuzz/findings/
# and the log under build-fuzz/fuzz/logs/. The script exits 1 when there was a finding.
#
# The targets (test/fuzz/*_fuzz.cc, each with its seeds):
#   config_parse_fuzz, did_document_parse_fuzz, dns_reply_fuzz, encrypted_file_fuzz, https_request_fuzz,
#   json_parse_fuzz, mldsa44_verify_fuzz, multibase_decode_fuzz, timestamp_proof_fuzz, timestamp_token_fuzz,
#   timestamp_tree_head_fuzz, trustregistry_reply_fuzz, vrfy_parse_fuzz, vrfylog_parse_fuzz,
#   key_file_fuzz               PEM and DER key files, as every key loader reads them
#   shared_profile_grant_fuzz   a member's opening and check of a shared-profile grant
#   verify_email_request_fuzz   the /verify-email request and its header comparison
#   upload_body_fuzz            /verify-attachment's streamed reading against the body read whole
#   base64_stream_fuzz          the streamed base64 decoder against the one-shot one
#   gaiax_jws_fuzz              Gaia-X compact JWS parsed and verified with fixed keys
#   gaiax_bundle_fuzz           the wallet import's zip, folder and file reading
#   gaiax_reply_fuzz            ACME and clearing-house replies
# Environment: FUZZ_BUILD_JOBS (compile jobs, default 3), FUZZ_BUILD_DIR (default build-fuzz).
set -euo pipefail

cd "$(dirname "$0")/.."
jobs=0
seconds=60
only=()
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-only) build_only=1; shift ;;
    -j) jobs="$2"; shift 2 ;;
    -t) only+=("$2"); shift 2 ;;
    -h|--help) sed -n '2,/^# Environment/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) seconds="$1"; shift ;;
  esac
done
case "$seconds$jobs" in
  *[!0-9]*) echo "fuzz.sh: SECONDS and JOBS are whole numbers" >&2; exit 2 ;;
esac

build="${FUZZ_BUILD_DIR:-build-fuzz}"
if [ ${#only[@]} -gt 0 ]; then
  targets=("${only[@]}")
else
  targets=()
  for src in test/fuzz/*_fuzz.cc; do
    targets+=("$(basename "$src" .cc)")
  done
fi
[ "$jobs" -gt 0 ] || jobs=${#targets[@]}

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DQUORVANE_FUZZ=ON -DQUORVANE_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-3}" --target "${targets[@]}"
if [ "$build_only" -eq 1 ]; then
  exit 0
fi

work="$build/fuzz"
mkdir -p "$work/logs"

# run_one NAME: one target for the given time; leaves its log and a line "executions seconds findings".
run_one() {
  local name="$1"
  local corpus="$work/corpus/$name" findings="$work/findings/$name" seeds="test/fuzz/corpus/$name"
  mkdir -p "$corpus" "$findings"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  local before start end rc=0
  before=$(find "$findings" -type f | wc -l)
  start=$(date +%s)
  "$build/test/fuzz/$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dirs[@]}" >"$work/logs/$name.log" 2>&1 || rc=$?
  end=$(date +%s)
  local execs found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/logs/$name.log" | tail -1)
  found=$(($(find "$findings" -type f | wc -l) - before))
  # A target that failed without saving an input (it did not start, or died outright) counts as well.
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then
    found=1
  fi
  echo "${execs:-0} $((end - start)) $found" >"$work/logs/$name.result"
}

running=0
for name in "${targets[@]}"; do
  rm -f "$work/logs/$name.result"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-28s %14s %8s %9s\n' target executions seconds findings
for name in "${targets[@]}"; do
  read -r execs secs found <"$work/logs/$name.result" || { execs=0; secs=0; found=1; }
  printf '%-28s %14s %8s %9s\n' "$name" "$execs" "$secs" "$found"
  if [ "$found" -ne 0 ]; then
    status=1
    echo "  see $work/logs/$name.log and $work/findings/$name/" >&2
  fi
done
exit "$status"
