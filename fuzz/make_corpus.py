#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the shapes the ordinary tests use: the bundled example configuration and the
configurations of the parser and packer tests, images laid out as the packer lays them out (items,
VERIFY records, shared entries, a sparse item, an image without items) plus a few hostile tables,
and crafted block patterns for blocksieve. Images are built here from the format itself, so the
corpus does not depend on a built tool. Run it again after changing it; the output is deterministic.
"""
import hashlib
import os
import random
import shutil
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MAGIC = 0x27B51956


def cfg_line(file, main, sub, end="\r\n"):
    return f'file="{file}"\t\tmain_type="{main}"\t\tsub_type="{sub}"{end}'


def image(items):
    """items: dicts with main, sub, data, and optionally backup (index), verify, ftype, size, offset."""
    n = len(items)
    table = b""
    data = b""
    start = 64 + 128 * n
    offsets = []
    for i, it in enumerate(items):
        if "backup" in it:
            off = offsets[it["backup"]]
            size = it.get("size", 0)
        else:
            pad = (-(start + len(data))) % 4
            data += b"\0" * pad
            off = start + len(data)
            data += it["data"]
            size = it.get("size", len(it["data"]))
        off = it.get("offset", off)
        offsets.append(off)
        table += struct.pack(
            "<IIQQQ32s32sIHH24s",
            i, it.get("ftype", 0), 0, off, size,
            it["main"].encode(), it["sub"].encode(),
            it.get("verify", 0), 1 if "backup" in it else 0, it.get("backup", 0), b"",
        )
    body = table + data
    header_tail = struct.pack("<IIQII36s", 1, MAGIC, 64 + len(body), 4, n, b"")
    crc = ~zlib.crc32(header_tail + body) & 0xFFFFFFFF
    return struct.pack("<I", crc) + header_tail + body


def record(data):
    return b"sha1sum " + hashlib.sha1(data).hexdigest().encode() if data else b"\0" * 48


def manifest(blob, attrs=()):
    """The manifest fwpack --sign-input makes of an image, with attribute lines after its first line."""
    sha = lambda b: hashlib.sha256(b).hexdigest()
    crc, = struct.unpack_from("<I", blob, 0)
    n, = struct.unpack_from("<I", blob, 24)
    lines = ["fwpack-manifest 1"] + [f"attr {k}={v.hex()}" for k, v in attrs]
    lines += [f"image size={len(blob)} crc32=0x{crc:08x}", f"header bytes=0+64 sha256={sha(blob[:64])}",
              f"table bytes=64+{128 * n} entries={n} sha256={sha(blob[64:64 + 128 * n])}"]
    regions = [(0, 64), (64, 128 * n)]
    for i in range(n):
        ident, ftype, _, off, size, main, sub, _, is_backup, backup = struct.unpack_from("<IIQQQ32s32sIHH", blob, 64 + 128 * i)
        main, sub = main.split(b"\0")[0], sub.split(b"\0")[0]
        start = off if size else 0
        lines.append(f"entry {i} id={ident} main={main.hex()} sub={sub.hex()} bytes={off}+{size} "
                     f"sparse={'yes' if ftype == 254 else 'no'} shares={backup if is_backup else '-'} "
                     f"digest-record={'yes' if main == b'VERIFY' else 'no'} sha256={sha(blob[start:start + size])}")
        regions.append((start, size))
    at = 0
    for off, size in sorted(set(regions)):
        if size and off > at:
            lines.append(f"gap {at}+{off - at} sha256={sha(blob[at:off])}")
        if size:
            at = max(at, off + size)
    if at < len(blob):
        lines.append(f"gap {at}+{len(blob) - at} sha256={sha(blob[at:])}")
    return ("\n".join(lines) + "\n").encode()


def verifier_seed(m, blob, chunk=0):
    """fuzz_fwverify's input: the manifest's length, the manifest, the push size, the image."""
    return struct.pack("<H", len(m)) + m + bytes([chunk]) + blob


def write(target, name, blob):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(blob if isinstance(blob, bytes) else blob.encode())


def main():
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    rnd = random.Random(20240601)

    # --- configuration texts (fuzz_cfg, and fuzz_pack's raw-text mode)
    with open(os.path.join(ROOT, "examples", "image.cfg"), "rb") as f:
        example = f.read()
    typical = "[LIST_NORMAL]\r\n" + cfg_line("boot.img", "KERNEL", "boot") + cfg_line("rootfs.bin", "ROOTFS", "system") \
        + "\r\n[LIST_VERIFY]\r\n" + cfg_line("app.bin", "APP", "main")
    cfgs = {
        "example.cfg": example,
        "typical_crlf.cfg": typical,
        "typical_lf.cfg": typical.replace("\r\n", "\n"),
        "verify_first.cfg": "[LIST_VERIFY]\n" + cfg_line("a.bin", "A", "a", "\n") + "[LIST_NORMAL]\n"
        + cfg_line("b.img", "B", "b", "\n"),
        "only_verify.cfg": cfg_line("a.bin", "A", "above", "\n") + "[LIST_VERIFY]\n" + cfg_line("c", "C", "below", "\n"),
        "keys_reordered.cfg": '[LIST_NORMAL]\nsub_type="s" file="a.bin" main_type="M"\n',
        "comments.cfg": "# file=\"x\" [LIST_VERIFY]\n[LIST_NORMAL]\n\n# main_type=\n" + cfg_line("a.bin", "A", "a"),
        "repeated.cfg": "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "a") + cfg_line("b.img", "A", "a"),
        "shared.cfg": "[LIST_NORMAL]\n" + cfg_line("a.bin", "A", "one") + cfg_line("a.bin", "A", "two")
        + "[LIST_VERIFY]\n" + cfg_line("c", "C", "x") + cfg_line("c", "C", "y") + cfg_line("a.bin", "B", "z"),
        "long_values.cfg": "[LIST_NORMAL]\n" + cfg_line("f" * 127, "M" * 31, "S" * 31) + cfg_line("g" * 128, "M", "S"),
        "unterminated.cfg": '[LIST_NORMAL]\nfile="a.bin main_type="A sub_type=\n',
    }
    for name, text in cfgs.items():
        write("fuzz_cfg", name, text)
        # fuzz_pack reads its choices from the end of the input: a trailing 0xFF 0xFF 0x00 0x00
        # selects the raw-text mode with every source file present.
        blob = text if isinstance(text, bytes) else text.encode()
        write("fuzz_pack", name, blob + b"\xff\xff\x01\x00\x00")
    for i in range(4):
        write("fuzz_pack", f"generated_{i}", bytes(rnd.getrandbits(8) for _ in range(200 + 50 * i)))

    # --- images (fuzz_image); bit 0 of the first byte clear means "seal": the packer's seal is kept
    p, q, r = b"kernel bytes", bytes(rnd.getrandbits(8) for _ in range(101)), b"settings=1\n"
    sparse = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, 4096, 4, 1, 0) + b"\0" * 64
    images = {
        "typical": [dict(main="KERNEL", sub="boot", data=p), dict(main="ROOTFS", sub="system", data=q),
                        dict(main="APP", sub="main", data=r), dict(main="VERIFY", sub="main", data=record(r), verify=1)],
        "shared": [dict(main="A", sub="one", data=q), dict(main="A", sub="two", backup=0, size=len(q)),
                       dict(main="C", sub="x", data=r), dict(main="VERIFY", sub="x", data=record(r), verify=1),
                       dict(main="C", sub="y", backup=2, size=len(r)),
                       dict(main="VERIFY", sub="y", backup=3, size=48, verify=1)],
        "empty_items": [],
        "sparse": [dict(main="ROOTFS", sub="sparse", data=sparse, ftype=254), dict(main="E", sub="e", data=b"")],
        "empty_verify": [dict(main="E", sub="e", data=b""), dict(main="VERIFY", sub="e", data=b"\0" * 48, verify=1)],
        "hostile_names": [dict(main="img", sub="../evil", data=b"x"), dict(main="cfg", sub="image", data=b"y")],
        "hostile_offsets": [dict(main="O", sub="o", data=b"", offset=1 << 40, size=4),
                                dict(main="S", sub="s", data=b"abc", size=(1 << 64) - 1)],
        "backup_chain": [dict(main="A", sub="a", data=b"data"), dict(main="B", sub="b", backup=0, size=4),
                             dict(main="C", sub="c", backup=1, size=4)],
    }
    for name, items in images.items():
        blob = bytearray(image(items))
        if blob[0] & 1:
            blob[0] ^= 1  # the harness reseals it, so the seed keeps its meaning
        write("fuzz_image", name, bytes(blob))
    broken = bytearray(image(images["typical"]))
    broken[0] |= 1  # left unsealed: a checksum that does not match
    broken[-1] ^= 0x20
    write("fuzz_image", "damaged", bytes(broken))
    write("fuzz_image", "short_header", image([])[:40])

    # --- the device verifier: a manifest the harness signs, then the image
    for name in ("typical", "shared", "sparse", "empty_items", "empty_verify", "backup_chain"):
        blob = image(images[name])
        write("fuzz_fwverify", name, verifier_seed(manifest(blob), blob, len(name)))
    blob = image(images["typical"])
    attrs = [("compatible", b"board-a"), ("note", b"\x00\xff"), ("version", b"18446744073709551615")]
    write("fuzz_fwverify", "attributes", verifier_seed(manifest(blob, attrs), blob, 255))
    write("fuzz_fwverify", "damaged", verifier_seed(manifest(blob), bytes(broken), 3))
    overlap = image([dict(main="A", sub="a", data=q), dict(main="B", sub="b", data=b"", offset=64 + 256 + 8, size=50)])
    write("fuzz_fwverify", "overlap", verifier_seed(manifest(overlap), overlap, 1))

    # --- blocksieve: control byte, then blocks (bit 1) or the raw image
    def blocks(pattern):
        return bytes(0 if c == "Z" else 1 + (i * 7) % 255 for i, c in enumerate(pattern))
    write("fuzz_blocksieve", "worked_example", b"\x02" + blocks("DDZDZZ"))
    write("fuzz_blocksieve", "holes", b"\x06" + blocks("DZZZZDDZZZD"))
    write("fuzz_blocksieve", "last_block_data", b"\x0a" + blocks("DZZD"))
    write("fuzz_blocksieve", "many_runs", b"\x02" + blocks("DZ" * 100))
    write("fuzz_blocksieve", "all_zero_no_magic", b"\x03" + blocks("ZZZZZZZZZZ"))
    raw = bytearray(4096 * 2 + 100)
    raw[5000:5010] = b"0123456789"
    write("fuzz_blocksieve", "raw_partial_tail", b"\x00" + bytes(raw))
    write("fuzz_blocksieve", "raw_too_short", b"\x01" + b"x" * 1081)
    # Sparse copies (bit 4): RAW, FILL, DONT_CARE and CRC32 chunks; with their headers overwritten
    # by the last bytes (bit 5); in blocks of 1 KiB (bit 6).
    write("fuzz_blocksieve", "sparse_blocks", b"\x12" + blocks("DDZDZZDZ"))
    fill = bytearray(4096) + bytearray(b"\xab\xcd\x01\x02" * 1024) + bytearray(4096) + bytearray(b"\x07" * 4096)
    fill[100:110] = b"superblock"
    write("fuzz_blocksieve", "sparse_fill", b"\x10" + bytes(fill))
    write("fuzz_blocksieve", "sparse_damaged", b"\x32" + blocks("DZDZDZ") + b"\x05\x07\x1c\x02\x30\x00\x10\xff")
    write("fuzz_blocksieve", "sparse_1k", b"\x52" + blocks("DDZZDZD"))
    # --rebuild (bit 7): the rest is the list; bit 6 adds a byte to the data file, bit 5 compresses it.
    write("fuzz_blocksieve", "rebuild_worked_example", b"\x80" + b"1\n3\nerase 2,0,6\nnew 4,0,2,3,4\n")
    write("fuzz_blocksieve", "rebuild_brotli", b"\xa0" + b"1\n5\nerase 2,0,9\nnew 6,0,1,2,5,7,8\n")
    write("fuzz_blocksieve", "rebuild_data_too_long", b"\xc0" + b"1\n1\nerase 2,0,1\nnew 2,0,1")
    write("fuzz_blocksieve", "rebuild_no_data", b"\x80" + b"1\n0\nerase 2,0,100\nnew 0\n")
    write("fuzz_blocksieve", "rebuild_version_2", b"\x80" + b"2\n3\nerase 2,0,6\nnew 4,0,2,3,4\n")

    # --- signature files and manifests (fuzz_sigfile)
    sha = "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"
    plain = ("fwpack-manifest 1\nimage size=776 crc32=0x1234abcd\nheader bytes=0+64 sha256=" + sha + "\n"
             "table bytes=64+640 entries=1 sha256=" + sha + "\n"
             "entry 0 id=0 main=4b45524e454c sub=626f6f74 bytes=704+11 sparse=no shares=- digest-record=no sha256="
             + sha + "\ngap 715+1 sha256=" + sha + "\n")
    attributed = plain.replace("fwpack-manifest 1\n", "fwpack-manifest 1\nattr compatible=626f617264\nattr version=37\n")

    def sigfile(manifest, lines):
        return "fwpack-signatures 1\nmanifest %d\n%s%s" % (len(manifest), manifest, "".join(lines))
    line = "signature ed25519 key=" + "ab" * 32 + " " + "01" * 64 + "\n"
    write("fuzz_sigfile", "plain", sigfile(plain, [line]))
    write("fuzz_sigfile", "attributes", sigfile(attributed, [line, line.replace("ab" * 32, "cd" * 32)]))
    write("fuzz_sigfile", "manifest_only", attributed)
    write("fuzz_sigfile", "attributes_unsorted", attributed.replace("compatible", "zcompatible"))
    write("fuzz_sigfile", "no_signature", sigfile(plain, []))


if __name__ == "__main__":
    main()
