#!/usr/bin/python3
"""A stand-in phone for the link tests: serves one TCP connection on
127.0.0.1, plain or TLS, and behaves as the test asks.

It prints one line per event on standard output, flushed at once:

    PORT <n>                      listening (always the first line)
    HANDSHAKE <version> <cipher>  TLS handshake done
    HANDSHAKE-FAILED <reason>     TLS handshake failed (the alert went out)
    DATA <hex>                    application bytes received
    RECEIVED <n>                  total bytes received (application bytes with
                                  TLS), once the client is gone
    DONE

Modes:
    tls          TLS server; --after says what follows the handshake:
                 echo (default), close (drop TCP, no close notification),
                 notify (close notification, then close), split (send --send
                 as one record in two TCP pieces 300 ms apart, then read)
    tcp-close    accept, then close at once
    silent       accept, read and never answer
    not-tls      accept, answer the first bytes with a line of plain text
    plain        plain TCP echo; --close-after N closes after N bytes
"""

import argparse
import socket
import ssl
import sys
import time
import warnings

VERSIONS = {
    "TLSv1": ssl.TLSVersion.TLSv1,
    "TLSv1.1": ssl.TLSVersion.TLSv1_1,
    "TLSv1.2": ssl.TLSVersion.TLSv1_2,
    "TLSv1.3": ssl.TLSVersion.TLSv1_3,
}


def say(*words):
    print(*words, flush=True)


class TlsServer:
    """TLS over a memory pair, so the test controls every TCP write."""

    def __init__(self, conn, ctx):
        self.conn = conn
        self.inc = ssl.MemoryBIO()
        self.out = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)

    def flush(self):
        data = self.out.read()
        if data:
            self.conn.sendall(data)

    def pull(self):
        data = self.conn.recv(65536)
        if not data:
            return False
        self.inc.write(data)
        return True

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self.flush()
                return None
            except ssl.SSLWantReadError:
                self.flush()
                if not self.pull():
                    return "eof"
            except (ssl.SSLError, OSError) as e:
                try:
                    self.flush()
                except OSError:
                    pass
                return getattr(e, "reason", None) or str(e)

    def read(self):
        """Application bytes, or None when the client is gone."""
        while True:
            try:
                data = self.obj.read(65536)
                return data if data else None
            except ssl.SSLWantReadError:
                try:
                    if not self.pull():
                        return None
                except OSError:
                    return None
            except ssl.SSLZeroReturnError:
                return None
            except (ssl.SSLError, OSError):
                return None

    def write(self, data):
        self.obj.write(data)
        self.flush()

    def notify_close(self):
        try:
            self.obj.unwrap()
        except ssl.SSLWantReadError:
            pass
        self.flush()


def make_context(args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = VERSIONS[args.min]
        ctx.maximum_version = VERSIONS[args.max]
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        ctx.load_verify_locations(args.client_ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def serve_tls(conn, args):
    tls = TlsServer(conn, make_context(args))
    failure = tls.handshake()
    if failure:
        say("HANDSHAKE-FAILED", failure)
        return 0
    say("HANDSHAKE", tls.obj.version(), tls.obj.cipher()[0])
    if args.after == "close":
        return 0
    if args.after == "notify":
        tls.notify_close()
        return 0
    if args.after == "split":
        tls.obj.write(bytes.fromhex(args.send))
        record = tls.out.read()
        half = len(record) // 2
        conn.sendall(record[:half])
        time.sleep(0.3)
        conn.sendall(record[half:])
    total = 0
    while True:
        data = tls.read()
        if data is None:
            return total
        total += len(data)
        say("DATA", data.hex())
        if args.after == "echo":
            tls.write(data)


def serve_plain(conn, args):
    total = 0
    while True:
        try:
            data = conn.recv(65536)
        except OSError:
            return total
        if not data:
            return total
        total += len(data)
        say("DATA", data.hex())
        if args.mode == "not-tls":
            conn.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")
        elif args.mode == "plain":
            conn.sendall(data)
            if args.close_after and total >= args.close_after:
                return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True,
                    choices=["tls", "tcp-close", "silent", "not-tls", "plain"])
    ap.add_argument("--after", default="echo", choices=["echo", "close", "notify", "split"])
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--min", default="TLSv1", choices=sorted(VERSIONS))
    ap.add_argument("--max", default="TLSv1", choices=sorted(VERSIONS))
    ap.add_argument("--send", default="")
    ap.add_argument("--close-after", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.timeout)
    say("PORT", listener.getsockname()[1])
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        say("DONE")
        return 0
    conn.settimeout(args.timeout)
    listener.close()

    total = 0
    try:
        if args.mode == "tls":
            total = serve_tls(conn, args)
        elif args.mode == "silent":
            total = drain(conn)
        elif args.mode in ("not-tls", "plain"):
            total = serve_plain(conn, args)
    except (socket.timeout, OSError):
        pass
    finally:
        conn.close()
    say("RECEIVED", total)
    say("DONE")
    return 0


def drain(conn):
    total = 0
    while True:
        data = conn.recv(65536)
        if not data:
            return total
        total += len(data)


if __name__ == "__main__":
    sys.exit(main())
