#!/usr/bin/env python3
"""Test vectors for signed introductions, made independently of the code under test.

Usage: introduction_vectors.py REQUEST_JSON
REQUEST_JSON is a list of jobs; the answer on standard output is a list of results, one per job:
  {"op": "key"}                                -> {"public_key_b64"}
  {"op": "sign", "body": {...}, "issuer": s, "entitlement": s}
                                               -> {"canonical", "reordered", "array", "signed_bytes",
                                                   "signature_b64", "high_s_signature_b64"}
  {"op": "key_flips"}                          -> [{"key_b64", "on_curve"}, ...]
  {"op": "contact_id", "a": s, "b": s}         -> "contact-..."
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = (-121665 * pow(121666, P - 2, P)) % P
BODY_KEYS = ["schema", "introduction_id", "from_seat_id", "purpose", "issued_at_unix", "expires_at_unix", "nonce"]

SEED = hashlib.sha256(b"ferrolin test introduction issuer").digest()
PRIVATE = Ed25519PrivateKey.from_private_bytes(SEED)
PUBLIC = PRIVATE.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64(data):
    return base64.b64encode(data).decode("ascii")


def compact(value):
    # RFC 8259 strings: short escapes for \b \t \n \f \r, \u00xx (lower case) for the other
    # controls, everything else (the solidus, DEL, non-ASCII) as its UTF-8 bytes.
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def on_curve(key):
    y = int.from_bytes(key, "little") & ((1 << 255) - 1)
    y %= P
    x2 = (y * y - 1) * pow(D * y * y + 1, P - 2, P) % P
    return x2 == 0 or pow(x2, (P - 1) // 2, P) == 1


def sign(job):
    body = {k: job["body"][k] for k in BODY_KEYS}
    signed = {"introduction": body, "olvane_issuer_id": job["issuer"], "seat_entitlement_id": job["entitlement"]}
    message = compact(signed).encode("utf-8")
    signature = PRIVATE.sign(message)
    s = int.from_bytes(signature[32:], "little")
    high_s = signature[:32] + (s + L).to_bytes(32, "little")
    record = dict(signed, signature_b64=b64(signature))

    # The same record as another sender might write it: keys reversed, extra keys at both
    # levels, white space everywhere, ASCII escapes and an escaped solidus.
    reordered_body = {k: body[k] for k in reversed(BODY_KEYS)}
    reordered_body["extra_inner"] = {"nested": [1, 2, {"x": None}]}
    reordered = {
        "signature_b64": record["signature_b64"],
        "unlisted": "ignored",
        "seat_entitlement_id": job["entitlement"],
        "olvane_issuer_id": job["issuer"],
        "introduction": reordered_body,
    }
    reordered_text = json.dumps(reordered, indent=3, ensure_ascii=True).replace("/", "\\/") + " \n\t\r\n"
    array_text = json.dumps([[body[k] for k in BODY_KEYS], job["issuer"], job["entitlement"],
                             record["signature_b64"]], ensure_ascii=False)
    return {
        "canonical": compact(record),
        "reordered": reordered_text,
        "array": array_text,
        "signed_bytes": message.decode("utf-8"),
        "signature_b64": record["signature_b64"],
        "high_s_signature_b64": b64(high_s),
    }


def key_flips():
    keys = []
    for bit in range(256):
        flipped = bytearray(PUBLIC)
        flipped[bit // 8] ^= 1 << (bit % 8)
        keys.append(bytes(flipped))
    rng = hashlib.sha256(b"more keys").digest()
    for _ in range(64):
        rng = hashlib.sha256(rng).digest()
        keys.append(rng)
    return [{"key_b64": b64(k), "on_curve": on_curve(k)} for k in keys]


def contact_id(a, b):
    first, second = sorted([a.encode("utf-8"), b.encode("utf-8")])
    data = b"ferrolin-contact-v2\x00"
    data += len(first).to_bytes(8, "big") + first + len(second).to_bytes(8, "big") + second
    return "contact-" + hashlib.sha256(data).hexdigest()[:32]


def run(job):
    op = job["op"]
    if op == "key":
        return {"public_key_b64": b64(PUBLIC)}
    if op == "sign":
        return sign(job)
    if op == "key_flips":
        return key_flips()
    if op == "contact_id":
        return contact_id(job["a"], job["b"])
    raise ValueError(op)


def main():
    request = json.loads(sys.argv[1])
    json.dump([run(job) for job in request], sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
