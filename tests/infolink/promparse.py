#!/usr/bin/python3
"""Reads the Prometheus text exposition format on standard input with the
Prometheus client library's own parser and prints what it found as JSON:

    {"families": {NAME: {"type": ..., "help": ..., "samples": [
        {"name": ..., "labels": {...}, "value": ...}, ...]}}}

Text the parser refuses ends the program with status 1 and the parser's
complaint on standard error, so a test sees malformed metrics as a failure.
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    families = {}
    try:
        for family in text_string_to_metric_families(text):
            if family.name in families:
                raise ValueError("family %s given twice" % family.name)
            families[family.name] = {
                "type": family.type,
                "help": family.documentation,
                "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in family.samples],
            }
    except Exception as err:  # the parser's own errors are of several kinds
        print("promparse: %s" % err, file=sys.stderr)
        return 1
    json.dump({"families": families}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
