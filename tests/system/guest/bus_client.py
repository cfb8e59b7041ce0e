"""The attach helper's callers on the system bus, as any local user may be.
  bus_client.py attach BUSID PORT     one Attach; then Detach if it worked
  bus_client.py loop N BUSID PORT     N Attach + Detach in a row
  bus_client.py flood N SECONDS BUSID PORT
                                      N Attach calls spread over SECONDS,
                                      sent without waiting for answers
Prints one JSON line."""
import json
import sys
import time

import dbus
import dbus.lowlevel

NAME = "org.corvane.PleqConnectorAttach1"
PATH = "/org/corvane/PleqConnectorAttach1"
IFACE = "org.corvane.PleqConnectorAttach1"


def call(bus, method, signature, args, timeout=60):
    start = time.monotonic()
    try:
        reply = bus.call_blocking(NAME, PATH, IFACE, method, signature, args, timeout=timeout)
        return {"ok": True, "reply": int(reply) if reply is not None else None,
                "seconds": round(time.monotonic() - start, 3)}
    except dbus.exceptions.DBusException as e:
        return {"ok": False, "error": e.get_dbus_name(), "message": e.get_dbus_message(),
                "seconds": round(time.monotonic() - start, 3)}


def attach_detach(bus, busid, port):
    a = call(bus, "Attach", "sq", (busid, port))
    if a["ok"]:
        a["detach"] = call(bus, "Detach", "u", (a["reply"],))
    return a


def main(argv):
    bus = dbus.SystemBus()
    if argv[0] == "attach":
        print(json.dumps(attach_detach(bus, argv[1], int(argv[2]))))
    elif argv[0] == "loop":
        results = [attach_detach(bus, argv[2], int(argv[3])) for _ in range(int(argv[1]))]
        accepted = sum(r["ok"] and r["detach"]["ok"] for r in results)
        failures = [r for r in results if not (r["ok"] and r["detach"]["ok"])]
        print(json.dumps({"count": len(results), "accepted": accepted, "first_failures": failures[:3]}))
    elif argv[0] == "flood":
        count, seconds, busid, port = int(argv[1]), float(argv[2]), argv[3], int(argv[4])
        start = time.monotonic()
        for i in range(count):
            msg = dbus.lowlevel.MethodCallMessage(NAME, PATH, IFACE, "Attach")
            msg.append(busid, dbus.UInt16(port), signature="sq")
            bus.send_message(msg)
            pause = start + seconds * (i + 1) / count - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        bus.flush()
        print(json.dumps({"sent": count, "seconds": round(time.monotonic() - start, 3)}))
    else:
        raise SystemExit(f"unknown command {argv[0]}")


main(sys.argv[1:])
