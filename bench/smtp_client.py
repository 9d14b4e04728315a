#!/usr/bin/python3
"""The yardstick for the SMTP benchmark: a minimal smtplib client that sends
one message file to each recipient as its own message, all over one
connection.

    smtp_client.py HOST PORT FROM MESSAGE_FILE RECIPIENT...
"""
import smtplib
import sys


def main():
    host, port, sender, path = sys.argv[1:5]
    recipients = sys.argv[5:]
    with open(path, "rb") as f:
        message = f.read()
    with smtplib.SMTP(host, int(port), timeout=60) as client:
        for to in recipients:
            client.sendmail(sender, [to], message)


if __name__ == "__main__":
    main()
