"""The exported symbols of an ELF shared library and the bytes behind them.

A binding generator's loader that runs nothing of the library: it reads the
dynamic symbol table and maps a data symbol's address to its place in the
file through the section headers. That works for every build of the
library, including sanitizer builds, which cannot be loaded into a process
that lacks their runtime.
"""
import struct

SHT_NOBITS = 8
SHT_DYNSYM = 11
SHN_UNDEF = 0
STT_OBJECT = 1
STT_FUNC = 2


class ElfError(Exception):
    pass


class Section:
    def __init__(self, fields):
        (self.name, self.type, self.flags, self.addr, self.offset, self.size,
         self.link, self.info, self.addralign, self.entsize) = fields


class SharedLibrary:
    """Defined dynamic symbols of a 64-bit little-endian ELF file."""

    def __init__(self, path):
        self.path = str(path)
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"\x7fELF":
            raise ElfError(f"{self.path} is not an ELF file")
        if self.data[4] != 2 or self.data[5] != 1:
            raise ElfError(f"{self.path} is not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", self.data, 0x28)
        shentsize, shnum = struct.unpack_from("<HH", self.data, 0x3A)
        self.sections = [Section(struct.unpack_from("<IIQQQQIIQQ", self.data, shoff + i * shentsize))
                         for i in range(shnum)]
        self.symbols = self._dynamic_symbols()

    def _dynamic_symbols(self):
        dynsym = next((s for s in self.sections if s.type == SHT_DYNSYM), None)
        if dynsym is None:
            raise ElfError(f"{self.path} has no dynamic symbol table")
        strtab = self.sections[dynsym.link]
        symbols = {}
        for i in range(dynsym.size // dynsym.entsize):
            name, info, _, shndx, value, size = struct.unpack_from(
                "<IBBHQQ", self.data, dynsym.offset + i * dynsym.entsize)
            if shndx == SHN_UNDEF or not name:
                continue
            symbols[self._string(strtab.offset + name)] = (info & 0xF, value, size)
        return symbols

    def _string(self, offset):
        return self.data[offset:self.data.index(b"\0", offset)].decode()

    def functions(self):
        return {name for name, (kind, _, _) in self.symbols.items() if kind == STT_FUNC}

    def data_bytes(self, name):
        """The bytes of the exported data object `name`."""
        if name not in self.symbols:
            raise ElfError(f"{self.path} does not export {name}")
        kind, addr, size = self.symbols[name]
        if kind != STT_OBJECT:
            raise ElfError(f"{name} in {self.path} is not a data object")
        for s in self.sections:
            if s.type != SHT_NOBITS and s.addr <= addr and addr + size <= s.addr + s.size:
                start = s.offset + addr - s.addr
                return self.data[start:start + size]
        raise ElfError(f"{name} in {self.path} lies in no section with contents")

    def c_string(self, name):
        """The exported `const char[]` `name` as text, up to its NUL byte."""
        raw = self.data_bytes(name)
        end = raw.find(b"\0")
        if end < 0:
            raise ElfError(f"{name} in {self.path} has no terminating NUL byte")
        return raw[:end].decode("utf-8")
