# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# namespace.sh: sourced by the shell tests that need a private mount
# namespace.
#
# in_private_namespace NAME WHO COMMAND...: runs COMMAND in a private mount
# namespace and returns its status. WHO is "root" when the test needs real
# root (loop devices, journald), or "any" when a user namespace will do.
# Where neither works the test is skipped (exit 77), or fails under
# MORVANE_E2E_REQUIRED, as CI sets it.
in_private_namespace() {
    _name=$1 _who=$2
    shift 2
    if unshare --mount --propagation private true 2>/dev/null; then
        unshare --mount --propagation private "$@"
    elif [ "$_who" = any ] && unshare --map-root-user --mount --propagation private true 2>/dev/null; then
        unshare --map-root-user --mount --propagation private "$@"
    else
        [ -z "${MORVANE_E2E_REQUIRED:-}" ] || { echo "$_name: cannot make a private mount namespace" >&2; exit 1; }
        if [ "$_who" = any ]; then _need="root or user namespaces"; else _need=root; fi
        echo "$_name: skipped: needs $_need for a private mount namespace"
        exit 77
    fi
}

# stage_install CMAKE BUILD_DIR: installs the build with the prefix /usr into
# a new directory, $stage, removed when the test exits.
stage_install() {
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' EXIT
    DESTDIR="$stage" "$1" --install "$2" --prefix /usr >/dev/null
}
