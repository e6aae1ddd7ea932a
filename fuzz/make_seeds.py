#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds follow the exchanges that the reference server and the client really have: the lines
and blocks the server sends after a login (keep-alive probe, relayed chat, command answers,
offers with a start position, first and short block headers, client-list documents with a
byte-order mark, cancels, acceptances), and what a client sends to the server. Each seed starts
with the target's set-up byte (see the comment at the top of each <target>_fuzzer.cpp).
Run it again after changing a target's input format; crashing inputs kept as regression cases
(named crash-*) are not touched."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
CRLF = b"\r\n"


def lines(*items):
    return b"".join(i if isinstance(i, bytes) and i.endswith(b"\n") else i + CRLF for i in items)


def block(header, payload):
    return header + CRLF + str(len(payload)).encode() + CRLF + payload


def client_list(*entries, bom=True):
    body = b"".join(
        b"{%s},LOGINNAME=%s,USERNAME=%s,IPADDRESS=127.0.0.1\r\n" % (guid, login, user) for guid, login, user in entries
    )
    return (b"\xef\xbb\xbf" if bom else b"") + body


GA = b"0F8FAD5B-D9CB-469F-A165-70867728950E"
GB = b"7C9E6679-7425-40DE-944B-E07FC1F90AE7"
GC = b"b3c4d5e6-0000-4a1b-9c2d-123456789abc"

PAYLOAD = bytes((i * 31 + 7) & 0xFF for i in range(1500))

# What the server sends after the login: the bytes a client reads.
SERVER_SIDE = b"".join([
    lines(b"PING"),
    lines(b"0 111 alice: hello everyone"),
    lines(b"-12 700 who alice, bob"),
    block(b"1 802 1000 %d \"clients.txt\" 0" % len(client_list((GA, b"alice", b"Alice"))),
          client_list((GA, b"alice", b"Alice"))),
    lines(b"2 800 2 1500 0 \"photo 1.png\" taken today"),
    block(b"2 802 2 1500 \"photo 1.png\" taken today", PAYLOAD[:700]),
    block(b"2 802", PAYLOAD[700:1400]),
    block(b"2 802", PAYLOAD[1400:]),
    block(b"3 802 2 10 \"notes.txt\" 0", b"0123456789"),
    lines(b"-5 200 801"),
    lines(b"4 800 1 300 0 \"cancel me.bin\" 0"),
    block(b"4 802 1 300 \"cancel me.bin\" 0", PAYLOAD[:100]),
    lines(b"4 809"),
    lines(b"-6 809"),
    block(b"5 802 1000 %d \"clients.txt\" 0" % len(client_list((GA, b"alice", b"Alice"), (GB, b"bob", b"Bob"))),
          client_list((GA, b"alice", b"Alice"), (GB, b"bob", b"Bob"))),
    lines(b"pInG"),
    lines(b"-13 700 time 2024-05-01T10:00:00Z"),
])

HOSTILE = b"".join([
    lines(b"1 802 2 100 \"x\" 0"), lines(b"-7"),          # negative size line
    lines(b"1 802 2 100 \"x\" 0"), lines(b"12ab"),        # not a number
    lines(b"9 802"), lines(b"5"), b"abcde",               # short header of an unknown transfer: dropped
    lines(b"6 800 2 3000000000 0 \"big\" 0"),             # total over 32 bits reads as 0
    lines(b"7 802 2 0 \"empty\" 0"), lines(b"0"),          # an empty transfer
    lines(b"8 200 802"), lines(b"10 700"), lines(b"11 800 2"),
    lines(b"\"unterminated quote 111"),
    lines(b"   \t  "),                                     # only blanks: fewer than two items
])

LONG_LINE = b"0 111 " + b"x" * 16378                        # 16384 bytes before the LF
TOO_LONG = b"0 111 " + b"y" * 16379                         # 16385 bytes

THREAD_LOGIN = lines(b"Welcome", b"511 Login name?", b"challenge", b"200 OK", b"100 User name?", b"200 OK")

# What a client sends to the server after its login.
CLIENT_SIDE = b"".join([
    lines(b"0 111 hello from the client"),
    lines(b"-1 700 who"), lines(b"-2 700 echo some words \"quoted\""), lines(b"-3 700 time"), lines(b"-4 700 nope"),
    lines(b"-5 800 2 1500 \"up load.bin\" 0"),
    block(b"-5 802 2 1500 \"up load.bin\" 0", PAYLOAD[:1000]),
    block(b"-5 802", PAYLOAD[1000:]),
    block(b"-6 802 1 10 \"direct.bin\" args here", b"0123456789"),
    lines(b"-7 800 2 100 \"cancelled.bin\" 0"), lines(b"-7 809"),
    lines(b"1 200 801"), lines(b"1 809"),
    lines(b"PING"), lines(b"PONG"),
])

SERVER_HOSTILE = b"".join([
    lines(b"-1 802 2 99999999999 \"huge\" 0"), lines(b"10"), b"0123456789",
    lines(b"-2 800 2 -5 \"neg\" 0"),
    lines(b"-3 802 2 100 \"x\" 0"), lines(b"-1"),
])

SEEDS = {
    "framing": {
        "exchange-whole": b"\x00" + SERVER_SIDE,
        "exchange-bytewise": b"\x01" + SERVER_SIDE,
        "exchange-wait-5": b"\x85" + SERVER_SIDE,
        "hostile-3": b"\x03" + HOSTILE,
        "line-limit-64": b"\x40" + LONG_LINE + b"\n" + TOO_LONG + b"\r\n" + lines(b"0 111 after"),
        "lf-only-2": b"\x02" + SERVER_SIDE.replace(b"\r\n", b"\n"),
        "roundtrip": b"\x00" + b"\x80\x00\x07my file.bin  \"x\"resume here\r\nand more",
    },
    "clientlist": {
        "ab-then-bc": b"\x80" + client_list((GA, b"alice", b"Alice"), (GB, b"bob", b"Bob"))
        + client_list((GB, b"bob", b"Bob"), (GC, b"carol", b"Carol")),
        "then-empty": b"\xff" + client_list((GA, b"alice", b"Alice"), (GB, b"bob", b"Bob")),
        "no-bom-cr": b"\x80" + client_list((GA, b"a", b"A"), bom=False).replace(b"\r\n", b"\r")
        + client_list((GA, b"a", b"A"), (GA, b"a", b"again"), bom=False),
        "utf16le": b"\x7f" + b"\xff\xfe" + client_list((GC, "zoë".encode(), b"Z"), bom=False).decode("latin-1").encode("utf-16-le")
        + client_list((GC, b"z", b"Z")),
        "malformed-second": b"\x80" + client_list((GA, b"alice", b"Alice")) + b"{not-a-guid}\r\n"
        + client_list((GB, b"bob", b"Bob")),
        "missing-keys": b"\x80" + b"{%s}           just a login\r\n" % GA + client_list((GA, b"a", b"A")),
    },
    "thread": {
        "after-login": b"\x00" + SERVER_SIDE,
        "uploads-accepted": b"\x06" + lines(b"-5 200 801") + SERVER_SIDE,
        "fragmented": b"\x0a" + SERVER_SIDE,
        "hostile": b"\x00" + HOSTILE,
        "login-fuzzed": b"\x01" + THREAD_LOGIN + SERVER_SIDE,
        "login-rejected": b"\x01" + lines(b"Welcome", b"511 Login name?", b"challenge", b"530 Login rejected"),
        "too-long": b"\x02" + TOO_LONG + b"\n" + lines(b"-5 200 801"),
    },
    "server": {
        "client-exchange": b"\x00" + CLIENT_SIDE,
        "with-other": b"\x02" + CLIENT_SIDE,
        "fragmented": b"\x06" + CLIENT_SIDE,
        "hostile": b"\x02" + SERVER_HOSTILE,
        "login-raw": b"\x01" + lines(b"fuzzer", b"0123456789ABCDEF0123456789ABCDEF"),
        "too-long": b"\x00" + TOO_LONG + b"\n" + lines(b"0 111 after"),
    },
    "savename": {
        "plain": b"\x00report.pdf",
        "traversal": b"\x00../../etc/passwd",
        "backslash": b"\x01..\\..\\boot.ini",
        "dots": b"\x02..",
        "trailing-slash": b"\x00dir/",
        "control": b"\x00evil\x1b[2Jname",
        "long": b"\x00" + b"n" * 300,
        "root": b"\x04file.txt",
        "relative": b"\x03a/b/c.txt",
        "spaces": b"\x00my photo (1).png",
    },
}

NODE = b"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"
UPLOAD = b"11111111-2222-3333-4444-555555555555"
CLIENT = b"{9A8B7C6D-5E4F-3A2B-1C0D-EEFF00112233}"


def list_line(client, login, user, address=b"192.0.2.7"):
    return client + b",LOGINNAME=" + login + b",USERNAME=" + user + b",IPADDRESS=" + address + b"\r\n"


def tabs(*fields):
    return b"\t".join(fields)


# What a server node reads from Redis (see noderead_fuzzer.cpp): kind byte, then the value.
SEEDS["noderead"] = {
    "join": b"\x00" + tabs(b"J", NODE, b"3", CLIENT, b"Ann", list_line(CLIENT, b"ann", b"Ann")),
    "join-v6": b"\x00" + tabs(b"J", NODE, b"4", CLIENT, b"Ann", list_line(CLIENT, b"ann", b"Ann", b"::1")),
    "join-forged-line": b"\x00" + tabs(b"J", NODE, b"5", CLIENT, b"Ann\r\n0 111 x", list_line(CLIENT, b"a", b"Ann")),
    "leave": b"\x00" + tabs(b"L", NODE, b"6", CLIENT),
    "done": b"\x00" + tabs(b"D", NODE),
    "chat": b"\x01" + tabs(NODE, b"0 111 Ann: hello \xc3\xa9"),
    "chat-forged-line": b"\x01" + tabs(NODE, b"0 111 Ann: hi\r\n7 800 7 4 0 \"evil.exe\" 0"),
    "chat-offer": b"\x01" + tabs(NODE, b"7 800 7 4 0 \"evil.exe\" 0"),
    "upload": b"\x02" + tabs(b"U", NODE, UPLOAD, b"2", b"1048577", b"7", b"ann", b"photo.png", b"0"),
    "upload-empty": b"\x02" + tabs(b"U", NODE, UPLOAD, b"0", b"0", b"-3", b"ann", b"", b""),
    "upload-huge-count": b"\x02" + tabs(b"U", NODE, UPLOAD, b"100000000000", b"1", b"7", b"ann", b"a", b"0"),
    "upload-max-size": b"\x02" + tabs(b"U", NODE, UPLOAD, b"8796093022208", b"9223372036854775807", b"7", b"a",
                                        b"a", b"0"),
    "upload-done": b"\x02" + tabs(b"X", UPLOAD),
    "entry": b"\x03" + CLIENT + b"\x00" + tabs(b"Ann", list_line(CLIENT, b"ann", b"Ann")),
    "entry-two-lines": b"\x03" + CLIENT + b"\x00" + tabs(b"Ann", list_line(CLIENT, b"ann", b"Ann") * 2),
    "version": b"\x0412",
    "version-signed": b"\x04-1",
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
