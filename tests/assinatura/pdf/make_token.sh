#!/usr/bin/env bash
# make_token.sh DIR SERIAL_HEX PIN: a SoftHSM token directory under DIR (DIR/softhsm2.conf) with
# one RSA 2048 key and its self-signed certificate (serial SERIAL_HEX, CKA_ID 01), and the
# certificate in DIR/signer.pem for the checker.
set -euo pipefail
dir=$1 serial=$2 pin=$3
module=/usr/lib/softhsm/libsofthsm2.so
mkdir -p "$dir/tokens"
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$dir" \
    > "$dir/softhsm2.conf"
export SOFTHSM2_CONF=$dir/softhsm2.conf

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj '/CN=FULANO DE TAL:12345678909' \
    -set_serial "0x$serial" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,digitalSignature,nonRepudiation,keyCertSign \
    -keyout "$dir/signer.key" -out "$dir/signer.pem" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$dir/signer.key" -outform DER -out "$dir/signer.key.der"
openssl x509 -in "$dir/signer.pem" -outform DER -out "$dir/signer.der"

softhsm2-util --init-token --free --label chancela --pin "$pin" --so-pin 12345678 >/dev/null
pkcs11-tool --module "$module" --token-label chancela --login --pin "$pin" \
    --write-object "$dir/signer.key.der" --type privkey --id 01 --label signer >/dev/null
pkcs11-tool --module "$module" --token-label chancela --login --pin "$pin" \
    --write-object "$dir/signer.der" --type cert --id 01 --label signer >/dev/null
