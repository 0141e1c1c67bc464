#!/usr/bin/env bash
# scripts/release's signing options, refused before anything is built: a key that does
# not belong to the certificate, a key that is not RSA (its signatures would differ
# between the two builds), an option without the other, files that are missing. Each
# case must end with exit 2 and say why; none reaches the build.
set -uo pipefail
release=${1:?usage: release_signing_test.sh path/to/scripts/release}
if ! command -v openssl >/dev/null; then
  echo "skipped: openssl is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cert() {  # name, genpkey options: a key and its self-signed code-signing certificate
  local name=$1
  shift
  openssl genpkey "$@" -out "$work/$name.key" 2>/dev/null &&
    openssl req -x509 -key "$work/$name.key" -out "$work/$name.pem" -days 2 \
      -subj "/CN=tarvorpc test $name" -addext extendedKeyUsage=codeSigning 2>/dev/null ||
    { echo "FAIL: cannot make the test certificate $name"; exit 1; }
}
cert one -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert two -algorithm RSA -pkeyopt rsa_keygen_bits:2048
cert ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256

# name, wanted piece of stderr, options...
check() {
  local name=$1 want=$2 err rc
  shift 2
  err=$(TARVO_ENVELOPE_KEY= timeout 60 "$release" --dev-key "$@" 2>&1 >/dev/null)
  rc=$?
  if [ "$rc" != 2 ] || [[ "$err" != *"$want"* ]]; then
    echo "FAIL $name: exit $rc, wanted 2 with '$want'; stderr: $err"
    failures=$((failures + 1))
  fi
}
check mismatch "does not belong to the certificate" \
  --sign-cert "$work/one.pem" --sign-key "$work/two.key"
check not-rsa "is not a valid RSA key" --sign-cert "$work/ec.pem" --sign-key "$work/ec.key"
check cert-alone "go together" --sign-cert "$work/one.pem"
check key-alone "go together" --sign-key "$work/one.key"
check missing-cert "cannot read the certificate" \
  --sign-cert "$work/none.pem" --sign-key "$work/one.key"
check not-a-cert "holds no PEM certificate" --sign-cert "$work/one.key" --sign-key "$work/one.key"
check no-value "usage:" --sign-key

[ "$failures" = 0 ] && echo "release signing options: every case refused as it should be"
exit $((failures > 0))
