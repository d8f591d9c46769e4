#!/usr/bin/env python3
"""Reads a minidump file on its own terms and prints a short summary of it.

Written apart from the C++ writer, from the file format alone, so that the demo shows what
another reader finds in a dump: the streams, the exception, the threads with their names, the
modules, the memory ranges and the module information stream with its annotations.

    minidump_summary.py FILE
"""
import struct
import sys

STREAM_NAMES = {
    3: "ThreadList", 4: "ModuleList", 5: "MemoryList", 6: "Exception", 7: "SystemInfo",
    12: "HandleData", 14: "UnloadedModuleList", 15: "MiscInfo", 16: "MemoryInfoList",
    24: "ThreadNames", 0x534B0001: "ModuleInformation", 0x4B6B0002: "StabilityReport",
    0x4B6B0004: "AllocatorCrashAnalysis", 0x4B6B0005: "Stack",
}


class Dump:
    def __init__(self, data):
        self.data = data

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def u64(self, offset):
        return struct.unpack_from("<Q", self.data, offset)[0]

    def string16(self, rva):
        length = self.u32(rva)
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le", "replace")

    def string8(self, rva):
        length = self.u32(rva)
        return self.data[rva + 4:rva + 4 + length].decode("utf-8", "replace")

    def dictionary(self, size, rva):
        if size == 0:
            return {}
        return {self.string8(self.u32(rva + 4 + 8 * i)): self.string8(self.u32(rva + 8 + 8 * i))
                for i in range(self.u32(rva))}


def summarize(path):
    data = open(path, "rb").read()
    dump = Dump(data)
    signature, version, count, directory = struct.unpack_from("<IIII", data, 0)
    if signature != 0x504D444D:
        sys.exit("%s: not a minidump (signature 0x%08x)" % (path, signature))
    streams = {}
    for i in range(count):
        stream_type, size, rva = struct.unpack_from("<III", data, directory + 12 * i)
        streams[stream_type] = (size, rva)
    print("   %d bytes, version 0x%x, %d streams: %s" % (
        len(data), version & 0xFFFF, count,
        ", ".join(STREAM_NAMES.get(t, "0x%x" % t) for t in streams)))

    names = {}
    if 24 in streams:
        rva = streams[24][1]
        for i in range(dump.u32(rva)):
            thread_id, name_rva = struct.unpack_from("<IQ", data, rva + 4 + 12 * i)
            names[thread_id] = dump.string16(name_rva)
    if 6 in streams:
        rva = streams[6][1]
        thread_id = dump.u32(rva)
        code, flags = struct.unpack_from("<II", data, rva + 8)
        address = dump.u64(rva + 24)
        print("   exception 0x%08x at 0x%x on thread %d%s" % (
            code, address, thread_id, " (%s)" % names[thread_id] if names.get(thread_id) else ""))
    if 3 in streams:
        rva = streams[3][1]
        threads = []
        for i in range(dump.u32(rva)):
            thread_id = dump.u32(rva + 4 + 48 * i)
            stack_size = dump.u32(rva + 4 + 48 * i + 32)
            threads.append("%d%s %d KiB stack" % (
                thread_id, " '%s'" % names[thread_id] if names.get(thread_id) else "", stack_size // 1024))
        print("   %d threads: %s" % (len(threads), "; ".join(threads)))
    if 4 in streams:
        rva = streams[4][1]
        modules = [dump.string16(dump.u32(rva + 4 + 108 * i + 20)).split("\\")[-1]
                   for i in range(dump.u32(rva))]
        print("   %d modules: %s" % (len(modules), ", ".join(modules)))
    if 5 in streams:
        rva = streams[5][1]
        ranges = dump.u32(rva)
        total = sum(dump.u32(rva + 4 + 16 * i + 8) for i in range(ranges))
        print("   %d memory ranges, %d KiB" % (ranges, total // 1024))
    if 0x534B0001 in streams:
        rva = streams[0x534B0001][1]
        report_id = data[rva + 4:rva + 20]
        print("   report id %s" % format_uuid(report_id))
        annotations = dump.dictionary(dump.u32(rva + 36), dump.u32(rva + 40))
        if annotations:
            print("   handler annotations: %s" % ", ".join("%s=%s" % kv for kv in sorted(annotations.items())))
        list_size, list_rva = dump.u32(rva + 44), dump.u32(rva + 48)
        if list_size:
            for i in range(dump.u32(list_rva)):
                index, size, record = struct.unpack_from("<III", data, list_rva + 4 + 12 * i)
                simple = dump.dictionary(dump.u32(record + 12), dump.u32(record + 16))
                if simple:
                    print("   module %d annotations: %s" % (
                        index, ", ".join("%s=%s" % kv for kv in sorted(simple.items()))))


def format_uuid(raw):
    a, b, c = struct.unpack_from("<IHH", raw, 0)
    rest = raw[8:].hex()
    return "%08x-%04x-%04x-%s-%s" % (a, b, c, rest[:4], rest[4:])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: minidump_summary.py FILE")
    summarize(sys.argv[1])
