#!/usr/bin/python3
"""A GStreamer RTSP server on 127.0.0.1 for the RTSP client tests.

Usage: rtsp_server.py PORT MEDIA_DIR [--auth basic|digest] [--udp-only] [--timeout S]
Mounts (each made from files in MEDIA_DIR, which the test writes with ffmpeg):
  /h264aac  H.264 + AAC (MPEG4-GENERIC)     from h264aac.mp4
  /h264latm H.264 + AAC (MP4A-LATM)         from h264aac.mp4
  /h265     H.265                           from h265.mp4
  /ts       MPEG-TS over RTP (MP2T)         from clip.ts
  /ts2      MPEG-TS over RTP, two audio tracks from two_audio.ts
  /pcma     G.711 A-law                     from tone.wav
  /pcmu     G.711 mu-law                    from tone.wav
With --auth every mount needs user "user" and password "pa:ss"; --udp-only refuses TCP;
--timeout gives sessions that time-out in seconds. Every request prints "request METHOD" and
every closed client connection "closed", flushed, so tests can read the order from the log.
"""
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def main():
    port, media = sys.argv[1], sys.argv[2]
    auth_mode = sys.argv[sys.argv.index("--auth") + 1] if "--auth" in sys.argv else None
    udp_only = "--udp-only" in sys.argv
    timeout = int(sys.argv[sys.argv.index("--timeout") + 1]) if "--timeout" in sys.argv else None
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)

    def path(name):
        # A quoted value of the launch line: the media folder may lie in a path with spaces.
        full = os.path.join(media, name)
        return '"' + full.replace("\\", "\\\\").replace('"', '\\"') + '"'

    mp4 = f"filesrc location={path('h264aac.mp4')} ! qtdemux name=d "
    launches = {
        "/h264aac": mp4 + "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                          "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97",
        "/h264latm": mp4 + "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 "
                           "d.audio_0 ! queue ! aacparse ! rtpmp4apay name=pay1 pt=97",
        "/h265": f"filesrc location={path('h265.mp4')} ! qtdemux ! h265parse ! rtph265pay name=pay0 pt=96",
        "/ts": f"filesrc location={path('clip.ts')} ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33",
        "/ts2": f"filesrc location={path('two_audio.ts')} ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33",
        "/pcma": f"filesrc location={path('tone.wav')} ! wavparse ! audioconvert ! audioresample ! "
                 "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay0 pt=8",
        "/pcmu": f"filesrc location={path('tone.wav')} ! wavparse ! audioconvert ! audioresample ! "
                 "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay0 pt=0",
    }
    mounts = server.get_mount_points()
    for mount, launch in launches.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch("( " + launch + " )")
        if udp_only:
            factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
        if auth_mode:
            role = Gst.Structure.from_string(
                "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0]
            factory.add_role_from_structure(role)
        mounts.add_factory(mount, factory)

    if auth_mode:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if auth_mode == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic("user", "pa:ss"), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest("user", "pa:ss", token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)

    def note(text):
        print(text, flush=True)

    def on_client(_server, client):
        for method in ("options", "describe", "setup", "play", "teardown", "get-parameter", "set-parameter"):
            client.connect(method + "-request",
                           lambda _c, _ctx, name=method.upper().replace("-", "_"): note("request " + name))
        client.connect("closed", lambda _c: note("closed"))
        if timeout is not None:
            client.connect("new-session", lambda _c, session: session.set_timeout(timeout))

    server.connect("client-connected", on_client)

    if server.attach(None) == 0:
        sys.exit("cannot listen")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
