#!/usr/bin/env python3
"""Writes a sealed firmware image of about SIZE_MIB MiB for the unpack benchmark.

Layout as the packer writes it: header, item table, 4-aligned data, a digest record after the
verify-list item, and the image checksum (the complement of zlib's CRC-32 of bytes 4 to the end).
Items: boot.KERNEL (5 MiB + 3 bytes), system.ROOTFS (the rest), app.APP (1000 bytes, verify list).
"""
import hashlib
import os
import struct
import sys
import zlib

MAGIC = 0x27B51956
BLOCK = 1 << 20


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_image.py OUTPUT SIZE_MIB")
    path, size_mib = sys.argv[1], int(sys.argv[2])
    app = os.urandom(1000)
    digest = b"sha1sum " + hashlib.sha1(app).hexdigest().encode()
    kernel_size = 5 * BLOCK + 3
    count = 4
    first = 64 + 128 * count
    big_size = max(0, size_mib * BLOCK - first - kernel_size - 1000 - 48 - 12)

    # (main, sub, size, verify); data offsets follow the 4-byte alignment rule.
    items = [("KERNEL", "boot", kernel_size, 0), ("ROOTFS", "system", big_size, 0),
             ("APP", "app", len(app), 0), ("VERIFY", "app", 48, 1)]
    offsets, end = [], first
    for _, _, size, _ in items:
        end = (end + 3) & ~3
        offsets.append(end)
        end += size
    table = b"".join(struct.pack("<IIQQQ32s32sIHH24x", i, 0, 0, offsets[i], size, main.encode(), sub.encode(),
                                 verify, 0, 0)
                     for i, (main, sub, size, verify) in enumerate(items))
    head = struct.pack("<IIIQII36x", 0, 1, MAGIC, end, 4, count)

    pattern = bytearray(os.urandom(BLOCK))
    crc = zlib.crc32(head[4:] + table)
    with open(path, "wb") as out:
        out.write(head + table)
        position = first

        def put(data):
            nonlocal crc, position
            out.write(data)
            crc = zlib.crc32(data, crc)
            position += len(data)

        def put_payload(size, seed):
            left, n = size, seed
            while left:
                struct.pack_into("<Q", pattern, 0, n)  # every block differs
                piece = bytes(pattern[:min(left, BLOCK)])
                put(piece)
                left -= len(piece)
                n += 1

        for i, (_, _, size, _) in enumerate(items):
            put(bytes(offsets[i] - position))
            if i == 2:
                put(app)
            elif i == 3:
                put(digest)
            else:
                put_payload(size, i << 40)
        out.seek(0)
        out.write(struct.pack("<I", crc ^ 0xFFFFFFFF))


if __name__ == "__main__":
    main()
