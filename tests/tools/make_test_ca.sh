#!/bin/sh
# Makes the throw-away certificates of the SMTP tests in OUT_DIR:
#   ca.pem                          the test CA the client is told to trust
#   server.pem, server.key          127.0.0.1 and localhost, signed by ca.pem
#   wrong-name.pem, wrong-name.key  only mail.invalid, signed by ca.pem
#   rogue-ca.pem                    a second CA nobody trusts
#   rogue.pem, rogue.key            127.0.0.1 and localhost, signed by rogue-ca
#
#   sh tests/tools/make_test_ca.sh OUT_DIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"

make_ca() {  # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

make_leaf() {  # name ca subject-alt-names
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" \
    -subj "/CN=tavrin test server" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" \
    -CAcreateserial -days 2 -sha256 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

make_ca ca "tavrin test CA"
make_ca rogue-ca "untrusted test CA"
make_leaf server ca "IP:127.0.0.1,DNS:localhost"
make_leaf wrong-name ca "DNS:mail.invalid"
make_leaf rogue rogue-ca "IP:127.0.0.1,DNS:localhost"
