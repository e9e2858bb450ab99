# SPDX-FileCopyrightText: 2026 morvane maintainers
#
# SPDX-License-Identifier: MIT

# debian_root.sh: sourced by the tests that need a minimal Debian root of
# their own (the package install test, the real boot test).
#
# debian_root TARBALL_VAR: sets the variable named TARBALL_VAR to a tarball
# of a minbase root of this machine's Debian release, with systemd and what
# a consumer build needs, made with debootstrap from the mirror this
# machine's apt uses, and kept in $MORVANE_ROOT_CACHE (default
# /var/cache/morvane-test-roots) so that it is made once. Returns non-zero
# with a message on stderr when it cannot be made.
debian_root() {
    _cache=${MORVANE_ROOT_CACHE:-/var/cache/morvane-test-roots}
    _release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$_release" ] || { echo "debian_root: no release codename in /etc/os-release" >&2; return 1; }
    _include=systemd,systemd-sysv,dbus,man-db,libglib2.0-0,libjson-glib-1.0-0,libarchive13,gcc,libc6-dev,make,cmake,pkg-config,ca-certificates
    # The key names how the root is made, so that a root made otherwise
    # before is never taken: "root 0755" since mktemp's 0700 was stored as
    # the root's own mode, which kept every user but root out of it.
    _tar=$_cache/$_release-minbase-$(printf '%s root 0755' "$_include" | sha256sum | cut -c1-12).tar
    if [ ! -s "$_tar" ]; then
        command -v debootstrap >/dev/null || { echo "debian_root: debootstrap is not installed" >&2; return 1; }
        _mirror=$(debian_mirror) || return 1
        mkdir -p "$_cache"
        _dir=$(mktemp -d "$_cache/root.XXXXXX")
        if ! debootstrap --variant=minbase --include="$_include" "$_release" "$_dir" "$_mirror" \
            > "$_dir.log" 2>&1; then
            echo "debian_root: debootstrap failed:" >&2
            tail -n 20 "$_dir.log" >&2
            rm -rf "$_dir" "$_dir.log"
            return 1
        fi
        # A root directory is 0755 on every system; mktemp made this one 0700.
        chmod 0755 "$_dir"
        tar -C "$_dir" -cf "$_tar.new" . && mv "$_tar.new" "$_tar"
        rm -rf "$_dir" "$_dir.log"
    fi
    eval "$1=\$_tar"
}

# debian_mirror: the first Debian archive in this machine's apt sources.
debian_mirror() {
    _m=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { uri = $2 } /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-/) { print uri; exit } }')
    [ -n "$_m" ] || _m=$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) [a-z]* .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$_m" ] || { echo "debian_root: no Debian mirror in the apt sources" >&2; return 1; }
    echo "$_m"
}
