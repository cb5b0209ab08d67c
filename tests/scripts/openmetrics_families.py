#!/usr/bin/env python3
# Reads an OpenMetrics text file with prometheus_client's strict parser (Debian's
# python3-prometheus-client) and prints its metric families as one JSON list: name, type, unit,
# help and samples (name, labels, value), in the file's order. Ends with 77 when the parser is
# not installed, and with 1 and the parser's complaint when the file is not OpenMetrics.
# usage: openmetrics_families.py FILE
import json
import sys

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)

with open(sys.argv[1], encoding="utf-8") as text_file:
    text = text_file.read()
try:
    families = [
        {
            "name": family.name,
            "type": family.type,
            "unit": family.unit,
            "help": family.documentation,
            "samples": [
                {"name": sample.name, "labels": sample.labels, "value": sample.value}
                for sample in family.samples
            ],
        }
        for family in text_string_to_metric_families(text)
    ]
except ValueError as complaint:
    print(complaint)
    sys.exit(1)
print(json.dumps(families))
