#!/usr/bin/env python3
"""Makes an Orbeline bundle releasable.

  make-bundle.py sign BUNDLE --key PEM [--no-distribution]
      writes BUNDLE/Contents/Signature/manifest.json (every file and link with its mode, size and
      SHA-256 or target, sorted by path) and manifest.sig (64 raw Ed25519 bytes over
      "Orbeline bundle v1|" + the manifest) with the team's bundle key.
  make-bundle.py zip BUNDLE OUT.zip
      packs the bundle under its own name as the one top-level folder, modes and links kept.
  make-bundle.py release ZIP CODE --key PEM
      prints the feed's "sha256", "size" and "signature" (Base64 Ed25519 over
      "Orbeline update v1|CODE|sha256|size") for the archive, signed with the release key.

Keys are PEM files of `openssl genpkey -algorithm ed25519`; they never enter the repository.
"""
import argparse
import base64
import hashlib
import json
import os
import stat
import subprocess
import sys
import tempfile
import zipfile

BUNDLE_PREFIX = b"Orbeline bundle v1|"
UPDATE_PREFIX = "Orbeline update v1"
BUNDLE_ID = "io.orbeline.mac"


def ed25519_sign(key, message):
    with tempfile.NamedTemporaryFile() as data:
        data.write(message)
        data.flush()
        return subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", data.name],
                              check=True, capture_output=True).stdout


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def entries(bundle):
    found = []
    for root, dirs, files in os.walk(bundle):
        dirs.sort()
        for name in sorted(dirs + files):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, bundle)
            if rel.startswith("Contents/Signature"):
                continue
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                found.append({"path": rel, "type": "symlink", "mode": stat.S_IMODE(info.st_mode) & 0o777,
                              "target": os.readlink(path)})
            elif stat.S_ISREG(info.st_mode):
                found.append({"path": rel, "type": "file", "mode": stat.S_IMODE(info.st_mode),
                              "size": info.st_size, "sha256": sha256_file(path)})
            elif not stat.S_ISDIR(info.st_mode):
                sys.exit(f"make-bundle: {rel} is neither a file, a link nor a folder")
    found.sort(key=lambda e: e["path"].encode())
    return found


def sign(args):
    with open(os.path.join(args.bundle, "Contents", "Info.json"), "rb") as f:
        info = json.load(f)
    manifest = {"bundleId": BUNDLE_ID, "version": int(info["CFBundleVersion"]),
                "distribution": not args.no_distribution, "files": entries(args.bundle)}
    data = json.dumps(manifest, separators=(",", ":"), ensure_ascii=False).encode()
    folder = os.path.join(args.bundle, "Contents", "Signature")
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    for name, content in (("manifest.json", data), ("manifest.sig", ed25519_sign(args.key, BUNDLE_PREFIX + data))):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, 0o644)


def pack(args):
    bundle = os.path.abspath(args.bundle)
    top = os.path.basename(bundle)
    with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as archive:
        for root, dirs, files in os.walk(bundle):
            dirs.sort()
            for name in sorted(dirs + files):
                path = os.path.join(root, name)
                rel = os.path.join(top, os.path.relpath(path, bundle))
                info = os.lstat(path)
                if stat.S_ISDIR(info.st_mode):
                    item = zipfile.ZipInfo(rel + "/")
                    item.external_attr = (stat.S_IFDIR | 0o755) << 16
                    archive.writestr(item, b"")
                elif stat.S_ISLNK(info.st_mode):
                    item = zipfile.ZipInfo(rel)
                    item.create_system = 3
                    item.external_attr = (stat.S_IFLNK | 0o777) << 16
                    archive.writestr(item, os.readlink(path))
                else:
                    item = zipfile.ZipInfo(rel)
                    item.create_system = 3
                    item.external_attr = (stat.S_IFREG | stat.S_IMODE(info.st_mode)) << 16
                    item.compress_type = zipfile.ZIP_DEFLATED
                    with open(path, "rb") as f:
                        archive.writestr(item, f.read())


def release(args):
    digest = sha256_file(args.zip)
    size = os.path.getsize(args.zip)
    text = f"{UPDATE_PREFIX}|{int(args.code)}|{digest}|{size}".encode()
    signature = base64.b64encode(ed25519_sign(args.key, text)).decode()
    print(json.dumps({"sha256": digest, "size": size, "signature": signature}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("sign")
    p.add_argument("bundle")
    p.add_argument("--key", required=True)
    p.add_argument("--no-distribution", action="store_true")
    p.set_defaults(run=sign)
    p = commands.add_parser("zip")
    p.add_argument("bundle")
    p.add_argument("out")
    p.set_defaults(run=pack)
    p = commands.add_parser("release")
    p.add_argument("zip")
    p.add_argument("code")
    p.add_argument("--key", required=True)
    p.set_defaults(run=release)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
