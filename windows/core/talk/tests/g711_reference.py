#!/usr/bin/env python3
"""Compares the talk-back encoders' output for every 16-bit sample (DIR/ours.alaw,
DIR/ours.ulaw, samples -32768..32767 in order) with Python's G.711 encoders.

A-law must match exactly. mu-law is encoded on the 16-bit scale with its bias of 132, so
it must match exactly for samples >= 0 and mirror them for negative ones (Python's encoder
shifts negative samples down first, which moves some of its decision points by one)."""
import sys
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop

folder = sys.argv[1]
raw = b"".join(v.to_bytes(2, "little", signed=True) for v in range(-32768, 32768))
failures = []
ours = open(f"{folder}/ours.alaw", "rb").read()
reference = audioop.lin2alaw(raw, 2)
wrong = [i - 32768 for i in range(65536) if ours[i] != reference[i]]
if wrong:
    failures.append(f"A-law differs at {len(wrong)} samples, first {wrong[:5]}")

ours = open(f"{folder}/ours.ulaw", "rb").read()
reference = audioop.lin2ulaw(raw, 2)
wrong = [v for v in range(0, 32768) if ours[v + 32768] != reference[v + 32768]]
if wrong:
    failures.append(f"mu-law differs at {len(wrong)} non-negative samples, first {wrong[:5]}")
unmirrored = [v for v in range(1, 32768) if ours[32768 - v] != ours[32768 + v] & 0x7F]
if unmirrored:
    failures.append(f"mu-law of -x is not the mirror of x for {len(unmirrored)} samples")
for failure in failures:
    print("FAIL " + failure)
print("G.711 encoders checked against Python's for 65536 samples")
sys.exit(1 if failures else 0)
