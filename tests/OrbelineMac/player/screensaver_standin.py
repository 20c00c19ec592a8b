#!/usr/bin/python3
"""A stand-in of the desktop's screen saver on a test session bus: it answers Inhibit with a
new cookie and UnInhibit with nothing, and logs each call, one line each, to LOG.
Usage: screensaver_standin.py LOG"""
import sys

from gi.repository import Gio, GLib

LOG = sys.argv[1]
XML = """<node><interface name="org.freedesktop.ScreenSaver">
<method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
<method name="UnInhibit"><arg type="u" direction="in"/></method>
</interface></node>"""
cookies = [0]


def log(line):
    with open(LOG, "a") as out:
        out.write(line + "\n")


def call(connection, sender, path, interface, method, parameters, invocation):
    if method == "Inhibit":
        cookies[0] += 1
        log("Inhibit %d %s" % (cookies[0], parameters.unpack()[1]))
        invocation.return_value(GLib.Variant("(u)", (cookies[0],)))
    else:
        log("UnInhibit %d" % parameters.unpack()[0])
        invocation.return_value(None)


def acquired(connection, name):
    connection.register_object("/org/freedesktop/ScreenSaver", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call)


def named(connection, name):
    log("ready")


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.ScreenSaver", Gio.BusNameOwnerFlags.NONE, acquired, named, None)
GLib.MainLoop().run()
