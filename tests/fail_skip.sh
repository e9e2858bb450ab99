# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# fail_skip.sh: sourced by the shell tests, after they set test_name.
# fail MESSAGE: the test fails with MESSAGE.
# skip REASON: the test is skipped (exit 77), or fails under
# MORVANE_E2E_REQUIRED, as CI sets it, since there it must run.
fail() { echo "$test_name: $*" >&2; exit 1; }
skip() {
    [ -z "${MORVANE_E2E_REQUIRED:-}" ] || fail "cannot run: $*"
    echo "$test_name: skipped: $*"
    exit 77
}
