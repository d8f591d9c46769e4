#!/usr/bin/env python3
"""Reads the policy reports that sandbox_policy_report_json prints, with Python's own JSON reader.

    check_policy_report.py RUNNER PROGRAM

Checks the keys and their order, the formats of the hexadecimal fields, the shape of the rule
strings and the values the program's two policies must show. Exits 1 with the reasons on failure.
"""
import json
import re
import subprocess
import sys

COMMON_HEAD = ["processId", "tag", "lockdownLevel", "jobLevel", "desiredIntegrityLevel",
               "desiredMitigations", "platformMitigations", "componentFilters"]
CONTAINER = ["appContainerSid", "appContainerCapabilities", "appContainerInitialCapabilities", "lowboxSid"]
COMMON_TAIL = ["policyRules", "disconnectCsrss", "zeroAppShim", "handlesToClose"]
RULE = re.compile(r"^(.*) -> (false|error|askBroker|deny|alarm|fakeSuccess|fakeDenied|true)$")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def main():
    out = subprocess.run(sys.argv[1:], check=True, capture_output=True, text=True).stdout
    lines = [line for line in out.splitlines() if line.strip()]
    check(len(lines) == 2, f"two reports expected, got {len(lines)}")
    if len(lines) != 2:
        return
    reports = []
    for line in lines:
        ordered = json.loads(line, object_pairs_hook=lambda items: [tuple(p) for p in items])
        reports.append((ordered, json.loads(line)))

    for ordered, report in reports:
        keys = [key for key, _ in ordered]
        check(keys[:8] == COMMON_HEAD, f"leading keys {keys[:8]}")
        check(keys[-4:] == COMMON_TAIL, f"trailing keys {keys[-4:]}")
        check(re.fullmatch(r"[0-9a-f]{16}", report["desiredMitigations"]), "desiredMitigations format")
        check(re.fullmatch(r"[0-9a-f]{16}([0-9a-f]{16})?", report["platformMitigations"]),
              "platformMitigations format")
        check(re.fullmatch(r"[0-9a-f]{8}", report["componentFilters"]), "componentFilters format")
        rule_tags = [tag for tag, _ in dict(ordered)["policyRules"]]
        check(rule_tags[:2] == ["Ping1", "Ping2"], f"policyRules starts with {rule_tags[:2]}")
        for tag, rules in report["policyRules"].items():
            for rule in rules:
                check(RULE.match(rule), f"rule of {tag} has no action: {rule!r}")
        check(report["disconnectCsrss"] in ("enabled", "disabled"), "disconnectCsrss value")
        check(isinstance(report["zeroAppShim"], bool), "zeroAppShim is a boolean")

    (full_ordered, full), (_, bare) = reports
    check([k for k, _ in full_ordered] == COMMON_HEAD + CONTAINER + COMMON_TAIL, "keys of the full report")
    check(full["processId"] == 4242 and full["tag"] == "utility", "full: id and tag")
    check(full["lockdownLevel"] == "Lockdown" and full["jobLevel"] == "Interactive", "full: levels")
    check(full["desiredIntegrityLevel"] == "S-1-16-4096 Low", "full: integrity")
    check(full["desiredMitigations"] == "0000000000800828", f"full: mitigations {full['desiredMitigations']}")
    check(full["componentFilters"] == "00800000", "full: component filter")
    check(full["appContainerSid"] == "S-1-15-2-10-20" and full["lowboxSid"] == "S-1-15-2-10-20", "full: SIDs")
    check(full["appContainerCapabilities"] == ["S-1-15-3-1"], "full: capabilities")
    check(full["appContainerInitialCapabilities"] == ["S-1-15-3-1"], "full: initial capabilities")
    check(full["policyRules"]["NtCreateFile"] ==
          ["prefix(p[0], '\\??\\C:\\data\\') && !(p[1] & 5fedff56) && p[2] == 1 -> askBroker"],
          f"full: NtCreateFile rules {full['policyRules'].get('NtCreateFile')}")
    check(full["policyRules"]["RegisterClassW"] == [" -> fakeSuccess"], "full: window-system rule")
    check("NtSetInfoRename" not in full["policyRules"], "full: no rename rule for read-only access")
    check(full["handlesToClose"] == ["\\Device\\DeviceApi"], "full: handles to close")
    check(full["disconnectCsrss"] == "disabled" and full["zeroAppShim"] is False, "full: csrss and shim")

    check(not any(key in bare for key in CONTAINER), "bare: no app-container keys")
    check(bare["tag"] == "" and bare["desiredIntegrityLevel"] == "Default", "bare: tag and integrity")
    check(list(bare["policyRules"]) == ["Ping1", "Ping2", "NtOpenThread", "NtOpenProcessTokenEx", "CreateThread"],
          f"bare: served tags {list(bare['policyRules'])}")
    check(all(rules == [] for rules in bare["policyRules"].values()), "bare: no rules")
    check(bare["handlesToClose"] == [], "bare: no handles to close")


if __name__ == "__main__":
    main()
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1 if failures else 0)
