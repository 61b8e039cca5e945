#!/usr/bin/env bash
# scripts/support/format --check in a copy of the project's scripts beside an unformatted source:
# it passes only where git lists the sources and they are formatted.
set -euo pipefail
source_root="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

tree() {
  local tree="$scratch/$1"
  mkdir -p "$tree/scripts/support" "$tree/Sources"
  cp "$source_root/scripts/install-deps" "$tree/scripts/"
  cp "$source_root/scripts/support/format" "$tree/scripts/support/"
  cp "$source_root/.clang-format" "$tree/"
  printf 'int  main( ){return 0;}\n' >"$tree/Sources/unformatted.cpp"
  echo "$tree"
}
git_in() { git -C "$1" -c user.name=test -c user.email=test@invalid "${@:2}" >/dev/null; }

failed=0
expect() {
  local name="$1" expected="$2" tree="$3" status=0 output
  output="$("$tree/scripts/support/format" --check 2>&1)" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL $name: exit $status, expected $expected; output: $output"
    failed=1
  else
    echo "ok   $name: exit $status"
  fi
}

expect "no repository" 2 "$(tree bare)"

empty="$(tree empty)"
git_in "$empty" init -q
expect "nothing tracked" 2 "$empty"

tracked="$(tree tracked)"
git_in "$tracked" init -q
git_in "$tracked" add Sources/unformatted.cpp
expect "an unformatted source" 1 "$tracked"

/usr/bin/clang-format -i "$tracked/Sources/unformatted.cpp"
expect "every source formatted" 0 "$tracked"

# git refuses a repository of another owner; only root can make one here.
if [ "$(id -u)" -eq 0 ]; then
  foreign="$(tree foreign)"
  git_in "$foreign" init -q
  git_in "$foreign" add Sources/unformatted.cpp
  chown -R 65534:65534 "$foreign"
  expect "a repository of another owner" 2 "$foreign"
fi
exit "$failed"
