#!/usr/bin/env python3
"""scripts/symbolize against a symbol file built here and minidumps made here from the file
format: which frames get function, file and line, which keep module+offset, and that no module
name, however it is made, leads the tool to a file outside its symbol folders.

Needs the cross compiler and llvm-symbolizer-14 that the set-up installs; no Wine.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SYMBOLIZE = os.path.join(ROOT, "scripts", "symbolize")
CC = "x86_64-w64-mingw32-gcc-posix"
BINUTILS = "x86_64-w64-mingw32-"

FIXTURE_SOURCE = """\
__attribute__((noinline)) int fixture_leaf(volatile int *p) { *p = 1; return 2; }
__attribute__((noinline)) int fixture_caller(volatile int *p) {
  return fixture_leaf(p) + 1;
}
int main(void) { return fixture_caller(0); }
"""
LEAF_LINE, CALLER_LINE = 1, 2

# The linker stores a build id given as 32 hexadecimal digits as a GUID: the first three groups
# little-endian, the last eight bytes as they are.
FIXTURE_ID = "00112233445566778899aabbccddeeff"
OTHER_ID = "ffeeddccbbaa99887766554433221100"


def guid_bytes(text):
    return struct.pack("<IHH", int(text[:8], 16), int(text[8:12], 16), int(text[12:16], 16)) + \
        bytes.fromhex(text[16:])


def rsds(build_id, age=1, pdb=b""):
    return struct.pack("<I", 0x53445352) + guid_bytes(build_id) + struct.pack("<I", age) + pdb + b"\0"


# --- minidumps made from the published layout and the stack stream's documented one ------------

class Dump:
    """Lays out a minidump: header, directory, then each stream and the data it points to."""

    def __init__(self):
        self.streams = []

    def add(self, stream_type, build):
        """build(base_rva) returns the stream's bytes followed by what they point to, and the
        stream's own size."""
        self.streams.append((stream_type, build))

    def bytes(self):
        data = bytearray(32 + 12 * len(self.streams))
        directory = []
        for stream_type, build in self.streams:
            while len(data) % 4:
                data.append(0)
            rva = len(data)
            blob, size = build(rva)
            data += blob
            directory.append((stream_type, size, rva))
        struct.pack_into("<IIIIIIQ", data, 0, 0x504D444D, 0xA793, len(self.streams), 32, 0, 0, 0)
        for i, entry in enumerate(directory):
            struct.pack_into("<III", data, 32 + 12 * i, *entry)
        return bytes(data)


def string16(text):
    encoded = text.encode("utf-16-le")
    return struct.pack("<I", len(encoded)) + encoded + b"\0\0"


def module_list(modules):
    """modules: (base, size, path, codeview record bytes or b"")."""
    def build(rva):
        head = struct.pack("<I", len(modules))
        size = 4 + 108 * len(modules)
        tail = bytearray()
        records = bytearray()
        for base, image_size, path, cv in modules:
            name_rva = rva + size + len(tail)
            tail += string16(path)
            cv_rva = rva + size + len(tail)
            tail += cv
            while len(tail) % 4:
                tail.append(0)
            record = bytearray(108)
            struct.pack_into("<QIIII", record, 0, base, image_size, 0, 0, name_rva)
            struct.pack_into("<II", record, 76, len(cv), cv_rva if cv else 0)
            records += record
        return head + bytes(records) + bytes(tail), size
    return build


def thread_names(names):
    def build(rva):
        size = 4 + 12 * len(names)
        table, tail = struct.pack("<I", len(names)), bytearray()
        for thread_id, name in names.items():
            table += struct.pack("<IQ", thread_id, rva + size + len(tail))
            tail += string16(name)
        return table + bytes(tail), size
    return build


def stack_stream(threads, signature=(0, 0), header_size=32, thread_entry_size=16, frame_entry_size=32,
                 thread_count=None, cut=None):
    """threads: (thread_id, flags, frames, first_frame override or None, frame_count override or
    None); frames: (module_index, trust, module_offset, pc, sp)."""
    header = struct.pack("<IIIIIIQ", 1, header_size, len(threads) if thread_count is None else thread_count,
                         thread_entry_size, frame_entry_size, signature[1], signature[0])
    header += b"\xAA" * (header_size - 32)
    entries, frames = b"", b""
    index = 0
    for thread_id, flags, thread_frames, first, count in threads:
        entries += struct.pack("<IIII", thread_id, flags, len(thread_frames) if count is None else count,
                               index if first is None else first) + b"\xBB" * (thread_entry_size - 16)
        for frame in thread_frames:
            frames += struct.pack("<IIQQQ", *frame) + b"\xCC" * (frame_entry_size - 32)
        index += len(thread_frames)
    data = header + entries + frames
    if cut is not None:
        data = data[:cut]

    def build(rva):
        return data, len(data)
    return build


def run(args, stdin=None):
    done = subprocess.run([sys.executable, SYMBOLIZE] + args, input=stdin, capture_output=True, text=True,
                          timeout=120)
    return done.returncode, done.stdout, done.stderr


class SymbolizeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="symbolize-test-")
        cls.symbols = os.path.join(cls.tmp, "symbols")
        cls.outside = os.path.join(cls.tmp, "outside")
        os.makedirs(cls.symbols)
        os.makedirs(cls.outside)
        source = os.path.join(cls.tmp, "fixture.c")
        with open(source, "w") as f:
            f.write(FIXTURE_SOURCE)
        # Built as the project ships an image: the symbols stay in NAME.debug, the image itself
        # is stripped and names its symbol file by a debug link.
        image = os.path.join(cls.tmp, "fixture.exe")
        subprocess.run([CC, "-g", "-O1", "-Wl,--build-id=0x" + FIXTURE_ID, "-o", image, source], check=True)
        shutil.copy(image, os.path.join(cls.symbols, "fixture.exe.debug"))
        subprocess.run([BINUTILS + "strip", "--strip-all", image], check=True)
        # The same code under another build id: a symbol file of another build, which must not
        # be used for a module that ran with FIXTURE_ID.
        other = os.path.join(cls.symbols, "other.exe.debug")
        subprocess.run([CC, "-g", "-O1", "-Wl,--build-id=0x" + OTHER_ID, "-o", other, source], check=True)
        # Zeros are what the dump holds for a module without a debug record.
        subprocess.run([CC, "-g", "-O1", "-Wl,--build-id=0x" + "0" * 32, "-o",
                        os.path.join(cls.symbols, "zero.exe.debug"), source], check=True)
        # Files that carry the right build id but lie outside the symbol folder.
        for name in ("decoy.exe", "decoy.exe.debug"):
            shutil.copy(os.path.join(cls.symbols, "fixture.exe.debug"), os.path.join(cls.outside, name))
        os.symlink(os.path.join(cls.outside, "decoy.exe.debug"), os.path.join(cls.symbols, "linked.exe.debug"))

        image_base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", subprocess.run(
            [BINUTILS + "objdump", "-p", os.path.join(cls.symbols, "fixture.exe.debug")],
            capture_output=True, text=True, check=True).stdout).group(1), 16)
        symbols = {}
        text_symbols = []
        for line in subprocess.run([BINUTILS + "nm", "-n", os.path.join(cls.symbols, "fixture.exe.debug")],
                                   capture_output=True, text=True, check=True).stdout.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "Tt":
                symbols[parts[2]] = int(parts[0], 16) - image_base
                text_symbols.append((int(parts[0], 16) - image_base, parts[2]))
        cls.leaf = symbols["fixture_leaf"]
        cls.caller = symbols["fixture_caller"]
        # The first address past fixture_leaf: a return address there belongs to a call at the
        # end of fixture_leaf.
        cls.after_leaf = min(address for address, _ in text_symbols if address > cls.leaf)
        cls.image_size = 0x20000

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def write_dump(self, name, modules, stack=None, names=None):
        dump = Dump()
        dump.add(4, module_list(modules))
        if names:
            dump.add(24, thread_names(names))
        if stack is not None:
            dump.add(0x4B6B0005, stack)
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(dump.bytes())
        return path

    # The crash the tests look at: in a process with the fixture, a module without symbols, a
    # module whose only symbol file is of another build, and modules with hostile names.
    BASE = 0x140000000

    def modules(self):
        return [
            (self.BASE, self.image_size, "C:\\Program Files\\Fixture\\fixture.exe", rsds(FIXTURE_ID)),
            (0x7FF800000000, 0x100000, "C:\\windows\\system32\\kernel32.dll", rsds("0123456789abcdef0123456789abcdef")),
            (0x150000000, self.image_size, "C:\\elsewhere\\other.exe", rsds(FIXTURE_ID)),
            (0x160000000, self.image_size, "../outside/decoy.exe", rsds(FIXTURE_ID)),
            (0x170000000, self.image_size, "..\\outside\\decoy.exe", rsds(FIXTURE_ID)),
            (0x180000000, self.image_size, os.path.join(self.outside, "decoy.exe"), rsds(FIXTURE_ID)),
            (0x190000000, self.image_size, "..", rsds(FIXTURE_ID)),
            (0x1A0000000, self.image_size, "C:\\x\\linked.exe", rsds(FIXTURE_ID)),
            # The fixture's own name and build id, but another age.
            (0x1B0000000, self.image_size, "C:\\y\\fixture.exe", rsds(FIXTURE_ID, age=2)),
            # No CodeView record at all: nothing says which build ran.
            (0x1C0000000, self.image_size, "C:\\z\\fixture.exe", b""),
            (0x1D0000000, self.image_size, "C:\\w\\zero.exe", rsds("0" * 32)),
        ]

    def crashed_frames(self):
        return [
            (0, 0, self.leaf, self.BASE + self.leaf, 0x1000),
            (0, 1, self.after_leaf, self.BASE + self.after_leaf, 0x1040),
            (1, 1, 0x1234, 0x7FF800001234, 0x1080),
            (2, 1, self.leaf, 0x150000000 + self.leaf, 0x10C0),
            (0xFFFFFFFF, 3, 0, 0xDEADBEEF, 0x1100),
        ] + [(i, 1, self.leaf, base + self.leaf, 0x1200)
             for i, base in ((3, 0x160000000), (4, 0x170000000), (5, 0x180000000), (6, 0x190000000),
                             (7, 0x1A0000000), (8, 0x1B0000000), (9, 0x1C0000000), (10, 0x1D0000000))]

    def expected_crashed_lines(self):
        return [
            ("fixture.exe+0x%x" % self.leaf, "fixture_leaf", "fixture.c:%d" % LEAF_LINE),
            ("fixture.exe+0x%x" % self.after_leaf, "fixture_leaf", "fixture.c:%d" % LEAF_LINE),
            ("kernel32.dll+0x1234", None, None),
            ("other.exe+0x%x" % self.leaf, None, None),
            ("?+0xdeadbeef", None, None),
            ("decoy.exe+0x%x" % self.leaf, None, None),
            ("decoy.exe+0x%x" % self.leaf, None, None),
            ("decoy.exe+0x%x" % self.leaf, None, None),
            ("..+0x%x" % self.leaf, None, None),
            ("linked.exe+0x%x" % self.leaf, None, None),
            ("fixture.exe+0x%x" % self.leaf, None, None),
            ("fixture.exe+0x%x" % self.leaf, None, None),
            ("zero.exe+0x%x" % self.leaf, None, None),
        ]

    def check_frames(self, out, thread_header, expected):
        lines = out.splitlines()
        self.assertIn(thread_header, lines, out)
        frames = lines[lines.index(thread_header) + 1:][:len(expected)]
        for index, ((where, function, place), line) in enumerate(zip(expected, frames)):
            words = line.split()
            self.assertEqual(words[:2], ["#%d" % index, where], out)
            if function is None:
                self.assertEqual(len(words), 2, "frame %d should keep module+offset only: %s" % (index, line))
            else:
                self.assertEqual(words[2], function, line)
                self.assertTrue(words[3].endswith("/" + place), line)

    def test_frames_from_the_dumps_stack_stream(self):
        stack = stack_stream([
            (0x1111, 1, self.crashed_frames(), None, None),
            (0x2222, 2, [(0, 0, self.caller, self.BASE + self.caller, 0x2000)], None, None),
        ], signature=(0x0123456789ABCDEF, 5))
        dump = self.write_dump("crash.dmp", self.modules(), stack, names={0x1111: "CrRendererMain"})
        code, out, err = run(["--minidump", dump, "--symbols", self.symbols])
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines()[0], "crash signature 0123456789abcdef (over 5 frames of the crashed thread)")
        self.check_frames(out, "thread 4369 \"CrRendererMain\" (crashed)", self.expected_crashed_lines())
        self.check_frames(out, "thread 8738 (walk cut short)",
                          [("fixture.exe+0x%x" % (self.caller), "fixture_caller", "fixture.c:%d" % CALLER_LINE)])
        self.assertNotIn("Traceback", err)

    def test_frames_from_skorrel_db_stack_output(self):
        def frame(module, offset, pc, trust):
            return {"module": module, "offset": offset, "pc": "0x%x" % pc, "sp": "0x1000", "trust": trust}
        dump = self.write_dump("modules-only.dmp", self.modules())
        crashed = {"thread_id": 4369, "crashed": True, "name": "CrRendererMain", "frames": [
            frame("fixture.exe", self.leaf, self.BASE + self.leaf, "context"),
            frame("fixture.exe", self.after_leaf, self.BASE + self.after_leaf, "unwind"),
            frame("kernel32.dll", 0x1234, 0x7FF800001234, "unwind"),
            frame("other.exe", self.leaf, 0x150000000 + self.leaf, "unwind"),
            frame(None, 0, 0xDEADBEEF, "scan"),
            # The dump knows two modules of this name; the one loaded at pc - offset (another
            # age) is the one that ran, so the fixture's symbols do not apply.
            frame("fixture.exe", self.leaf, 0x1B0000000 + self.leaf, "unwind"),
            # A name the dump does not know at all.
            frame("../outside/decoy.exe.debug", self.leaf, 0x160000000 + self.leaf, "scan"),
        ]}
        other = {"thread_id": 8738, "crashed": False, "name": "", "frames": [
            frame("fixture.exe", self.caller, self.BASE + self.caller, "context")]}
        stack_json = json.dumps(crashed) + "\n" + "not json\n" + json.dumps({"thread_id": "x"}) + "\n" + \
            json.dumps(other) + "\n"
        expected = self.expected_crashed_lines()[:5] + [
            ("fixture.exe+0x%x" % self.leaf, None, None),
            ("../outside/decoy.exe.debug+0x%x" % self.leaf, None, None)]
        for args, stdin in ((["-"], stack_json), ([self.write_text("stack.jsonl", stack_json)], None)):
            code, out, err = run(["--minidump", dump, "--symbols", self.symbols] + args, stdin)
            self.assertEqual(code, 0, err)
            self.check_frames(out, "thread 4369 \"CrRendererMain\" (crashed)", expected)
            self.check_frames(out, "thread 8738",
                              [("fixture.exe+0x%x" % (self.caller), "fixture_caller", "fixture.c:%d" % CALLER_LINE)])
            self.assertIn("line 2 is not JSON; left out", err)
            self.assertIn("line 3 does not describe a thread; left out", err)

        # Without the dump nothing says which build each module was: no symbol file is used.
        code, out, err = run(["--symbols", self.symbols, "-"], stack_json)
        self.assertEqual(code, 0, err)
        self.check_frames(out, "thread 4369 \"CrRendererMain\" (crashed)",
                          [(where, None, None) for where, _, _ in expected])

    def write_text(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_symbol_files_are_only_read_inside_the_symbol_folders(self):
        # Every module of the crash is asked for; a stand-in for the symbolizer notes which files
        # it is handed, and the system's own tracing shows every file the tool opens.
        log = os.path.join(self.tmp, "symbolizer.log")
        wrapper = self.write_text("symbolizer.sh",
                                  "#!/bin/sh\nprintf '%%s\\n' \"$@\" >> %s\nexec llvm-symbolizer-14 \"$@\"\n" % log)
        os.chmod(wrapper, 0o755)
        stack = stack_stream([(0x1111, 1, self.crashed_frames(), None, None)])
        dump = self.write_dump("hostile.dmp", self.modules(), stack)
        trace = os.path.join(self.tmp, "opened")
        if shutil.which("strace"):
            command = ["strace", "-f", "-e", "trace=open,openat", "-o", trace, sys.executable, SYMBOLIZE]
        else:
            command = [sys.executable, SYMBOLIZE]
        done = subprocess.run(command + ["--minidump", dump, "--symbols", self.symbols, "--llvm-symbolizer", wrapper],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check_frames(done.stdout, "thread 4369 (crashed)", self.expected_crashed_lines())
        with open(log) as f:
            handed = [line[len("--obj="):] for line in f.read().splitlines() if line.startswith("--obj=")]
        self.assertEqual(handed, [os.path.join(os.path.realpath(self.symbols), "fixture.exe.debug")])
        if os.path.exists(trace):
            with open(trace) as f:
                opened = f.read()
            self.assertIn("fixture.exe.debug", opened)
            self.assertNotIn(self.outside, opened)

    def test_damaged_stack_streams_keep_what_holds_up(self):
        good = (0, 0, self.leaf, self.BASE + self.leaf, 0x1000)
        leaf = ("fixture.exe+0x%x" % self.leaf, "fixture_leaf", "fixture.c:%d" % LEAF_LINE)
        cases = [
            # name, stream, expected frames of thread 0x1111 (None: the thread is not shown), warning
            ("a newer writer's larger header and entries",
             stack_stream([(0x1111, 1, [good, good], None, None)], header_size=48, thread_entry_size=24,
                          frame_entry_size=40),
             [leaf, leaf], None),
            ("more threads claimed than the stream holds",
             stack_stream([(0x1111, 1, [good], None, None)], thread_count=0xFFFFFFFF),
             [], "the stack stream claims 4294967295 threads, it holds 3"),
            ("more frames claimed than the stream holds",
             stack_stream([(0x1111, 1, [good], None, 0x7FFFFFFF)]),
             [leaf], "thread 4369: 2147483647 frames, kept the first 256"),
            ("frames that start past the frame array",
             stack_stream([(0x1111, 1, [good], 0xFFFFFFF0, None)]),
             [], "thread 4369: its frames start past the frame array"),
            ("a module index past the module list",
             stack_stream([(0x1111, 1, [(77, 0, 0x10, 0x4242, 0x1000), good], None, None)]),
             [("?+0x4242", None, None), leaf], "module 77 is not in the module list"),
            ("a stream cut inside its second frame",
             stack_stream([(0x1111, 1, [good, good], None, None)], cut=32 + 16 + 32 + 8),
             [leaf], "thread 4369: 2 frames claimed, 1 in the stream"),
            ("a header that does not hold up",
             stack_stream([(0x1111, 1, [good], None, None)], frame_entry_size=8),
             None, "the stack stream's header does not hold up"),
            ("a stream shorter than its header",
             stack_stream([(0x1111, 1, [good], None, None)], cut=20),
             None, "the stack stream is 20 bytes, shorter than its header"),
        ]
        for name, stream, expected, warning in cases:
            with self.subTest(name):
                dump = self.write_dump("damaged.dmp", self.modules()[:1], stream)
                code, out, err = run(["--minidump", dump, "--symbols", self.symbols])
                self.assertEqual(code, 0, err)
                self.assertNotIn("Traceback", err)
                if warning:
                    self.assertIn(warning, err)
                if expected is None:
                    self.assertNotIn("thread 4369", out)
                else:
                    self.check_frames(out, "thread 4369 (crashed)", expected)
                    self.assertEqual(len([line for line in out.splitlines() if line.startswith("  #")]),
                                     len(expected), out)

    def test_refusals(self):
        not_a_dump = self.write_text("not-a-dump", "PK, a zip file rather\n" * 10)
        no_stack = self.write_dump("no-stack.dmp", self.modules())
        empty_json = self.write_text("empty.jsonl", "\n[1, 2]\n")
        cases = [
            ("nothing to read", [], 1, "give a minidump, a STACK_JSON file, or both"),
            ("an unknown option", ["--frobnicate"], 1, "unrecognized arguments"),
            ("a symbol folder that does not exist", ["--minidump", no_stack, "--symbols", "/no/such/folder"], 1,
             "no symbol folder /no/such/folder"),
            ("a file that is no minidump", ["--minidump", not_a_dump], 2, "not a minidump (signature 0x"),
            ("a minidump that is not there", ["--minidump", os.path.join(self.tmp, "gone.dmp")], 2,
             "No such file"),
            ("a dump without a stack stream", ["--minidump", no_stack], 3, "has no stack stream"),
            ("JSON with no thread in it", ["--minidump", no_stack, empty_json], 2, "holds no thread"),
        ]
        for name, args, expected_code, message in cases:
            with self.subTest(name):
                code, out, err = run(args)
                self.assertEqual(code, expected_code, err)
                self.assertIn(message, err)
                self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
