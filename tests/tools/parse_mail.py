#!/usr/bin/python3
"""Reads one RFC 5322 message file with Python's email package
(policy.default) and prints, as one JSON object, what a mail reader shows:
the decoded subject, the text body (line ends as LF), the From and To
display names and addresses, the header field names in order and the
charset of the text part."""
import email
import json
import sys
from email import policy


def addresses(header):
    if header is None:
        return [], []
    names = [a.display_name for a in header.addresses]
    specs = [a.addr_spec for a in header.addresses]
    return names, specs


def main():
    with open(sys.argv[1], "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy.default)
    body_part = msg.get_body(preferencelist=("plain",))
    body = body_part.get_content() if body_part is not None else ""
    body = body.replace("\r\n", "\n")
    from_names, from_specs = addresses(msg["from"])
    to_names, to_specs = addresses(msg["to"])
    result = {
        "subject": str(msg["subject"] or ""),
        "body": body,
        "from_name": from_names[0] if from_names else "",
        "from_address": from_specs[0] if from_specs else "",
        "to_names": to_names,
        "to_addresses": to_specs,
        "headers": list(msg.keys()),
        "charset": (body_part.get_content_charset() or "")
        if body_part is not None else "",
    }
    json.dump(result, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
