#!/usr/bin/python3
"""The administrative template against the program itself, both ways: every policy of
tirva.admx is a key that `tirva-token policy --json` lists, and every key it lists has a
policy; each enum's words are exactly those the program takes (its own error text lists them)
and its default item the program's default. The ADMX and both ADMLs are well-formed, and every
string and presentation they refer to resolves in both languages.

Runs in a private mount namespace (unshare --mount, as root): the policy file the program reads
lies in a layer of its own over /etc.
    admx_test.py TIRVA_TOKEN POLICY_DIR
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
KEY = r"SOFTWARE\Policies\Tirva\TokenManager"
LANGUAGES = ("ru-RU", "en-US")
PATH = "/etc/tirva/policy.conf"

program, policy_dir = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def private_etc():
    subprocess.run(["mount", "-n", "-t", "tmpfs", "admx-test", "/mnt"], check=True)
    os.makedirs("/mnt/upper")
    os.makedirs("/mnt/work")
    subprocess.run(["mount", "-n", "-t", "overlay", "admx-test", "-o",
                    "lowerdir=/etc,upperdir=/mnt/upper,workdir=/mnt/work", "/etc"], check=True)
    os.makedirs("/etc/tirva", exist_ok=True)


def run_policy(text):
    """`tirva-token policy --json` on a policy file of `text` (none for None)."""
    if text is None:
        if os.path.exists(PATH):
            os.remove(PATH)
    else:
        with open(PATH, "w", encoding="utf-8") as f:
            f.write(text)
    return subprocess.run([program, "policy", "--json"], capture_output=True, text=True)


# ---- The files, well-formed and resolving.
admx = ET.parse(os.path.join(policy_dir, "tirva.admx")).getroot()
admls = {lang: ET.parse(os.path.join(policy_dir, lang, "tirva.adml")).getroot()
         for lang in LANGUAGES}
strings = {lang: {s.get("id"): s.text for s in root.iterfind(".//p:stringTable/p:string", NS)}
           for lang, root in admls.items()}
presentations = {lang: {p.get("id"): p for p in root.iterfind(".//p:presentationTable/p:presentation", NS)}
                 for lang, root in admls.items()}
check(set(strings["ru-RU"]) == set(strings["en-US"]), "the languages have other strings")
check(set(presentations["ru-RU"]) == set(presentations["en-US"]), "the languages have other presentations")
admx_text = open(os.path.join(policy_dir, "tirva.admx"), encoding="utf-8").read()
for ref in re.findall(r"\$\(string\.([^)]*)\)", admx_text):
    for lang in LANGUAGES:
        check(bool(strings[lang].get(ref)), f"string {ref} does not resolve in {lang}")
definitions = {d.get("name") for d in admx.iterfind(".//p:supportedOn/p:definitions/p:definition", NS)}
categories = {c.get("name") for c in admx.iterfind(".//p:categories/p:category", NS)}

policies = {}
for policy in admx.iterfind(".//p:policies/p:policy", NS):
    name = policy.get("name")
    policies[name] = policy
    check(policy.get("class") == "Machine", f"{name}: not a machine policy")
    check(policy.get("key") == KEY, f"{name}: writes under {policy.get('key')}")
    # Disabled must delete the value, so that the default applies: nothing written instead.
    for written in ("valueName", "enabledValue", "disabledValue", "enabledList", "disabledList"):
        check(policy.get(written) is None and policy.find(f"p:{written}", NS) is None,
              f"{name}: writes {written} of its own")
    check(policy.find("p:supportedOn", NS).get("ref") in definitions, f"{name}: supportedOn unresolved")
    check(policy.find("p:parentCategory", NS).get("ref") in categories, f"{name}: category unresolved")
    elements = list(policy.find("p:elements", NS))
    check(len(elements) == 1, f"{name}: {len(elements)} elements")
    element = elements[0]
    check(element.get("valueName") == name, f"{name}: writes the value {element.get('valueName')}")
    check(element.get("expandable") in (None, "false"), f"{name}: not REG_SZ")
    ref = re.fullmatch(r"\$\(presentation\.([^)]*)\)", policy.get("presentation") or "")
    for lang in LANGUAGES:
        shown = presentations[lang].get(ref.group(1)) if ref else None
        check(shown is not None, f"{name}: presentation unresolved in {lang}")
        if shown is not None:
            check([c.get("refId") for c in shown] == [element.get("id")],
                  f"{name}: the {lang} presentation shows other elements")

# ---- Against the program.
private_etc()
defaults = run_policy(None)
check(defaults.returncode == 0, f"policy --json without a file: exit {defaults.returncode}")
listed = json.loads(defaults.stdout)
keys = [k for k in listed if k != "unknown"]
check(sorted(keys) == sorted(policies), f"the program lists {keys}, the template {list(policies)}")

for name, policy in policies.items():
    element = list(policy.find("p:elements", NS))[0]
    default = listed.get(name, {}).get("value")
    if element.tag != f"{{{NS['p']}}}enum":
        # A text: no words to check; its key has no value unless set.
        check(default is None, f"{name}: a text with the default {default!r}")
        continue
    words = [item.find("p:value/p:string", NS).text for item in element.iterfind("p:item", NS)]
    # The program's own list of words, from its error on one it does not know.
    wrong = run_policy(f"{name} = not-a-word\n")
    check(wrong.returncode == 78, f"{name}: a wrong word gives exit {wrong.returncode}")
    told = re.search(r"допустимы: (.*)$", wrong.stderr.strip())
    check(told is not None and told.group(1).split(", ") == words,
          f"{name}: the program takes {told.group(1) if told else wrong.stderr!r}, the template {words}")
    for word in words:
        taken = run_policy(f"{name} = {word}\n")
        value = json.loads(taken.stdout)[name] if taken.returncode == 0 else None
        check(value == {"value": word, "source": "file"}, f"{name} = {word}: {taken.stderr or value}")
    for lang in LANGUAGES:
        shown = presentations[lang][name][0]
        index = int(shown.get("defaultItem", "-1"))
        check(0 <= index < len(words) and words[index] == default,
              f"{name}: the {lang} dropdown's default is not the program's {default}")

for failure in failures:
    print("FAILED", failure)
print(f"admx_test: {len(policies)} policies, {len(failures)} failures")
sys.exit(1 if failures else 0)
