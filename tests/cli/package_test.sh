#!/usr/bin/env bash
# The Debian packages: built by cpack from this build tree, checked by lintian, unpacked into
# a scratch root with dpkg -x, their programs, manual pages and completion tried from there,
# and their dependencies resolved by apt.
#   package_test.sh CPACK CPACK_CONFIG VERSION
set -euo pipefail
readonly cpack=$1 config=$2 version=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "package_test: $*" >&2
    exit 1
}
# has FILE...: every file is there and not empty.
has() {
    for file in "$@"; do [ -s "$root/$file" ] || fail "the package lacks /$file"; done
}

"$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
main=$work/out/unblock-tirva_${version}_$arch.deb
sim=$work/out/tirva-sim_${version}_$arch.deb
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 2 ] && [ -f "$main" ] && [ -f "$sim" ] ||
    fail "expected unblock-tirva and tirva-sim $version, found: ${debs[*]##*/}"
for deb in "$main" "$sim"; do echo "built ${deb##*/}, $(du -k "$deb" | cut -f1) KiB"; done

# What a packager checks first: lintian has nothing to say but information.
lintian --no-tag-display-limit --fail-on error,warning "$main" "$sim" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log" >&2; fail "lintian finds errors or warnings"; }
! grep -E '^[EW]: ' "$work/lintian.log" || fail "lintian finds errors or warnings"

# What the packages ask of the system: the shared libraries' packages, pcscd recommended.
depends=$(dpkg-deb --field "$main" Depends)
echo "Depends: $depends"
for package in libc6 libstdc++6 libpcsclite1 libssl3 libqt6core6 libqt6gui6 libqt6widgets6; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package"
done
[[ $(dpkg-deb --field "$main" Recommends) == *pcscd* ]] || fail "pcscd is not recommended"
[[ $(dpkg-deb --field "$sim" Recommends) == *vsmartcard-vpcd* ]] ||
    fail "tirva-sim does not recommend the vpcd driver"
for deb in "$main" "$sim"; do
    [ "$(dpkg-deb --field "$deb" Version)" = "$version" ] || fail "${deb##*/}: not version $version"
done

# The test token is in a package of its own, and only there.
dpkg-deb --contents "$main" | grep -q 'tirva-sim' && fail "unblock-tirva holds tirva-sim"
dpkg-deb --contents "$sim" | grep -Eq 'UnblockTirvaWindows|tirva-token' &&
    fail "tirva-sim holds the desktop program or tirva-token"

root=$work/root
dpkg -x "$main" "$root"
dpkg -x "$sim" "$root"
has usr/bin/UnblockTirvaWindows usr/bin/tirva-token usr/bin/tirva-sim \
    usr/share/applications/unblock-tirva.desktop usr/share/doc/unblock-tirva/README.md \
    usr/share/doc/tirva-sim/README.md
# The README's pages beside it, as in the sources: every relative link of the README and of
# the pages leads to a file of the folder and, where it names one, to a heading of that file
# (its anchor as GitHub makes it: lower case, punctuation dropped, spaces as hyphens).
has usr/share/doc/unblock-tirva/docs/holder.md usr/share/doc/unblock-tirva/docs/administrator.md \
    usr/share/doc/unblock-tirva/docs/deploy.md usr/share/doc/unblock-tirva/docs/develop.md
anchors() {
    sed -nE 's/^#+ +//p' "$1" | LC_ALL=C.UTF-8 sed -E 's/[^[:alnum:] _-]//g; s/ /-/g' |
        LC_ALL=C.UTF-8 tr '[:upper:]' '[:lower:]'
}
doc=$root/usr/share/doc/unblock-tirva
links=0
for page in "$doc/README.md" "$doc"/docs/*.md; do
    while IFS= read -r link; do
        target=${link%%#*} anchor=
        [[ $link == *"#"* ]] && anchor=${link#*#}
        file=$page
        [ -z "$target" ] || file=$(dirname "$page")/$target
        [ -f "$file" ] || fail "${page#"$root"}: the link to $link leads to no file"
        [ -z "$anchor" ] || anchors "$file" | grep -x -- "$anchor" >/dev/null ||
            fail "${page#"$root"}: the link to $link leads to no heading"
        links=$((links + 1))
    done < <(grep -oE '\]\([^):]+\)' "$page" | sed -E 's/^\]\(//; s/\)$//')
done
[ $links -gt 0 ] || fail "the README has no links to its pages"
echo "the README and its pages: $links links, each to a file and heading of the folder"
for package in unblock-tirva tirva-sim; do
    has usr/share/doc/$package/copyright usr/share/doc/$package/changelog.gz
    [ "$(dpkg-parsechangelog -l "$root/usr/share/doc/$package/changelog.gz" -S Version)" = \
        "$version" ] || fail "$package's changelog does not start with $version"
done
for size in 16 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x$size/apps/unblock-tirva.png
    [[ $(file -b "$icon") == "PNG image data, $size x $size,"* ]] ||
        fail "no ${size}x$size icon: $(file -b "$icon" 2>&1)"
done
desktop-file-validate "$root/usr/share/applications/unblock-tirva.desktop" ||
    fail "the desktop entry is not valid"
grep -qx 'Exec=UnblockTirvaWindows' "$root/usr/share/applications/unblock-tirva.desktop" ||
    fail "the desktop entry does not start the program"

# The AppStream metadata: valid, for this version, and naming the desktop entry.
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ ${#metainfo[@]} -eq 1 ] && [ -s "${metainfo[0]}" ] || fail "no AppStream metadata"
appstreamcli validate --no-net "${metainfo[0]}" >"$work/appstream.log" 2>&1 ||
    { cat "$work/appstream.log" >&2; fail "the AppStream metadata is not valid"; }
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "${metainfo[0]}" ||
    fail "the AppStream metadata does not give version $version"
grep -q '<launchable type="desktop-id">unblock-tirva.desktop</launchable>' "${metainfo[0]}" ||
    fail "the AppStream metadata does not name the desktop entry"

# The installed programs start: every library they need is found, and they run. --help and
# --version need no display, and print the one version.
for program in UnblockTirvaWindows tirva-token tirva-sim; do
    ! ldd "$root/usr/bin/$program" | grep -q 'not found' || fail "$program lacks a library"
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --version) ||
        fail "$program --version"
    [ "$out" = "$program $version" ] || fail "$program --version says: $out"
    # Read whole: grep -q would close the pipe at the first line, and a help longer than one
    # buffer then meets a closed pipe, which tirva-token rightly reports (exit 74).
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$root/usr/bin/$program" --help) ||
        fail "$program --help"
    [[ $out == "Usage: $program "* ]] || fail "$program --help says: ${out%%$'\n'*}"
done
# The window takes no arguments of its own beyond those: it is up when it is still running,
# off-screen, a while later (timeout ends it with 124); a failed start ends it sooner with
# another status.
status=0
env QT_QPA_PLATFORM=offscreen HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    timeout 3 "$root/usr/bin/UnblockTirvaWindows" >"$work/gui.log" 2>&1 || status=$?
[ $status -eq 124 ] || { cat "$work/gui.log" >&2; fail "the window did not start ($status)"; }

# A manual page for each program, made from its --help: it renders without a complaint from
# groff, and shows the program's options and version.
for program in UnblockTirvaWindows tirva-token tirva-sim; do
    page=$root/usr/share/man/man1/$program.1.gz
    [ -s "$page" ] || fail "no manual page for $program"
    LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_STDERR=1 man --warnings -l "$page" \
        >"$work/man.txt" 2>"$work/man.err" || fail "man cannot show $program's page"
    [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "groff warns on $program's page"; }
    for text in "NAME" "SYNOPSIS" "OPTIONS" "--help" "--version" "SEE ALSO" "$program $version"; do
        grep -qF -- "$text" "$work/man.txt" || fail "$program's page lacks \"$text\""
    done
done
grep -qF -- "--reader" <(LC_ALL=C.UTF-8 man -l "$root/usr/share/man/man1/tirva-token.1.gz") ||
    fail "tirva-token's page does not give its options"

# The bash completion of tirva-token, as bash-completion loads it, on the packaged program:
# the commands, the options, a command's words, and reader names with blanks in them.
completion=$root/usr/share/bash-completion/completions/tirva-token
has usr/share/bash-completion/completions/tirva-token
mkdir "$work/bin"
# A tirva-token that knows two readers, without a pcscd; all else is the packaged program.
cat >"$work/bin/tirva-token" <<EOF
#!/bin/sh
[ "\$1" = readers ] && exec printf '%s\n' 'Virtual PCD 00 00' 'Other Reader (X1) 01 00'
exec "$root/usr/bin/tirva-token" "\$@"
EOF
chmod +x "$work/bin/tirva-token"
# complete LINE: what bash offers at the end of LINE, one per line, sorted.
complete_line() {
    PATH=$work/bin:$PATH bash -c '
        source /usr/share/bash-completion/bash_completion
        source "$1"
        COMP_LINE=$2 COMP_POINT=${#2}
        eval "COMP_WORDS=($2)"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        _tirva_token tirva-token "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$1"
}
expect_completion() {
    local got
    got=$(complete_line "$1" | paste -sd ' ')
    [ "$got" = "$2" ] || fail "completing \"$1\" gives \"$got\", not \"$2\""
}
expect_completion "tirva-token " "change-admin change-pin master-check policy readers respond serial status tries unblock"
expect_completion "tirva-token --json ch" "change-admin change-pin"
expect_completion "tirva-token tries " "admin user"
expect_completion "tirva-token --reader " "Other Reader (X1) 01 00 Virtual PCD 00 00"
expect_completion "tirva-token --reader Oth" "Other Reader (X1) 01 00"
for option in --reader --all --stdin --json --csv --trace --help --version; do
    complete_line "tirva-token --" | grep -qx -- "$option" || fail "completion lacks $option"
done
expect_completion "tirva-token -r Vir" "Virtual PCD 00 00"
expect_completion "tirva-token -r 'Virtual PCD 00 00' se" "serial"
complete_line "tirva-token unblock --" | grep -qx -- --new-pin || fail "completion lacks --new-pin"

# apt finds every dependency (on this machine, installed or in Debian 12's archive).
apt-get install --simulate --no-install-recommends "$main" "$sim" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt cannot satisfy the dependencies"; }
echo "the packages pass lintian and install; their programs, pages and completion work"
