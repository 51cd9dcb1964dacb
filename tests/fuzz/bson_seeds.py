#!/usr/bin/env python3
"""Writes the starting inputs of the stored_bson harness: records in the shapes the service
stores, and a few it must refuse. Run from anywhere; rewrites corpus/stored_bson/seed_*."""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "stored_bson")


class Oid(bytes):
    pass


class Date(int):
    pass


class Dec128(bytes):
    pass


def element(key, value):
    k = key.encode() + b"\0"
    if isinstance(value, bool):
        return b"\x08" + k + (b"\x01" if value else b"\x00")
    if value is None:
        return b"\x0a" + k
    if isinstance(value, Date):
        return b"\x09" + k + struct.pack("<q", value)
    if isinstance(value, int):
        if -2**31 <= value < 2**31:
            return b"\x10" + k + struct.pack("<i", value)
        return b"\x12" + k + struct.pack("<q", value)
    if isinstance(value, float):
        return b"\x01" + k + struct.pack("<d", value)
    if isinstance(value, str):
        s = value.encode() + b"\0"
        return b"\x02" + k + struct.pack("<i", len(s)) + s
    if isinstance(value, Oid):
        return b"\x07" + k + bytes(value)
    if isinstance(value, Dec128):
        return b"\x13" + k + bytes(value)
    if isinstance(value, dict):
        return b"\x03" + k + document(value)
    if isinstance(value, list):
        return b"\x04" + k + document({str(i): v for i, v in enumerate(value)})
    raise TypeError(type(value))


def document(fields):
    body = b"".join(element(k, v) for k, v in fields.items())
    return struct.pack("<i", len(body) + 5) + body + b"\0"


OID = Oid(bytes.fromhex("6560f1a2b3c4d5e6f7a8b901"))
T = Date(1704067200000)

account = {
    "_id": OID, "userId": "user-1", "cart": ["t1", "t2"],
    "wallet": {"cash": 2**40, "currency": "RUB", "spent": 3, "purchasesAmount": 4,
               "money": 5.0, "lastPaymentId": "pay-9"},
    "name": {"middlename": "I", "firstname": "Ivan", "orgname": None, "secondname": "Ivanov"},
    "status": "org", "isDeleted": False, "createdAt": T, "updatedAt": T, "deletedAt": None,
    "creditedPayments": ["pay-1", "pay-2"],
}
tariff = {"id": "t1", "name": "Pages", "price": 2**33, "iscustom": False,
          "privileges": [{"id": "p1", "name": "Pages", "privilegeid": "pages",
                          "servicekey": "templategen", "description": "d", "amount": 10,
                          "type": "count", "value": "v", "price": 25}],
          "deleted": False, "createdat": T, "updatedat": T, "deletedat": None}
history = {"_id": OID, "userId": "user-1", "comment": "paid", "key": "payCart",
           "rawDetails": {"tariffs": [tariff], "price": 4200},
           "isDeleted": False, "createdAt": T, "updatedAt": T}
seeds = {
    "account": account,
    "account_string_id": dict(account, _id="user-1-account"),
    "history_document": history,
    "history_text": dict(history, rawDetails='{"tariffs":[{"_id":"t1","name":"Pages","privileges":[{"amount":10}]}],"price":4200}'),
    "history_any": dict(history, rawDetails=[1, 2.5, "x", None, True, T, OID,
                                             Dec128(bytes(15) + b"\x30"), {"k": [{"a": 1}]}]),
    "currency_list": {"_id": OID, "name": "currencies", "currencies": ["RUB", "USD"],
                      "isDeleted": False, "createdAt": T, "updatedAt": T},
    "tariff_id": {"_id": "t1"},
    "average": {"_id": None, "averageLTV": 12.5},
    "average_int": {"averageLTV": 3},
    "wrong_types": {"userId": 5, "cart": "t1", "wallet": {"money": 1.5}, "createdAt": "today"},
    "date_far": {"createdAt": Date(2**62), "updatedAt": Date(-2**62)},
}

os.makedirs(OUT, exist_ok=True)
for name, fields in seeds.items():
    with open(os.path.join(OUT, "seed_" + name), "wb") as f:
        f.write(document(fields))
