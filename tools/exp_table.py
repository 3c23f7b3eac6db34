#!/usr/bin/env python3
"""Prints the table of src/vexp.cpp, which its scalar and vector
exponentials share: for k = 0..127, the bits of tail_k and of scale_k minus
k << 45, where scale_k is 2^(k/128) rounded to double and tail_k is
(2^(k/128) - scale_k) / scale_k rounded to double, both computed with 60
significant digits. The output must equal the table in the source."""
from decimal import Decimal, getcontext
import struct

getcontext().prec = 60
ln2 = Decimal(2).ln()


def bits(d):
    return struct.unpack("<Q", struct.pack("<d", d))[0]


rows = []
for k in range(128):
    e = (ln2 * k / 128).exp()
    scale = float(e)
    tail = float((e - Decimal(scale)) / Decimal(scale))
    rows.append((bits(tail), (bits(scale) - (k << 45)) % 2**64))
for i in range(0, 128, 2):
    print("    " + " ".join("0x%016x, 0x%016x," % r for r in rows[i:i + 2]))
