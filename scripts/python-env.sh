# Sourced by the set-up scripts (install-deps.sh, build.sh, test.sh, demo.sh,
# sanitize-test.sh, bench.sh).
#
# Chooses the Python environment the project installs into, and never a
# system one:
#   - an active virtual environment ($VIRTUAL_ENV) is used as it is;
#   - otherwise .venv at the repository root, created on first use from
#     $TQ_PYTHON, else the first `python3` on PATH, and reused afterwards.
# After `use_project_venv`, $PY is that environment's interpreter and the
# environment's bin/ leads PATH, so `python3`, `pytest` and `cmake`'s
# Python search all find it.

TQ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# One progress line before each long step (a stage), and indented lines
# inside one.
step() { printf '==> %s\n' "$*"; }
detail() { printf '    %s\n' "$*"; }

# A duration in seconds as "42 s" or "3 min 07 s".
duration() {
  local s="$1"
  if [ "$s" -lt 60 ]; then printf '%d s' "$s"; else printf '%d min %02d s' $((s / 60)) $((s % 60)); fi
}

# The environment use_project_venv picks.
project_venv() { printf '%s\n' "${VIRTUAL_ENV:-$TQ_ROOT/.venv}"; }

use_project_venv() {
  local venv
  venv="$(project_venv)"
  if [ -z "${VIRTUAL_ENV:-}" ]; then
    if [ ! -x "$venv/bin/python" ]; then
      local base="${TQ_PYTHON:-python3}"
      detail "creating the virtual environment $venv from $(command -v "$base") ($("$base" -V 2>&1))"
      if ! "$base" -m venv "$venv"; then
        rm -rf "$venv"
        echo "error: '$base -m venv' failed; on Debian or Ubuntu install python3-venv" \
             "(scripts/install-deps.sh does)" >&2
        return 1
      fi
    fi
  fi
  PY="$venv/bin/python"
  # A venv's prefix differs from its base interpreter's; anything else is a
  # system or user installation, which these scripts never write into.
  if ! "$PY" -c 'import sys; sys.exit(sys.prefix == sys.base_prefix)'; then
    echo "error: $PY is not a virtual environment; refusing to install into it" >&2
    return 1
  fi
  export VIRTUAL_ENV="$venv"
  export PATH="$venv/bin:$PATH"
  export PIP_DISABLE_PIP_VERSION_CHECK=1
}

# Filters the output of a build (pip -v over scikit-build-core, or ninja)
# down to its step lines and one progress line per tenth of each ninja run.
build_progress() {
  awk '
    { line = $0; sub(/^[ \t]+/, "", line) }
    line ~ /^\*\*\* .*\(metadata_wheel\)$/ { next }
    line ~ /^\*\*\* / { print "    " substr(line, 5); fflush(); next }
    line ~ /^Successfully installed / { print "    " line; fflush(); next }
    line ~ /^\[[0-9]+\/[0-9]+\] / {
      split(substr(line, 2), f, /[\/\]]/)
      n = f[1] + 0; t = f[2] + 0
      if (t != total) { total = t; shown = -1 }
      if (n == 0 || t < 4) next
      tenth = int(n * 10 / t)
      if (tenth > shown) { shown = tenth; printf "    [%d/%d] %d%%\n", n, t, int(n * 100 / t); fflush() }
    }'
}

# On a failed build: the first error and what follows it (else the log's
# last lines), then where the whole log is.
show_build_error() {
  local log="$1"
  echo "---- build failed:" >&2
  if grep -qE 'CMake Error|error:|FAILED:|ERROR:' "$log"; then
    awk 'found || /CMake Error|error:|FAILED:|ERROR:/ { found = 1; print; if (++n == 60) exit }' "$log" >&2
  else
    tail -n 30 "$log" >&2
  fi
  echo "---- the whole log: $log" >&2
}
