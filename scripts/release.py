#!/usr/bin/env python3
"""Signs a portable archive for self-update and writes its update manifest.

    scripts/release.py ARCHIVE --url URL [--notes TEXT] [--version X.Y.Z] [--platform KEY]
                       [--key FILE] [--out DIR]

The archive is signed with Debian's minisign tool. The secret key comes from --key FILE, else
from the file named by SORVANEL_SIGNING_KEY_FILE, else from the key file's text in
SORVANEL_SIGNING_KEY; its password, when it has one, from SORVANEL_SIGNING_KEY_PASSWORD. The key
never belongs in the repository.

Writes the signature ARCHIVE.minisig and the manifest latest.json into --out (the
archive's folder by default): "version", "notes", "pub_date", and under "platforms" the
platform's "url" (where the archive will be published) and "signature" (the whole .minisig
text in base64), which is what the application's update facility reads. The signature's
trusted comment is "sorvanel VERSION PLATFORM"; the application refuses an archive whose
signature names another version or platform than the manifest. Both files are written whole or
not at all.
"""
import argparse
import base64
import datetime
import json
import os
import pathlib
import platform
import re
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent
SEMVER = re.compile(r"(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?")


class ReleaseError(Exception):
    pass


def project_version():
    """The version in the project's CMakeLists.txt, the one every build carries."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*sorvanel\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise ReleaseError("no project version in CMakeLists.txt")
    return found.group(1)


def write_whole(path, data):
    """Writes beside the target and renames, so a reader never sees half a file."""
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix="." + path.name + ".")
    try:
        with os.fdopen(handle, "wb") as out:
            out.write(data)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def sign(archive, key_file, password, comment):
    """The whole .minisig text for the archive."""
    with tempfile.TemporaryDirectory() as work:
        signature = pathlib.Path(work) / "archive.minisig"
        done = subprocess.run(
            ["minisign", "-S", "-s", str(key_file), "-m", str(archive), "-x", str(signature),
             "-t", comment],
            input=(password + "\n").encode() if password else b"",
            capture_output=True)
        if done.returncode != 0 or not signature.exists():
            why = done.stderr.decode(errors="replace").strip().splitlines()
            if not password and "get_password" in done.stderr.decode(errors="replace"):
                raise ReleaseError("the signing key has a password: put it in SORVANEL_SIGNING_KEY_PASSWORD")
            raise ReleaseError("minisign could not sign " + str(archive) + ": " +
                               (why[-1] if why else "exit status " + str(done.returncode)))
        return signature.read_bytes()


def with_secret_key(path_argument, use):
    """Calls use(key file) with the key from the argument or the environment."""
    path = path_argument or os.environ.get("SORVANEL_SIGNING_KEY_FILE")
    if path:
        if not pathlib.Path(path).is_file():
            raise ReleaseError("the signing key file " + path + " does not exist")
        return use(pathlib.Path(path))
    text = os.environ.get("SORVANEL_SIGNING_KEY")
    if not text:
        raise ReleaseError("no signing key: give --key FILE, SORVANEL_SIGNING_KEY_FILE or "
                           "SORVANEL_SIGNING_KEY")
    with tempfile.TemporaryDirectory() as work:
        key = pathlib.Path(work) / "key.sec"
        key.touch(mode=0o600)
        key.write_text(text if text.endswith("\n") else text + "\n")
        return use(key)


def main():
    parser = argparse.ArgumentParser(description="Sign a portable archive and write its update manifest.")
    parser.add_argument("archive", type=pathlib.Path)
    parser.add_argument("--url", required=True, help="the address the archive will be published at")
    parser.add_argument("--notes", default="", help="release notes shown with the update")
    parser.add_argument("--version", help="the archive's version (default: the project's)")
    parser.add_argument("--platform", default="linux-" + platform.machine(),
                        help="the manifest's platform key (default: %(default)s)")
    parser.add_argument("--key", help="the minisign secret key file")
    parser.add_argument("--out", type=pathlib.Path, help="where latest.json goes (default: beside the archive)")
    args = parser.parse_args()

    try:
        version = args.version or project_version()
        if not SEMVER.fullmatch(version):
            raise ReleaseError("the version " + version + " is not a semantic version")
        if not args.archive.is_file():
            raise ReleaseError("no archive at " + str(args.archive))
        # An archive of another version would be offered again and again: its users never
        # reach the version the manifest promises.
        named = re.match(r"sorvanel-(.+)-linux-", args.archive.name)
        if named and named.group(1) != version:
            raise ReleaseError("the archive " + args.archive.name + " is not of version " + version)
        if not re.match(r"https?://", args.url):
            raise ReleaseError("the archive's address " + args.url + " is not an http(s) address")
        out = args.out or args.archive.parent
        out.mkdir(parents=True, exist_ok=True)

        pub_date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        # The application installs the archive only when this signed comment names exactly the
        # version and platform that the manifest offers it for.
        comment = "sorvanel " + version + " " + args.platform
        password = os.environ.get("SORVANEL_SIGNING_KEY_PASSWORD", "")
        signature = with_secret_key(args.key, lambda key: sign(args.archive, key, password, comment))

        manifest = {
            "version": version,
            "notes": args.notes,
            "pub_date": pub_date,
            "platforms": {
                args.platform: {"url": args.url, "signature": base64.b64encode(signature).decode()},
            },
        }
        write_whole(out / (args.archive.name + ".minisig"), signature)
        write_whole(out / "latest.json", (json.dumps(manifest, indent=2) + "\n").encode())
    except (ReleaseError, OSError) as error:
        print("release: " + str(error), file=sys.stderr)
        return 1
    print("release: " + str(out / "latest.json"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
