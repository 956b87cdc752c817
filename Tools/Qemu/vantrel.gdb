# gdb at source level inside SMM: the module on QEMU's q35 under the harness.
#
# `vantrel qemu --gdb` starts QEMU paused with its gdbstub on a socket of its own and
# runs gdb with a session file that sources this script and then calls
#
#   vantrel-start SOCKET HARNESS_SMRAM_ELF DEBUG_IMAGE
#
# which connects, loads the harness's SMRAM-copy symbols, runs until the harness calls
# the module's entry point inside SMM, loads the debug image's DWARF at the address the
# harness loaded the image, and stops at the entry point.
#
# The module is built for the Microsoft x64 convention without unwind tables, so gdb's
# own unwinders cannot find a caller. The unwinder below reads each function's machine
# code: the x64 prologue is pushes of non-volatile registers then `sub rsp`, every
# epilogue `add rsp`, pops and `ret` (or a tail jump); following them from the function's
# start to the stop gives the distance to the return address and where each saved
# register lies.

set pagination off
set confirm off
set disassembly-flavor att
set print pretty off

python
import bisect
import re
import struct
import subprocess

import gdb
import gdb.unwinder

VANTREL_MODULE = {"start": 0, "end": 0}  # the loaded image's code


def vantrel_u64(address):
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, 8)), "little")


class VantrelFunctions:
    """The image's instructions, by address once loaded, as (address, text), from
    llvm-objdump: gdb's own disassembler looks every operand address up in the symbol
    tables, which warns about the module's constants."""

    def __init__(self):
        self.code = []

    def load(self, image, image_base, base):
        listing = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", image], check=True,
                                 capture_output=True, text=True).stdout
        self.code = []
        self.delta = base - image_base  # from the listing's addresses to the loaded ones
        for line in listing.splitlines():
            if m := re.match(r"^\s*([0-9a-f]+):\s+(\S.*)$", line):
                self.code.append((int(m.group(1), 16) + self.delta, " ".join(m.group(2).split())))
        self.addresses = [address for address, _ in self.code]

    def containing(self, pc):
        """The function's start and end and its instructions, or None outside the module's code."""
        block = gdb.current_progspace().block_for_pc(pc)
        if block is None:
            return None
        while block.superblock is not None and not block.superblock.is_static:
            block = block.superblock
        if block.function is None:
            return None
        first = bisect.bisect_left(self.addresses, block.start)
        last = bisect.bisect_left(self.addresses, block.end)
        return block.start, block.end, self.code[first:last]


PUSH = re.compile(r"^pushq %(\w+)$")
POP = re.compile(r"^popq %(\w+)$")
ADJUST = re.compile(r"^(sub|add)q \$(\d+), %rsp")
JUMP = re.compile(r"^jmp (0x[0-9a-f]+)")


def vantrel_frame_state(pc, start, end, code, delta):
    """The bytes pushed below the return address at pc, and each saved register's depth."""
    depth, saved, body = 0, {}, None
    for address, text in code:
        if address >= pc:
            break
        if m := PUSH.match(text):
            depth += 8
            saved.setdefault(m.group(1), depth)
        elif text == "pushfq":
            depth += 8
        elif m := ADJUST.match(text):
            if m.group(1) == "add" and body is None:
                body = (depth, dict(saved))
            depth += int(m.group(2), 0) * (1 if m.group(1) == "sub" else -1)
        elif m := POP.match(text):
            if body is None and m.group(1) in saved:
                body = (depth, dict(saved))
            depth -= 8
        elif (text == "retq" or text.startswith("jmpq *")
              or ((m := JUMP.match(text)) and not start <= int(m.group(1), 16) + delta < end)):
            # The code after a return or a tail call is reached from the body.
            if body is not None:
                depth, saved = body[0], dict(body[1])
            body = None
    return depth, {reg: d for reg, d in saved.items() if d <= depth}


class VantrelFrameId:
    """A frame's identity for gdb: its stack pointer on entry and its function."""

    def __init__(self, sp, pc):
        self.sp = gdb.Value(sp).cast(gdb.lookup_type("unsigned long long"))
        self.pc = gdb.Value(pc).cast(gdb.lookup_type("unsigned long long"))


class VantrelUnwinder(gdb.unwinder.Unwinder):
    def __init__(self):
        super().__init__("vantrel-x64")
        self.functions = VANTREL_FUNCTIONS

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        u64 = gdb.lookup_type("unsigned long long")
        if not VANTREL_MODULE["start"] <= pc < VANTREL_MODULE["end"]:
            # The harness's call into the module ends the chain: the harness has no
            # unwind information of its own.
            where = gdb.execute("info symbol 0x%x" % pc, to_string=True)  # echoed first under trace-commands
            m = re.search(r"^HarnessCallMsAbi(?: \+ (\d+))? in section", where, re.M)
            if m is None:
                return None
            start = pc - int(m.group(1) or 0)
            rsp = int(pending_frame.read_register("rsp"))
            info = pending_frame.create_unwind_info(VantrelFrameId(rsp, start))
            info.add_saved_register("rip", gdb.Value(0).cast(u64))
            info.add_saved_register("rsp", gdb.Value(rsp).cast(u64))
            return info
        found = self.functions.containing(pc)
        if found is None:
            return None
        start, end, code = found
        depth, saved = vantrel_frame_state(pc, start, end, code, self.functions.delta)
        rsp = int(pending_frame.read_register("rsp"))
        cfa = rsp + depth + 8  # the caller's stack pointer after the return
        info = pending_frame.create_unwind_info(VantrelFrameId(cfa, start))
        info.add_saved_register("rip", gdb.Value(vantrel_u64(cfa - 8)).cast(u64))
        info.add_saved_register("rsp", gdb.Value(cfa).cast(u64))
        for reg, d in saved.items():
            info.add_saved_register(reg, gdb.Value(vantrel_u64(cfa - 8 - d)).cast(u64))
        return info


VANTREL_FUNCTIONS = VantrelFunctions()
gdb.unwinder.register_unwinder(None, VantrelUnwinder(), replace=True)


def vantrel_pe_facts(path):
    """ImageBase, AddressOfEntryPoint and the executable sections' RVA range of a PE32+ image."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise gdb.GdbError(path + " is not a PE32+ image")
    entry = struct.unpack_from("<I", data, optional + 16)[0]
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    code = []
    for i in range(count):
        size, rva = struct.unpack_from("<II", data, table + 40 * i + 8)
        if struct.unpack_from("<I", data, table + 40 * i + 36)[0] & 0x20000000:  # executable
            code += [rva, rva + size]
    return image_base, entry, min(code), max(code)


class VantrelStart(gdb.Command):
    """vantrel-start SOCKET HARNESS_SMRAM_ELF DEBUG_IMAGE: stop at the module's entry point inside SMM."""

    def __init__(self):
        super().__init__("vantrel-start", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        args = gdb.string_to_argv(argument)
        if len(args) != 3:
            raise gdb.GdbError("usage: vantrel-start SOCKET HARNESS_SMRAM_ELF DEBUG_IMAGE")
        socket, harness, image = args
        image_base, entry, code_start, code_end = vantrel_pe_facts(image)
        gdb.execute("file " + harness)
        gdb.execute("target remote " + socket)
        # The SMRAM copy calls the entry point through HarnessCallMsAbi once the image is
        # loaded and relocated; its first call is the entry point's.
        gdb.execute("tbreak HarnessCallMsAbi")
        gdb.execute("continue")
        base = vantrel_u64(int(gdb.parse_and_eval("(unsigned long long)&'vantrel::qemu::gImage'")))
        VANTREL_MODULE["start"], VANTREL_MODULE["end"] = base + code_start, base + code_end
        VANTREL_FUNCTIONS.load(image, image_base, base)
        gdb.execute("add-symbol-file %s -o 0x%x" % (image, (base - image_base) & (2**64 - 1)))
        print("vantrel: the module is loaded at 0x%x; its entry point is 0x%x" % (base, base + entry))
        gdb.execute("tbreak *0x%x" % (base + entry))
        gdb.execute("continue")
        smm = re.search(r"SMM=(\d)", gdb.execute("monitor info registers", to_string=True))
        print("vantrel: stopped at the module's entry point, %s" % (
            "inside SMM" if smm and smm.group(1) == "1" else "NOT inside SMM"))


VantrelStart()
end
