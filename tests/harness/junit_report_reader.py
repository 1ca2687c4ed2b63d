#!/usr/bin/python3
"""Reads a JUnit XML report of the harness with a real XML parser, for the tests.

  junit_report_reader.py summary REPORT
      the counts of <testsuites> and <testsuite>, a line on the suite's other
      attributes, then one line per test case: classname|name|verdict|type
  junit_report_reader.py text REPORT CLASSNAME NAME WHAT
      one text of a case, exactly: WHAT is message (of its failure, error or
      skipped element), details (that element's text) or out (system-out)
  junit_report_reader.py property REPORT NAME
      the value of a property of the suite
  junit_report_reader.py consume REPORT
      the report as junitparser, a JUnit reader packaged by Debian, sees it

Exits 1 with the parser's message when the file is not well-formed XML.
"""
import datetime
import socket
import sys
import xml.etree.ElementTree as ET

COUNTS = ("tests", "failures", "errors", "skipped")
VERDICTS = ("error", "failure", "skipped")


def verdict_element(case):
    for tag in VERDICTS:
        element = case.find(tag)
        if element is not None:
            return element
    return None


def is_seconds(text):
    try:
        return text is not None and float(text) >= 0
    except ValueError:
        return False


def summary(root):
    lines = [root.tag + " " + " ".join(f"{k}={root.get(k)}" for k in COUNTS)]
    suites = root.findall("testsuite")
    for suite in suites:
        lines.append(f"testsuite name={suite.get('name')} " +
                     " ".join(f"{k}={suite.get(k)}" for k in COUNTS))
        problems = []
        try:
            datetime.datetime.fromisoformat(suite.get("timestamp") or "")
        except ValueError:
            problems.append("timestamp")
        if suite.get("hostname") != socket.gethostname():
            problems.append("hostname")
        if not is_seconds(suite.get("time")):
            problems.append("time")
        cases = suite.findall("testcase")
        if not all(is_seconds(case.get("time")) for case in cases):
            problems.append("case time")
        counted = {"tests": len(cases), "failures": 0, "errors": 0, "skipped": 0}
        for case in cases:
            element = verdict_element(case)
            if element is not None:
                counted[{"error": "errors", "failure": "failures", "skipped": "skipped"}[element.tag]] += 1
        if any(str(counted[k]) != suite.get(k) or str(counted[k]) != root.get(k) for k in COUNTS):
            problems.append("counts")
        lines.append("attributes " + (",".join(problems) if problems else "ok"))
        for case in cases:
            element = verdict_element(case)
            verdict = "pass" if element is None else element.tag
            kind = "" if element is None else (element.get("type") or "")
            lines.append(f"{case.get('classname')}|{case.get('name')}|{verdict}|{kind}")
    return "\n".join(lines) + "\n"


def find_case(root, classname, name):
    for case in root.iter("testcase"):
        if case.get("classname") == classname and case.get("name") == name:
            return case
    sys.exit(f"no test case {classname} {name}")


def text(root, classname, name, what):
    case = find_case(root, classname, name)
    if what == "out":
        element = case.find("system-out")
        return "" if element is None else (element.text or "")
    element = verdict_element(case)
    if element is None:
        return ""
    return (element.get("message") or "") if what == "message" else (element.text or "")


def consume(path):
    import junitparser

    lines = []
    report = junitparser.JUnitXml.fromfile(path)
    for suite in report:
        declared = [suite.tests, suite.failures, suite.errors, suite.skipped]
        suite.update_statistics()  # counted again from the cases
        counted = [suite.tests, suite.failures, suite.errors, suite.skipped]
        lines.append(f"{suite.name} declared={declared} counted={counted}")
        for case in suite:
            results = ",".join(type(result).__name__ for result in case.result) or "passed"
            lines.append(f"{case.classname}|{case.name}|{results}")
    return "\n".join(lines) + "\n"


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "consume":
        sys.stdout.write(consume(path))
        return
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as error:
        sys.exit(f"not well-formed: {error}")
    if mode == "summary":
        result = summary(root)
    elif mode == "text":
        result = text(root, *sys.argv[3:6])
    elif mode == "property":
        values = [p.get("value") for p in root.iter("property") if p.get("name") == sys.argv[3]]
        result = values[0] if values else "<none>"
    else:
        sys.exit(f"unknown mode {mode}")
    sys.stdout.buffer.write(result.encode("utf-8"))


main()
