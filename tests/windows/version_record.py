#!/usr/bin/python3
"""Reads the version record back from a built Windows program, as Explorer's Details tab shows
it, and compares it with the texts the about box shows and the record the program must carry.

    version_record.py PROGRAM.exe VERSION ABOUT-LINE-1 ABOUT-LINE-2 COMPANY

The about box's first line is "NAME, версия VERSION", its second the legal notice; the record's
product name and version, legal notice and company must say the same, in Russian (0x0419)
with UTF-16 strings (code page 1200). Exits 0 when all holds, 1 naming each difference.
"""
import sys

import pefile  # Debian's python3-pefile, for Debian's /usr/bin/python3

if len(sys.argv) != 6:
    sys.exit(__doc__)
program, version, about_name, about_notice, company = sys.argv[1:]

pe = pefile.PE(program, fast_load=True)
pe.parse_data_directories(
    directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
failures = []


def expect(what, got, wanted):
    print("%s %s: %r" % ("ok" if got == wanted else "FAILED", what, got))
    if got != wanted:
        failures.append("%s is %r, not %r" % (what, got, wanted))


strings = {}
translations = []
for info in getattr(pe, "FileInfo", []):
    for entry in info:
        for table in getattr(entry, "StringTable", []):
            expect("the string table's language and code page", table.LangID, b"041904B0")
            strings = {k.decode(): v.decode("utf-8") for k, v in table.entries.items()}
        for var in getattr(entry, "Var", []):
            translations.append(var.entry.get(b"Translation"))
expect("the translation", translations, ["0x0419 0x04b0"])
name = "UnblockTirvaWindows"
record = {
    "CompanyName": company,
    "LegalCopyright": about_notice,
    "FileDescription": name,
    "ProductName": name,
    "InternalName": name + ".exe",
    "OriginalFilename": name + ".exe",
    "FileVersion": version,
    "ProductVersion": version,
}
for key, wanted in record.items():
    expect(key, strings.get(key), wanted)
expect("the about box's first line", "%s, версия %s" % (strings.get("ProductName"),
                                                        strings.get("ProductVersion")), about_name)
expect("the maker in the legal notice", company in strings.get("LegalCopyright", ""), True)
fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
parts = [int(p) for p in version.split(".")]
if fixed is None:
    failures.append("no fixed file information")
else:
    expect("the file version's numbers",
           [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
            fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF], parts)
if failures:
    print("version_record: " + "; ".join(failures))
    sys.exit(1)
print("version_record: the record says what the about box says")
