# shellcheck shell=bash
# The hardening stages of scripts/test.sh: the unit suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a bounded run of each
# libFuzzer target. Source after lib.sh; it defines functions and runs nothing.
#
# Settings, all optional, from the environment:
#   TARNIX_FUZZ_SECONDS  time per fuzz target (default 60; 0 skips fuzzing)
#   TARNIX_SANITIZE_DIR  build folder of the sanitizer build (default: build-asan)
#   TARNIX_FUZZ_DIR      build folder of the fuzz targets (default: build-fuzz)

TARNIX_FUZZ_SECONDS="${TARNIX_FUZZ_SECONDS:-60}"
TARNIX_SANITIZE_DIR="${TARNIX_SANITIZE_DIR:-$TARNIX_ROOT/build-asan}"
TARNIX_FUZZ_DIR="${TARNIX_FUZZ_DIR:-$TARNIX_ROOT/build-fuzz}"

# libFuzzer ships with clang. The project builds with GCC; the fuzz targets
# need clang 16, the first Debian 12 clang that compiles libstdc++ 12's
# <expected> (with the concepts level it implements announced explicitly).
TARNIX_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev)
TARNIX_FUZZ_TARGETS=(parser_fuzz url_fuzz trim_fuzz envfile_fuzz split_fuzz tokenizer_fuzz lint_fuzz)

# Configures $1 with the remaining arguments, once: a folder configured before
# keeps its settings. The callers build it themselves (the fuzz stage only
# some targets).
configure_once() {
  local dir="$1"
  shift
  if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    cmake -S "$TARNIX_ROOT" -B "$dir" -G Ninja "$@"
  fi
}

stage_sanitize() {
  log_stage "Running the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  configure_once "$TARNIX_SANITIZE_DIR" -DTARNIX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$TARNIX_SANITIZE_DIR"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$TARNIX_SANITIZE_DIR" -L unit --output-on-failure -j "$TARNIX_JOBS"
}

stage_fuzz() {
  if [[ "$TARNIX_FUZZ_SECONDS" == 0 ]]; then
    log_stage "Fuzzing skipped (TARNIX_FUZZ_SECONDS=0)"
    return 0
  fi
  log_stage "Fuzzing each target for ${TARNIX_FUZZ_SECONDS}s"
  ensure_packages "${TARNIX_FUZZ_PACKAGES[@]}"
  CC=clang-16 CXX=clang++-16 \
    CXXFLAGS="-D__cpp_concepts=202002L -Wno-macro-redefined" \
    configure_once "$TARNIX_FUZZ_DIR" -DTARNIX_FUZZ=ON -DTARNIX_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$TARNIX_FUZZ_DIR" --target "${TARNIX_FUZZ_TARGETS[@]}"

  # The targets run side by side, each on a scratch copy of its seed corpus,
  # so the committed corpus stays as it is.
  local work name failed=0
  work="$(mktemp -d)"
  local -a pids=()
  for name in "${TARNIX_FUZZ_TARGETS[@]}"; do
    local seeds="$TARNIX_ROOT/fuzz/corpus/${name%_fuzz}"
    mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
    cp -r "$seeds/." "$work/$name/corpus/"
    "$TARNIX_FUZZ_DIR/fuzz/$name" -max_total_time="$TARNIX_FUZZ_SECONDS" -max_len=8192 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name/artifacts/" \
      "$work/$name/corpus" >"$work/$name/log" 2>&1 &
    pids+=($!)
  done
  local i
  for i in "${!pids[@]}"; do
    name="${TARNIX_FUZZ_TARGETS[$i]}"
    if wait "${pids[$i]}"; then
      printf '%-14s %s\n' "$name" "$(grep -E '^stat::number_of_executed_units' "$work/$name/log" | awk '{print $2 " executions, no crash, leak or sanitizer report"}')"
    else
      failed=1
      printf '%-14s FAILED; its log follows\n' "$name"
      tail -n 60 "$work/$name/log"
      ls "$work/$name/artifacts"
    fi
  done
  if [[ "$failed" -ne 0 ]]; then
    die "a fuzz target failed; inputs that reproduce it are in $work/<target>/artifacts"
  fi
  rm -rf "$work"
}
