#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# quarnparse_cli_test.sh QUARNPARSE VERSION
# quarnparse's command line: help, version, standard input, usage errors and
# how a file that does not load is reported. Each case checks the exit
# status, stdout and stderr exactly.
set -u
q=$1 version=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0

# check NAME STATUS STDOUT STDERR [INPUT] -- ARGS...
check() {
    name=$1 want_status=$2 want_out=$3 want_err=$4 input=$5
    shift 6
    printf '%s' "$input" | "$q" "$@" > "$dir/out" 2> "$dir/err"
    status=$?
    printf '%s' "$want_out" > "$dir/want_out"
    printf '%s' "$want_err" > "$dir/want_err"
    if [ "$status" -ne "$want_status" ] || ! cmp -s "$dir/out" "$dir/want_out" ||
        ! cmp -s "$dir/err" "$dir/want_err"; then
        echo "FAIL $name: status $status (want $want_status)"
        echo "  stdout: $(cat "$dir/out")"
        echo "  stderr: $(cat "$dir/err")"
        failed=1
    fi
}

nl='
'
usage="usage: $q [--help | --version] FILE
Prints the entries of a prior stream-profile configuration file, one a
line, as quoted group, key and value separated by tabs (null for an entry
without a value). FILE \"-\" reads standard input.
"
printf '[g]\nk = v\n' > "$dir/-dash.conf"

check help 0 "$usage" "" "" -- --help
check version 0 "quarnparse $version$nl" "" "" -- --version
check missing_file_named_once 1 "" "$dir/none: No such file or directory$nl" "" -- "$dir/none"
check directory 1 "" "$dir: Is a directory$nl" "" -- "$dir"
check standard_input 0 "\"g\"	\"k\"	\"v\"$nl\"g\"	\"bare\"	null$nl" "" "[g]${nl}k = v${nl}bare$nl" -- -
check standard_input_malformed 1 "" "-: line 2, column 5: unterminated quoted value$nl" "[g]${nl}k = \"v$nl" -- -
check no_argument 2 "" "$q: no FILE given$nl$usage" "" --
check two_arguments 2 "" "$q: one FILE only; 'b' is one too many$nl$usage" "" -- a b
check unknown_option 2 "" "$q: unknown option '-x'$nl$usage" "" -- -x
check dash_dash_alone 2 "" "$q: no FILE given$nl$usage" "" -- --
check dash_dash_then_file 0 "\"g\"	\"k\"	\"v\"$nl" "" "" -- -- "$dir/-dash.conf"
exit $failed
