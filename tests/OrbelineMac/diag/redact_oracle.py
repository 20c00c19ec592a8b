#!/usr/bin/env python3
"""Oracle of the diagnostics redaction, written from its rules with Python's re and FNV-1a.
Reads a JSON list of texts on stdin and prints the JSON list of their redacted forms."""
import json
import re
import sys

URL = re.compile(r"\b([a-zA-Z][a-zA-Z0-9+.-]{1,15})://[^\s\"'<>，。、（）()]+")
IPV4 = re.compile(r"(?<![\d.])\d{1,3}(?:\.\d{1,3}){3}(?::\d{1,5})?(?![\d.])")
IPV6 = re.compile(r"(?<![\w:])(?:[0-9a-fA-F]{0,4}:){3,7}[0-9a-fA-F]{0,4}(?![\w:])")
HOST = re.compile(r"(?<![\w.-])(?:[a-zA-Z0-9-]+\.)+(?:com|net|org|cn|xyz|top|cc|tv|me|info|vip|site|online|live|club|"
                  r"fun|icu|ltd|work|link|pw|co|hk|tw|jp|kr|us|ru|de|uk|biz|asia|cloud|space|store|tech|ink|wang|shop|"
                  r"io|app)(?::\d{1,5})?(?![\w-]|\.\w)", re.IGNORECASE)
# "user:password@" before something that starts a host, whatever follows: the password may hold
# printable ASCII but "@" and "/", a space, "(" and "#" included.
USER_PASSWORD = re.compile(r"(?<![A-Za-z0-9\-._~%!$&*+,;=])[A-Za-z0-9\-._~%!$&*+,;=]+:[ -.0-?A-~]*@(?=[A-Za-z0-9\[])")
TAG = r"<h:[0-9a-f]{4}(?:·[^>]*)?>"
USER_INFO = re.compile(r"[A-Za-z0-9\-._~%!$&*+,;=:@]*@(?=" + TAG + ")")
PATH_AFTER_TAG = re.compile("(" + TAG + r")[/?#][^\s\"'<>，。、（）()]*")
SECRET_VALUE = re.compile(r"(?<![\w-])(password|pass|token|key|auth|sig)=[^&\s#\"'<>，。、（）()]*", re.IGNORECASE)
ACCOUNT_PATH = re.compile(r"/(live|movie|series|timeshift)/[^/\s?#\"'<>，。、（）()]+/[^/\s?#\"'<>，。、（）()]+")


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 0x01000193) & 0xFFFFFFFF
    return h


def integer(piece):
    m = re.fullmatch(r"[+]?(-?)([0-9]+)", piece)
    if not m:
        return None
    value = int(m.group(1) + m.group(2))
    return value if -(2 ** 63) <= value < 2 ** 63 else None


def host_class(host):
    host = host.strip("[]")
    pieces = [p for p in host.split("%") if p]
    text = pieces[0].lower() if pieces else ""
    if ":" in text:
        if text == "::1" or any(text.startswith(p) for p in ("fe8", "fe9", "fea", "feb", "fc", "fd")):
            return "内网"
        return None
    parts = text.split(".")
    if len(parts) != 4:
        return None
    numbers = [integer(p) for p in parts]
    if any(n is None for n in numbers):
        return None
    a, b = numbers[0], numbers[1]
    if a in (10, 127):
        return "内网"
    if a == 100 and 64 <= b <= 127:
        return "运营商内网"
    if (a == 169 and b == 254) or (a == 192 and b == 168) or (a == 172 and 16 <= b <= 31):
        return "内网"
    return None


def host_tag(host):
    tag = "<h:%04x" % (fnv1a(host.lower().encode("utf-8")) & 0xFFFF)
    kind = host_class(host)
    return tag + ("·" + kind if kind else "") + ">"


def redact_url(url):
    scheme = url.split(":", 1)[0].lower()
    rest = url.split("://", 1)[1] if "://" in url else ""
    authority = re.split(r"[/?#]", rest, maxsplit=1)[0]
    authority = authority.rsplit("@", 1)[-1]
    if authority.startswith("["):
        host = authority.split("]", 1)[0]
    else:
        host = authority.split(":", 1)[0]
    return scheme + "://" + host_tag(host)


def redact(text):
    marked = "." in text or ":" in text
    if not marked and not any(c in text for c in "=/@"):
        return text
    if marked:
        text = USER_PASSWORD.sub("", text)
        text = URL.sub(lambda m: redact_url(m.group(0)), text)
        text = IPV4.sub(lambda m: host_tag(m.group(0).split(":", 1)[0]), text)
        text = IPV6.sub(lambda m: host_tag(m.group(0)), text)
        text = HOST.sub(lambda m: host_tag(m.group(0).split(":", 1)[0]), text)
    text = USER_INFO.sub("", text)
    text = PATH_AFTER_TAG.sub(lambda m: m.group(1), text)
    text = SECRET_VALUE.sub(lambda m: m.group(1) + "=***", text)
    text = ACCOUNT_PATH.sub(lambda m: "/" + m.group(1) + "/~/~", text)
    return text


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--tags":
        print(json.dumps([host_tag(t) for t in json.load(sys.stdin)], ensure_ascii=False))
    else:
        print(json.dumps([redact(t) for t in json.load(sys.stdin)], ensure_ascii=False))
