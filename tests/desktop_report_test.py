#!/usr/bin/env python3
"""What a program started from the desktop ("--desktop") tells the desktop:
one notification per run, on the session bus, to a stand-in notification
service that records each call. Run on a private bus:

    dbus-run-session -- python3 desktop_report_test.py VELQUOR ORVENEL

Each run's notification must hold what the run printed: its caption as the
summary, and its lines, without the caption, as the body.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

SERVICE = "org.freedesktop.Notifications"
INTERFACE = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
</interface></node>
"""


def serve(log, capabilities):
    """The stand-in service: appends each Notify call to log as a JSON line."""
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (capabilities,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "tests", "1", "1.2")))
        else:
            app, replaces, icon, summary, body, actions, hints, timeout = parameters.unpack()
            with open(log, "a", encoding="utf-8") as calls:
                calls.write(json.dumps({"app": app, "replaces": replaces, "icon": icon, "summary": summary,
                                        "body": body, "actions": actions, "hints": hints,
                                        "timeout": timeout}) + "\n")
            invocation.return_value(GLib.Variant("(u)", (1,)))

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    Gio.bus_own_name(Gio.BusType.SESSION, SERVICE, Gio.BusNameOwnerFlags.NONE, on_bus, None, None)
    GLib.MainLoop().run()


def service_is_up():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    answer = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", GLib.Variant("(s)", (SERVICE,)), GLib.VariantType("(b)"),
                           Gio.DBusCallFlags.NONE, -1, None)
    return answer.unpack()[0]


failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}:\n  got      {got!r}\n  expected {expected!r}")


def printed_lines(run, caption):
    """What a run printed, in order, each line without the caption."""
    return [line.replace(caption + ": ", "", 1) for line in run.stdout.splitlines()]


def main():
    velquor, orvenel = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder = tempfile.mkdtemp()
    log = os.path.join(folder, "calls.jsonl")
    random.seed(5)
    p31 = bytes(random.getrandbits(8) for _ in range(655360))
    for name in ("GAME.P31", "b.p31", "<b>&.P31"):
        with open(os.path.join(folder, name), "wb") as image:
            image.write(p31)
    with open(os.path.join(folder, "NOT.D88"), "wb") as image:  # a P31 image renamed: a warning
        image.write(p31)
    environment = dict(os.environ, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"))

    # Standard output and error as one stream: every line is written whole
    # and at once, so they come in the order the run printed them.
    def run(program, *arguments):
        return subprocess.run([program, *arguments], cwd=folder, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)

    def notifications():
        if not os.path.exists(log):
            return []
        with open(log, encoding="utf-8") as calls:
            return [json.loads(line) for line in calls]

    # No service on the bus: the run prints as ever and succeeds.
    alone = run(velquor, "--desktop", "GAME.P31")
    check("without a service: status", alone.returncode, 0)
    check("without a service: output", alone.stdout.splitlines()[0], "Mandrast: the D88 image created.")

    for capabilities in (["body"], ["body", "body-markup"]):
        if os.path.exists(log):
            os.remove(log)
        service = subprocess.Popen([sys.executable, __file__, "--serve", log, ",".join(capabilities)])
        try:
            for _ in range(500):
                if service_is_up():
                    break
                time.sleep(0.01)
            markup = "body-markup" in capabilities
            cases = [
                # (program, arguments, caption, urgency)
                (velquor, ["--desktop", "GAME.P31"], "Mandrast", 1),
                (velquor, ["GAME.P31", "--desktop", "b.p31", "<b>&.P31"], "Mandrast", 1),
                (velquor, ["--desktop", "MISSING.P31"], "Mandrast", 2),
                (orvenel, ["--desktop", "NOT.D88"], "Orvenel", 2),
                (velquor, ["--desktop", "--", "GAME.P31", "NOTES.TXT"], "Mandrast", 2),
            ]
            for program, arguments, caption, urgency in cases:
                before = len(notifications())
                done = run(program, *arguments)
                what = f"{os.path.basename(program)} {' '.join(arguments)} ({', '.join(capabilities)})"
                sent = notifications()[before:]
                check(what + ": notifications", len(sent), 1)
                if not sent:
                    continue
                body = "\n".join(printed_lines(done, caption))
                if markup:
                    body = body.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                check(what + ": summary", sent[0]["summary"], caption)
                check(what + ": body", sent[0]["body"], body)
                check(what + ": hints", sent[0]["hints"],
                      {"urgency": urgency, "desktop-entry": os.path.basename(program)})
                check(what + ": application", sent[0]["app"], os.path.basename(program))
                check(what + ": replaces, actions, timeout",
                      (sent[0]["replaces"], sent[0]["actions"], sent[0]["timeout"]), (0, [], -1))
                check(what + ": printed at all", done.stdout != "", True)

            # Without --desktop, nothing reaches the desktop.
            before = len(notifications())
            run(velquor, "GAME.P31")
            check("without --desktop", len(notifications()), before)
        finally:
            service.terminate()
            service.wait()

    if failures:
        print("\n".join(failures))
        return 1
    print("desktop notifications: all cases as expected")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(sys.argv[2], [capability for capability in sys.argv[3].split(",") if capability])
    else:
        sys.exit(main())
