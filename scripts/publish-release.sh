#!/usr/bin/env bash
# Publishes a build for the programs' self-updater: copies the executable into the
# origin's downloads folder and writes the signed version list beside it, which
# `veltrane-origin --downloads DIR` then serves under /downloads/.
#
#   scripts/publish-release.sh EXE VERSION DIR KEYFILE [OS ARCH]
#
# EXE      the built program; it must carry VERSION (cmake -DVELTRANE_VERSION=...)
# DIR      the origin's downloads folder
# KEYFILE  the publisher's Ed25519 private key (PEM). Programs accept only lists
#          signed by the key whose public half was built into them
#          (-DVELTRANE_UPDATE_KEY=<base64 of the 32 raw bytes>). A self-hoster makes
#          a pair with `openssl genpkey -algorithm ed25519 -out publisher.pem`, builds
#          with the key this script prints, and keeps publisher.pem off the origin.
# OS ARCH  the target of EXE (default: this machine's): linux or darwin, amd64 or arm64
#
# The executable is copied first and the list replaced last (both by rename), so a
# program never reads a list that names a file not there yet.
set -euo pipefail

if [ $# -ne 4 ] && [ $# -ne 6 ]; then
  sed -n '5,16p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
exe=$1 version=$2 dir=$3 key=$4
case "$(uname -s)" in Darwin) os=darwin ;; *) os=linux ;; esac
case "$(uname -m)" in aarch64 | arm64) arch=arm64 ;; *) arch=amd64 ;; esac
os=${5:-$os} arch=${6:-$arch}

fail() {
  echo "publish-release: $*" >&2
  exit 1
}
[[ $version =~ ^[0-9A-Za-z.+-]+$ ]] || fail "a version is made of letters, digits, '.', '+' and '-': $version"
[[ $os =~ ^(linux|darwin)$ && $arch =~ ^(amd64|arm64)$ ]] || fail "unknown target $os/$arch"
[ -f "$exe" ] || fail "no executable at $exe"
[ -d "$dir" ] || fail "no downloads folder at $dir"
# A file that reports another version than its list would be fetched at every check.
pattern='\x01veltrane-version:'$(printf '%s' "$version" | sed 's/[.+]/\\&/g')'\x00'
LC_ALL=C grep -qaP "$pattern" "$exe" || fail "$exe does not carry version $version"

file="veltrane-$version-$os-$arch"
list="veltrane-manifest-$os-$arch.json"
size=$(wc -c <"$exe" | tr -d ' ')
sha=$(openssl dgst -sha256 -r "$exe" | cut -d' ' -f1)
public=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | openssl base64 -A)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'veltrane-update-manifest-1\n%s\n%s\n%s\n%s\n%s\n' "$list" "$version" "$file" "$size" "$sha" >"$work/signed"
openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/signed" -out "$work/signature"
# Checked once more with the public half, as the programs will.
openssl pkey -in "$key" -pubout -out "$work/public.pem"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/public.pem" -in "$work/signed" \
  -sigfile "$work/signature" >/dev/null || fail "the key does not make Ed25519 signatures"
signature=$(openssl base64 -A <"$work/signature")

cp "$exe" "$dir/.$file.tmp"
chmod 0755 "$dir/.$file.tmp"
mv -f "$dir/.$file.tmp" "$dir/$file"
printf '{"version":"%s","file":"%s","size":%s,"sha256":"%s","signature":"%s"}\n' \
  "$version" "$file" "$size" "$sha" "$signature" >"$dir/.$list.tmp"
mv -f "$dir/.$list.tmp" "$dir/$list"
echo "published $version for $os/$arch as $dir/$file ($size bytes)"
echo "programs built with -DVELTRANE_UPDATE_KEY=$public accept it"
