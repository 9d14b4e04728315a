#!/usr/bin/python3
"""Shows one RFC 5322 message file as Python's email package
(policy.default) decodes it: From, To, Subject, the text body (line ends as
LF) and the charset of the text part, one "name=HEX" line each, the value
in UTF-8 as hex digits.

With --cp932, the texts of an ISO-2022-JP message are shown as a CP932
(Windows) reader shows them: the JIS text is converted back to Shift_JIS
bytes and those are read as CP932, so that JIS X 0208 0x2141 shows as
U+FF5E (as Windows writes it) where a JIS reader shows U+301C."""
import email
import sys
from email import policy


def main():
    args = sys.argv[1:]
    as_cp932 = "--cp932" in args
    path = [a for a in args if a != "--cp932"][0]
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy.default)
    part = msg.get_body(preferencelist=("plain",))
    charset = (part.get_content_charset() or "") if part is not None else ""
    body = part.get_content() if part is not None else ""
    fields = {
        "from": str(msg["from"] or ""),
        "to": str(msg["to"] or ""),
        "subject": str(msg["subject"] or ""),
        "body": body.replace("\r\n", "\n"),
    }
    if as_cp932 and charset.lower() == "iso-2022-jp":
        fields = {k: v.encode("shift_jis").decode("cp932")
                  for k, v in fields.items()}
    fields["charset"] = charset
    for name, value in fields.items():
        print(name + "=" + value.encode("utf-8").hex())


if __name__ == "__main__":
    main()
