#!/bin/sh

# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# preview_no_writes_test.sh PREVIEW SAMPLE_ROOT
# morvane-preview, traced by strace, on a copy of the sample tree that is
# read-only and run as an unprivileged user where the test is root: it opens
# nothing for writing and calls nothing that creates, renames, removes or
# changes a file, in either output mode.
set -eu
preview=$1 sample=$2
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
fail() { echo "preview_no_writes_test: $*" >&2; exit 1; }

cp -r "$sample" "$work/prior"
chmod -R a-w "$work/prior"
chmod a+rx "$work"
as_user=
if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || fail "setpriv is missing"
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
changes=creat,unlink,unlinkat,rename,renameat,renameat2,mkdir,mkdirat,rmdir,link,linkat,symlink,symlinkat
changes=$changes,truncate,ftruncate,chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,utimensat,mknod,mknodat
# LeakSanitizer cannot run under ptrace.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
for mode in "" --json; do
    # shellcheck disable=SC2086
    strace -f -qq -o "$work/trace" -e trace=open,openat,$changes $as_user "$preview" $mode "$work/prior" \
        > "$work/out" 2> "$work/err" || fail "the preview failed ($mode): $(cat "$work/err")"
    [ -s "$work/out" ] || fail "the preview printed nothing ($mode)"
    if grep -E 'O_WRONLY|O_RDWR|O_CREAT|O_TRUNC' "$work/trace"; then fail "opened for writing ($mode)"; fi
    if grep -vE '^[0-9]+ +(open|openat)\(' "$work/trace" | grep -E '^[0-9]+ +[a-z0-9_]+\('; then
        fail "changed the file system ($mode)"
    fi
    grep -qE '^[0-9]+ +openat\(.*streamprofile.conf' "$work/trace" || fail "the trace shows no read of the prior file"
done
echo "preview_no_writes_test: no write, as $(${as_user:-true} id -un 2>/dev/null || id -un)"
