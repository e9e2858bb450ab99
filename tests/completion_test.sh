#!/usr/bin/env bash

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# completion_test.sh CMAKE BUILD_DIR SOURCE_DIR
#
# The bash completion as a user's bash gets it: installed where
# bash-completion looks (a staged install, found through XDG_DATA_DIRS),
# loaded on demand for each tool (complete -p), then driven word by word as
# bash drives it, with COMP_WORDS split at '=' as bash splits them. Each
# completion is compared with what the tools take: the options of their
# --help, every word of --fail-on (each one accepted by the tool), --key's
# values, files and directories, morvane-once's commands and their
# arguments.
set -euo pipefail
shopt -s extglob
cmake=$1 build=$(cd "$2" && pwd) src=$(cd "$3" && pwd)
test_name=completion_test
. "$src/tests/fail_skip.sh"
bash_completion=/usr/share/bash-completion/bash_completion
[ -r "$bash_completion" ] || skip "bash-completion is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /usr > /dev/null
completions=$work/stage/usr/share/bash-completion/completions
survey=yes
grep -q '^MORVANE_SURVEY:BOOL=ON$' "$build/CMakeCache.txt" || survey=
tools="morvane-preview morvane-once${survey:+ morvane-survey}"
for tool in $tools; do [ -f "$completions/$tool" ] || fail "no completion installed for $tool"; done

# The tools on PATH, as a user has them; morvane-once from libexec too.
PATH=$work/stage/usr/bin:$work/stage/usr/libexec:$PATH
export LD_LIBRARY_PATH=$build/quarnparser
# bash-completion as an interactive shell loads it, and the tools'
# completions from the stage, on demand.
export XDG_DATA_DIRS=$work/stage/usr/share
set +eu
# shellcheck disable=SC1090
. "$bash_completion"
set -eu
for tool in $tools; do
    ! complete -p "$tool" > /dev/null 2>&1 || fail "$tool's completion was there before it was asked for"
done
for tool in $tools; do
    __load_completion "$tool" || fail "bash-completion does not find the completion of $tool"
    registered=$(complete -p "$tool") || fail "no completion registered for $tool"
    case $registered in "complete -F _morvane_"*" $tool") ;; *) fail "$tool: $registered" ;; esac
done

# complete LINE: the words bash would offer at the end of LINE, sorted, one
# a line.
complete_line() {
    local line=$1 word function
    COMP_WORDS=()
    set -f
    for word in $line; do
        while [[ $word == *=* ]]; do
            COMP_WORDS+=("${word%%=*}" "=")
            word=${word#*=}
        done
        [[ -z $word ]] || COMP_WORDS+=("$word")
    done
    set +f
    [[ $line != *[' ='] ]] || COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    function=$(complete -p "${COMP_WORDS[0]##*/}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
    set +eu
    # compopt only works under a real completion, which this is not.
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2> /dev/null
    set -eu
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect LINE WORD...: the completion of LINE is exactly WORD...
expect() {
    local line=$1 got want
    shift
    got=$(complete_line "$line")
    want=$([ $# -eq 0 ] || printf '%s\n' "$@" | sort)
    [ "$got" = "$want" ] || fail "'$line' completes to
$got
not
$want"
}

mkdir "$work/here"
cd "$work/here"
mkdir dumps examples
touch dumps/a.tar.gz dumps/b.tar.gz old.jsonl

# Options from --help, with '=' for those that take a value; the hidden
# --list-fail-on is not offered.
expect "morvane-preview --" --json --quiet --fail-on= --version --help
expect "morvane-preview -" -q --json --quiet --fail-on= --version -h --help
expect "morvane-preview --fa" --fail-on=
expect "morvane-preview ex" examples
expect "morvane-preview --json e" examples
expect "morvane-preview --json=" 

# --fail-on's words, each accepted, and a list's last word.
words=$(morvane-preview --list-fail-on)
[ "$(printf '%s\n' "$words" | wc -l)" -ge 14 ] || fail "morvane-preview --list-fail-on: $words"
expect "morvane-preview --fail-on=" $words
expect "morvane-preview --fail-on " $words
expect "morvane-preview --fail-on=lo" loss
expect "morvane-preview --fail-on=loss,link" loss,link loss,link-loop
expect "morvane-preview --fail-on=loss,warning,du" loss,warning,duplicate-dropped
expect "morvane-preview --fail-on=nothing"
for word in $words; do
    status=0
    morvane-preview --fail-on="$word" "$src/examples/prior-firmware" > /dev/null 2>&1 || status=$?
    [ "$status" -ne 2 ] || fail "morvane-preview offers --fail-on=$word but refuses it"
done

if [ -n "$survey" ]; then
    expect "morvane-survey --k" --key=
    expect "morvane-survey --key=" name path
    expect "morvane-survey --key p" path
    expect "morvane-survey --jsonl=o" old.jsonl
    expect "morvane-survey --baseline " dumps examples old.jsonl
    expect "morvane-survey --from=d" dumps
    expect "morvane-survey --from0=d" dumps
    expect "morvane-survey --from0 " dumps examples old.jsonl
    expect "morvane-survey --fr" --from= --from0=
    expect "morvane-survey --jobs "
    expect "morvane-survey -j "
    expect "morvane-survey --shard="
    expect "morvane-survey --max-member-size="
    expect "morvane-survey dumps/" dumps/a.tar.gz dumps/b.tar.gz
    expect "morvane-survey --merge o" old.jsonl
    expect "morvane-survey --fail-on=new" new-loss
    options=$(LC_ALL=C morvane-survey --help | sed -n 's/^ *\(-., \)\{0,1\}\(--[a-z0-9-]*\)\(=[^ ]*\)\{0,1\} .*/\2\3/p' |
        sed 's/=.*/=/')
    # shellcheck disable=SC2086
    expect "morvane-survey --" $options
    [ "$(printf '%s\n' "$options" | wc -l)" -ge 14 ] || fail "morvane-survey's options: $options"
    words=$(morvane-survey --list-fail-on)
    expect "morvane-survey --fail-on=" $words
    # A here-string, not a pipe: bash's printf writes a line at a time, and
    # grep -q leaving at the match would end it by SIGPIPE under pipefail.
    grep -qx changed <<< "$words" || fail "morvane-survey does not offer --fail-on=changed"
    # Each word accepted, with the baseline that changed and new-loss need.
    morvane-survey --jsonl "$work/base.jsonl" "$src"/examples/dumps/* > /dev/null
    for word in $words; do
        status=0
        morvane-survey --baseline "$work/base.jsonl" --fail-on="$word" "$src"/examples/dumps/* > /dev/null 2>&1 || status=$?
        [ "$status" -eq 0 ] || [ "$status" -eq 3 ] || fail "morvane-survey offers --fail-on=$word but exits $status"
    done
fi

# morvane-once: its commands, then what each takes.
expect "morvane-once " check finish restore report --help
expect "morvane-once r" report restore
expect "morvane-once check " dumps examples old.jsonl
expect "morvane-once finish "
expect "morvane-once restore "
expect "morvane-once report morvane-previe" morvane-preview
expect "morvane-once report morvane-preview " dumps examples
expect "morvane-once report morvane-preview dumps/ "
expect "morvane-once bogus "
expect "$work/stage/usr/libexec/morvane-once ch" check
echo "$test_name: the completions of $tools, installed and loaded as bash-completion does"
