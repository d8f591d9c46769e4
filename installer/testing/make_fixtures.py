#!/usr/bin/env python3
"""Makes the installers the tests run: real MSZIP cabinets (gcab), real 7z archives (7z), a few
hand-made cabinets that the usual tools cannot make (a file spanning into a next cabinet, a
read-only file with a known date), and installers packed from them with package-tarnwick."""
import argparse
import os
import struct
import subprocess
import sys

NEXT_CABINET = 0x0002
CONTINUED_TO_NEXT = 0xFFFE
# 2021-03-04 05:06:08 as a DOS date and time.
FIXTURE_DATE = ((2021 - 1980) << 9) | (3 << 5) | 4
FIXTURE_TIME = (5 << 11) | (6 << 5) | (8 // 2)


def stored_cabinet(files, spans_to_next=False):
    """An uncompressed one-folder cabinet of (name, bytes, attributes). When `spans_to_next`, the
    last file continues into a next cabinet and only its first half is in this one."""
    chunks = []
    folder_bytes = b"".join(data for _, data, _ in files)
    if spans_to_next:
        folder_bytes = folder_bytes[: len(folder_bytes) - len(files[-1][1]) // 2]
    for at in range(0, len(folder_bytes), 32768):
        chunks.append(folder_bytes[at:at + 32768])
    flags = NEXT_CABINET if spans_to_next else 0
    header_size = 36 + (len(b"part2.cab\0disk2\0") if spans_to_next else 0)
    entries = b""
    offset = 0
    for i, (name, data, attributes) in enumerate(files):
        folder = CONTINUED_TO_NEXT if spans_to_next and i == len(files) - 1 else 0
        entries += struct.pack("<IIHHHH", len(data), offset, folder, FIXTURE_DATE, FIXTURE_TIME, attributes)
        entries += name.encode("ascii") + b"\0"
        offset += len(data)
    files_at = header_size + 8
    data_at = files_at + len(entries)
    blocks = b"".join(struct.pack("<IHH", 0, len(c), len(c)) + c for c in chunks)
    total = data_at + len(blocks)
    header = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, total, 0, files_at, 0, 3, 1, 1, len(files), flags, 0x1234, 0)
    if spans_to_next:
        header += b"part2.cab\0disk2\0"
    folder = struct.pack("<IHH", data_at, len(chunks), 0)
    return header + folder + entries + blocks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--tarnwick", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    out = args.out
    os.makedirs(out, exist_ok=True)
    work = os.path.join(out, "parts")
    os.makedirs(work, exist_ok=True)

    def path(name):
        return os.path.join(work, name)

    def write(name, data):
        with open(path(name), "wb") as f:
            f.write(data)
        return path(name)

    with open(args.recorder, "rb") as f:
        recorder = f.read()
    write("setup_recorder.exe", recorder)
    write("second.txt", b"the second file of the cabinet\n")
    write("browser.txt", b"".join(b"browser payload line %06d\n" % i for i in range(20000)))
    write("archive.bin", bytes(range(256)) * 300)
    write("patch.bin", b"a patch against the installed setup program\n")
    write("version.bin", "24.0.1803.377\0".encode("utf-16-le"))

    def run(*command):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, cwd=work)

    for name in ("setup.cab", "two_files.cab", "archive.7z"):
        if os.path.exists(path(name)):
            os.remove(path(name))
    run("gcab", "-c", "-z", "-n", "setup.cab", "setup_recorder.exe")
    run("gcab", "-c", "-z", "-n", "two_files.cab", "setup_recorder.exe", "second.txt")
    run("7z", "a", "-bd", "-mx=5", "archive.7z", "browser.txt")
    write("spanning.cab", stored_cabinet([("setup_recorder.exe", recorder, 0x20)], spans_to_next=True))
    write("spanning_readonly.cab",
          stored_cabinet([("setup_recorder.exe", recorder, 0x21)], spans_to_next=True))
    write("readonly.cab", stored_cabinet([("setup_recorder.exe", recorder, 0x21), ("second.txt", b"x\n", 0x20)]))

    # Names as given to the packager and as it must store them (payload_test.cc has the same
    # table); each resource holds its stored name in UTF-16LE, so a test can tell which one the
    # loader found.
    unicode_names = [
        ("ostrel.\u00df", "OSTREL.\u00df"),  # sharp s: its upper case is two letters
        ("ostrel.\ufb00", "OSTREL.\ufb00"),  # ligature ff: likewise
        ("ostrel.\u1f80", "OSTREL.\u1f88"),  # alpha with iota subscript: one-to-one is title case
        ("ostrel.\u01c6", "OSTREL.\u01c4"),
        ("ostrel.\u00e9", "OSTREL.\u00c9"),
        ("ostrel.\uff45", "OSTREL.\uff25"),  # above the surrogates
        ("OSTREL.\uff01", "OSTREL.\uff01"),
        ("ostrel.\U0001f600", "OSTREL.\U0001f600"),  # a surrogate pair
        ("ostrel.\U00010428", "OSTREL.\U00010428"),  # a lower-case letter as a surrogate pair
    ]
    unicode_resources = []
    for given, stored in unicode_names:
        blob = write("name_%d.bin" % len(unicode_resources), stored.encode("utf-16-le"))
        unicode_resources.append(["B7", given, blob])

    archive = ["B7", "OSTREL.PACKED.7Z", path("archive.7z")]
    cab = ["BL", "SETUP.EX_", path("setup.cab")]
    installers = {
        "shipped": [archive, cab],
        "uncompressed": [["BN", "OSTREL.BIN", path("archive.bin")], ["BN", "SETUP.EXE", path("setup_recorder.exe")]],
        "mixed_case": [["BN", "Ostrel.7z", path("archive.7z")], ["BL", "Setup.ex_", path("setup.cab")]],
        "unknown_name_after_archive": [archive, cab, ["BN", "INSTALLER.BIN", path("archive.bin")]],
        "unknown_name_first": [["B7", "INSTALLER.BIN", path("archive.bin")], cab, ["BN", "OSTREL.BIN", path("archive.bin")]],
        "two_archives_one_type": [["B7", "OSTREL.A", path("archive.7z")], ["B7", "OSTREL.B", path("archive.7z")], cab],
        "two_archives_two_types": [archive, cab, ["BN", "OSTREL.BIN", path("archive.bin")]],
        "two_file_cabinet": [archive, ["BL", "SETUP.EX_", path("two_files.cab")]],
        "spanning_cabinet": [archive, ["BL", "SETUP.EX_", path("spanning.cab")]],
        "spanning_readonly_cabinet": [archive, ["BL", "SETUP.EX_", path("spanning_readonly.cab")]],
        "readonly_cabinet": [archive, ["BL", "SETUP.EX_", path("readonly.cab")]],
        "patch": [archive, ["B7", "SETUP.PATCH", path("patch.bin")]],
        "previous_version": [archive, cab, ["RCDATA", "1", path("version.bin")]],
        "previous_version_patch": [archive, ["B7", "SETUP.PATCH", path("patch.bin")], ["RCDATA", "1", path("version.bin")]],
        "long_name": [archive, ["BL", "SETUP" + "X" * 300, path("setup.cab")]],
        "unicode_names": unicode_resources,
        "unicode_archive_name": [["B7", "Ostrel.\u00df\U0001f600.7z", path("archive.7z")], cab],
        "no_archive": [cab],
        "no_setup": [archive],
    }
    for name, resources in installers.items():
        command = [args.package, "--tarnwick", args.tarnwick, "--out", os.path.join(out, name + ".exe")]
        for resource in resources:
            command += ["--resource"] + resource
        # Several payloads are broken on purpose; the packager's warnings about them would only
        # be noise in the build, so its output is shown when it fails.
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode:
            sys.exit(f"packing {name} failed:\n{done.stdout}{done.stderr}")


if __name__ == "__main__":
    main()
