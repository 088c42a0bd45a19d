#!/usr/bin/env python3
"""Writes the golden encrypted file and description from the documented layout, independently of our code.

Inputs are fixed: the recipient and ephemeral X25519 keys of RFC 7748 section 6.1 (Bob receives, Alice's
key is the ephemeral one), the nonce 00..0b, document.bin and document.vrfy. The expected bundle and
description texts are spelled out here by hand. Run from this folder: python3 make_golden.py
"""
import base64

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import serialization

EPHEMERAL = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
RECIPIENT_PUBLIC = bytes.fromhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f")
NONCE = bytes(range(12))
INFO = b"Quorvane-X25519-AES256GCM-v1"

document = b"Quarterly figures <draft>\n" + bytes(range(256)) + b"\n"
sidecar = (
    "// Quorvane signature sidecar\n"
    "{\n"
    '  "version": "2.0",\n'
    '  "type": "VerifiableDocumentSignature",\n'
    '  "did": "did:web:sender.example",\n'
    "    // an indented comment line\n"
    '  "payload": {"fileName": "Q3 report & notes.txt", "fileSize": 283, "documentHash": "ab",\n'
    '              "ratio": 1.50, "note": "<b>", "location": "Z\\u00fcrich"},\n'
    '  "proof": {"type": "Ed25519Signature2020", "proofValue": "AAAA"},\n'
    '  "timestampProofs": [{"time": "2026-01-01T00:00:00Z"}, 3, true, null]\n'
    "}\n"
)
signature = (
    '{"did":"did:web:sender.example","payload":{"documentHash":"ab","fileName":"Q3 report \\u0026 notes.txt",'
    '"fileSize":283,"location":"Z\u00fcrich","note":"\\u003cb\\u003e","ratio":1.5},'
    '"proof":{"proofValue":"AAAA","type":"Ed25519Signature2020"},'
    '"timestampProofs":[{"time":"2026-01-01T00:00:00Z"},3,true,null],'
    '"type":"VerifiableDocumentSignature","version":"2.0"}'
)
bundle = (
    '{"document":{"filename":"Q3 report \\u0026 notes.txt","content":"'
    + base64.b64encode(document).decode()
    + '"},"signature":'
    + signature
    + "}"
)
meta = (
    "{\n"
    '  "version": "2.0",\n'
    '  "algorithm": "X25519-HKDF-AES256GCM-v1",\n'
    '  "sender": "did:web:sender.example",\n'
    '  "senderKeyId": "active-encrypt",\n'
    '  "recipient": "did:web:127.0.0.1%3APORT",\n'
    '  "recipientKeyId": "active-encrypt",\n'
    '  "timestamp": "2026-03-14T15:09:26Z",\n'
    '  "originalFile": "Q3 report \\u0026 notes.txt",\n'
    '  "hasSignature": true\n'
    "}\n"
)

ephemeral = X25519PrivateKey.from_private_bytes(EPHEMERAL)
e_pub = ephemeral.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(RECIPIENT_PUBLIC))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=e_pub, info=INFO).derive(shared)
sealed = e_pub + NONCE + AESGCM(key).encrypt(NONCE, bundle.encode(), None)

for name, data in [("document.bin", document), ("document.vrfy", sidecar.encode()),
                   ("golden.enc", sealed), ("golden.meta", meta.encode())]:
    with open(name, "wb") as f:
        f.write(data)
