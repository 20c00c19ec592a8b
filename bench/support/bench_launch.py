"""What the Python benchmarks share to start their peers and read obplay's first frame.

A benchmark in bench/ imports this with
    sys.dont_write_bytecode = True
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))"""
import os
import socket
import subprocess
import time


def free_port():
    """A loopback TCP port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=10):
    """Polls the socket tables until something listens on the port (True) or timeout seconds pass.
    Peers that serve one client and stop are never probed by connecting."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if any(":%04X" % port in line and " 0A " in line for line in open(table)):
                return True
        time.sleep(0.005)
    return False


def obplay_first_frame(obplay, url, extra=(), env=None):
    """Seconds to obplay's first frame of url by the engine's own firstFrame mark, playing 0.04 s of
    media headless; None when it showed none."""
    out = subprocess.run([obplay, "--headless", "--seconds", "0.04", *extra, url], capture_output=True, text=True,
                         timeout=60, env=env).stdout
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["timeline"] and "firstFrame" in words:
            value = words[words.index("firstFrame") + 1]
            return float(value) / 1000 if value != "-" else None
    return None


def ffmpeg_first_picture(url, extra=()):
    """Seconds the ffmpeg program takes to decode its first picture of url, as wall time to its exit."""
    started = time.monotonic()
    subprocess.run(["ffmpeg", "-v", "error", *extra, "-i", url, "-map", "0:v", "-frames:v", "1", "-f", "null", "-"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return time.monotonic() - started


def nginx(work, config, modules=()):
    """nginx in the foreground as one process, its error log, pid and configuration in work, with
    the configuration's blocks after that head; answers (process, port) once it listens on the port
    the blocks name as {port}."""
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write("".join("load_module %s;\n" % module for module in modules) +
                  "daemon off;\nmaster_process off;\nerror_log %s/error.log;\npid %s/nginx.pid;\n" % (work, work) +
                  config.replace("{port}", str(port)))
    process = subprocess.Popen(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port, timeout=15):
        process.kill()
        process.wait()
        raise RuntimeError("nothing listens on %d" % port)
    return process, port
