#!/bin/sh
# Makes the throw-away certificates of the SMTP tests in OUT_DIR:
#   ca.pem                          the test CA the client is told to trust
#   server.pem, server.key          127.0.0.1 and localhost, signed by ca.pem
#   wrong-name.pem, wrong-name.key  only mail.invalid, signed by ca.pem
#   rogue-ca.pem                    a second CA nobody trusts
#   rogue.pem, rogue.key            127.0.0.1 and localhost, signed by rogue-ca
#   self-signed.pem, .key           127.0.0.1 and localhost, signed by itself
#   expired.pem, expired.key        127.0.0.1 and localhost, signed by ca.pem,
#                                   valid only on 1 and 2 January 2020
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

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 \
  -keyout self-signed.key -out self-signed.pem -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" 2>/dev/null

# openssl x509 cannot date a certificate in the past; openssl ca can.
mkdir -p ca-db
: >ca-db/index.txt
echo 01 >ca-db/serial
printf '%s\n' '[ca]' 'default_ca = test' '[test]' \
  'database = ca-db/index.txt' 'serial = ca-db/serial' \
  'new_certs_dir = ca-db' 'certificate = ca.pem' 'private_key = ca.key' \
  'default_md = sha256' 'policy = any' '[any]' 'commonName = supplied' \
  >ca-db/ca.cnf
openssl req -newkey rsa:2048 -nodes -sha256 -keyout expired.key \
  -out expired.csr -subj "/CN=tavrin test server" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
  >expired.ext
openssl ca -batch -notext -config ca-db/ca.cnf -startdate 20200101000000Z \
  -enddate 20200102000000Z -extfile expired.ext -in expired.csr \
  -out expired.pem 2>/dev/null
rm -rf expired.csr expired.ext ca-db
