#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# crash_states_test.sh CMAKE BUILD_DIR [FAULTY_DIR]
#
# Stages an install and runs crash_states_test.py over it in a private mount
# namespace: every state that a power cut, or a second one during the
# recovery, can leave during the unit's whole sequence, and what the next
# boots make of it. FAULTY_DIR holds the faulty versions the build makes
# (tests/faulty in the build tree), each of whose runs must show violating
# states.
set -eu

if [ "${1:-}" != --inside ]; then
    cmake=$1 build=$2 faulty=${3:-}
    . "$(dirname "$0")/namespace.sh"
    stage_install "$cmake" "$build"
    command -v strace >/dev/null || { echo "crash_states_test: strace is not installed" >&2; exit 1; }
    in_private_namespace crash_states_test any sh "$0" --inside "$stage" "$faulty" "$(cd "$(dirname "$0")" && pwd)"
    exit $?
fi
stage=$2 faulty=$3 tests=$4
exec python3 "$tests/crash_states_test.py" "$stage" "$tests" ${faulty:+--faulty "$faulty"}
