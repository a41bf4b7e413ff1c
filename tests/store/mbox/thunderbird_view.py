#!/usr/bin/env python3
"""What the real Thunderbird shows of a profile's local mail folders.

folder_view(profile) starts Debian's Thunderbird headless on a profile, lets it (re)read every
folder of every account from its mbox file and returns, for each folder, the messages of that
folder's message list in file order:

    {"Local Folders/Inbox": [{"subject": "...", "message_id": "...", "read": False}, ...],
     "Local Folders/Inbox/Sub": [...], "reader@example.org/Inbox": [...], ...}

A key is the account's name and the folder's path below it, one Thunderbird folder name per
level (the file "Inbox.sbd/Sub" is the folder "Inbox/Sub"). A subject reads as in the message
list: decoded, with the "Re: " that Thunderbird keeps apart put back.

How Thunderbird is asked. It runs with its Marionette server switched on (--marionette); that
server listens on a loopback port of the system's choice, which Thunderbird writes to the file
MarionetteActivePort in the profile. Marionette's protocol (length-prefixed JSON over TCP) is the
one that Mozilla's own test tools and geckodriver speak, and Thunderbird ships it in every release
build. The harness opens a session, switches it to the chrome context, where a script runs with
Thunderbird's full privileges, and runs one asynchronous script that walks MailServices'
accounts, loads each folder's database with getDatabaseWithReparse (which parses the mbox file
again whenever the .msf summary is missing or no longer matches it, exactly as when the user
opens the folder), waits for every parse to finish, and reads each folder through a message view
(nsIMsgDBView), the object behind the message list. The answer comes back over the same
connection, then Thunderbird is told to quit. Nothing is written into Thunderbird's installation
and nothing needs root: the enterprise AutoConfig files would have to go into
/usr/lib/thunderbird, which would touch every Thunderbird on the machine while a test runs, and
an add-on would have to be sideloaded and have privileged code of its own.

What is left behind. By default Thunderbird runs on a copy of the profile in a temporary
directory, with HOME and TMPDIR there too; so the profile under test keeps its files as they were
(Thunderbird would otherwise write .msf summaries, prefs.js, session files and caches into it),
and the whole directory goes away afterwards. A server whose folder directory is an absolute path
inside the profile (the "directory" pref without "directory-rel") is pointed at the copy.
in_place=True runs on the profile itself instead, for a test that wants the summaries Thunderbird
writes; only the harness's user.js is taken back then.

The network. The user.js that the harness writes starts Thunderbird offline
(offline.startup_state 3) and switches off every service that would go out on its own: mail
checks at startup and by timer, updates, telemetry, remote settings, safe browsing, captive
portal and connectivity checks, the start page, the in-app notifications, and more. As a last
guard every socket that does not go to this machine goes to a SOCKS proxy on a closed loopback
port. The only socket Thunderbird opens is Marionette's, bound to loopback only.

Time. Each run is bounded by `timeout` seconds overall; whatever of Thunderbird's process group
is still there afterwards is killed. Thunderbird runs under `nice -n 10`.

Usage: thunderbird_view.py [--timeout S] [--in-place] [--drop-summaries] PROFILE
PROFILE is a profile directory (with prefs.js) or a Thunderbird home holding profiles.ini.
"""

import argparse
import configparser
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

THUNDERBIRD_CANDIDATES = ("/usr/lib/thunderbird/thunderbird",)

# Prefs for every run, written to the profile's user.js (which wins over prefs.js).
PREFS = {
    # Marionette picks a free loopback port and writes it to MarionetteActivePort.
    "marionette.port": 0,
    # No first-run tabs, dialogs or checks.
    "mail.shell.checkDefaultClient": False,
    "mail.rights.override": True,
    "mailnews.start_page.enabled": False,
    "mailnews.start_page_override.mstone": "ignore",
    "mail.startup.enabledMailCheckOnce": True,
    "mail.provider.enabled": False,
    "mail.inappnotifications.enabled": False,
    "mailnews.ui.junk.firstuse": False,
    "datareporting.policy.dataSubmissionPolicyBypassNotification": True,
    "toolkit.startup.max_resumed_crashes": -1,
    "dom.max_chrome_script_run_time": 0,
    "browser.dom.window.dump.enabled": True,
    # Start offline, whatever the profile remembers, and stay so.
    "offline.startup_state": 3,
    "offline.autoDetect": False,
    "network.connectivity-service.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "network.trr.mode": 5,
    # A last guard: any socket that is not local goes to a SOCKS proxy on a closed loopback port,
    # and names are left to that proxy to resolve.
    "network.proxy.type": 1,
    "network.proxy.socks": "127.0.0.1",
    "network.proxy.socks_port": 9,
    "network.proxy.socks_version": 5,
    "network.proxy.socks_remote_dns": True,
    "network.proxy.share_proxy_settings": False,
    "network.proxy.no_proxies_on": "",
    # No mail checks, no sync of offline stores, no automatic compaction, no indexing.
    "mail.server.default.login_at_startup": False,
    "mail.server.default.check_new_mail": False,
    "mail.server.default.download_on_biff": False,
    "mail.server.default.autosync_offline_stores": False,
    "mail.biff.show_alert": False,
    "mail.biff.play_sound": False,
    "mail.prompt_purge_threshold": False,
    "mailnews.database.global.indexer.enabled": False,
    # No updates of the program, add-ons, plugins or block lists.
    "app.update.disabledForTesting": True,
    "app.update.auto": False,
    "app.update.checkInstallTime": False,
    "extensions.update.enabled": False,
    "extensions.update.autoUpdateDefault": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.blocklist.enabled": False,
    "extensions.systemAddon.update.enabled": False,
    "media.gmp-manager.updateEnabled": False,
    "media.gmp-manager.url": "",
    "services.settings.server": "data:,#remote-settings-dummy/v1",
    "security.remote_settings.crlite_filters.enabled": False,
    "security.remote_settings.intermediates.enabled": False,
    "security.OCSP.enabled": 0,
    # No telemetry, crash or health reports.
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.server": "",
    "toolkit.telemetry.archive.enabled": False,
    "toolkit.telemetry.shutdownPingSender.enabled": False,
    "toolkit.telemetry.firstShutdownPing.enabled": False,
    "toolkit.telemetry.newProfilePing.enabled": False,
    "toolkit.telemetry.updatePing.enabled": False,
    "toolkit.telemetry.bhrPing.enabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "browser.crashReports.unsubmittedCheck.autoSubmit2": False,
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    # No other service of the platform that calls home.
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.downloads.remote.enabled": False,
    "browser.safebrowsing.blockedURIs.enabled": False,
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "geo.provider.network.url": "",
    "dom.push.connection.enabled": False,
    "dom.push.serverURL": "",
    "identity.fxaccounts.enabled": False,
}

# The script that Thunderbird runs in the chrome context. Its last argument is the callback that
# takes the answer: {"view": {...}} or {"error": "..."}.
REPORT_SCRIPT = r"""
const [folderTimeoutMs, done] = arguments;
const { MailServices } = ChromeUtils.importESModule(
  "resource:///modules/MailServices.sys.mjs"
);
const OUT_OF_DATE = 0x80550005; // NS_MSG_ERROR_FOLDER_SUMMARY_OUT_OF_DATE

// Resolves with the folder's database once Thunderbird has it up to date with the mbox file.
function loadFolder(folder) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = error => {
      if (settled) {
        return;
      }
      settled = true;
      clearTimeout(timer);
      MailServices.mailSession.RemoveFolderListener(folderListener);
      if (error) {
        reject(error);
      } else {
        resolve(folder.msgDatabase);
      }
    };
    const timer = setTimeout(
      () => finish(new Error(`${folder.URI} did not load in ${folderTimeoutMs} ms`)),
      folderTimeoutMs
    );
    // Either of these says that a parse has ended.
    const urlListener = {
      QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
      OnStartRunningUrl() {},
      OnStopRunningUrl(url, status) {
        finish(
          Components.isSuccessCode(status)
            ? null
            : new Error(`parsing ${folder.URI} failed: 0x${(status >>> 0).toString(16)}`)
        );
      },
    };
    const folderListener = {
      QueryInterface: ChromeUtils.generateQI(["nsIFolderListener"]),
      onFolderEvent(eventFolder, event) {
        if (event == "FolderLoaded" && eventFolder.URI == folder.URI) {
          finish(null);
        }
      },
    };
    MailServices.mailSession.AddFolderListener(folderListener, Ci.nsIFolderListener.event);
    try {
      if (folder instanceof Ci.nsIMsgLocalMailFolder) {
        if (folder.getDatabaseWithReparse(urlListener, null)) {
          finish(null);
        }
      } else {
        folder.updateFolderWithListener(null, urlListener);
      }
    } catch (e) {
      // These two say that a parse has started and the listeners will hear of its end.
      if (e.result != Cr.NS_ERROR_NOT_INITIALIZED && e.result != OUT_OF_DATE) {
        finish(e);
      }
    }
  });
}

// The rows of the message list: one view per folder, unthreaded, in the order of the file.
function listMessages(folder) {
  const view = Cc["@mozilla.org/messenger/msgdbview;1?type=threaded"].createInstance(
    Ci.nsIMsgDBView
  );
  view.init(null, null, null);
  view.open(
    folder,
    Ci.nsMsgViewSortType.byId,
    Ci.nsMsgViewSortOrder.ascending,
    Ci.nsMsgViewFlagsType.kNone
  );
  view.QueryInterface(Ci.nsITreeView); // for rowCount
  const messages = [];
  try {
    for (let row = 0; row < view.rowCount; row++) {
      const hdr = view.getMsgHdrAt(row);
      const re = hdr.flags & Ci.nsMsgMessageFlags.HasRe ? "Re: " : "";
      messages.push({
        subject: re + hdr.mime2DecodedSubject,
        message_id: hdr.messageId,
        read: hdr.isRead,
      });
    }
  } finally {
    view.close();
  }
  return messages;
}

function folderPath(folder) {
  const names = [];
  for (let f = folder; f && !f.isServer; f = f.parent) {
    names.unshift(f.name);
  }
  return names.join("/");
}

(async () => {
  const folders = [];
  for (const account of MailServices.accounts.accounts) {
    const server = account.incomingServer;
    if (!server) {
      continue;
    }
    for (const folder of server.rootFolder.descendants) {
      if (!(folder.flags & Ci.nsMsgFolderFlags.Virtual)) {
        folders.push([`${server.prettyName}/${folderPath(folder)}`, folder]);
      }
    }
  }
  // One folder after the other, as Thunderbird parses one mbox at a time anyway. A folder that
  // fails to load shows what its message list then holds, if anything, and its error.
  const view = {};
  const errors = {};
  for (const [key, folder] of folders) {
    try {
      await loadFolder(folder);
    } catch (e) {
      errors[key] = String(e);
    }
    try {
      view[key] = listMessages(folder);
    } catch (e) {
      view[key] = [];
      errors[key] = (errors[key] ? errors[key] + "; " : "") + String(e);
    }
  }
  return { view, errors };
})().then(
  ({ view, errors }) => done({ view, errors }),
  e => done({ error: `${e}\n${e && e.stack ? e.stack : ""}` })
);
"""


class FolderView(dict):
    """Folder key -> messages; `errors` maps the key of each folder that Thunderbird failed to
    load to its error (such a folder shows what its message list held then, often nothing)."""

    def __init__(self, folders, errors):
        super().__init__(folders)
        self.errors = dict(errors)


class ThunderbirdMissing(unittest.SkipTest):
    """Thunderbird is not installed; a test that asks for a view skips."""

    def __init__(self):
        super().__init__("thunderbird is not installed (scripts/install-deps installs it)")


class ThunderbirdError(RuntimeError):
    """Thunderbird did not give a view; the message ends with the end of its output."""


def find_thunderbird():
    """The Thunderbird program: $PAIRSWEEP_THUNDERBIRD, Debian's, or the first on PATH."""
    override = os.environ.get("PAIRSWEEP_THUNDERBIRD")
    candidates = [override] if override else [*THUNDERBIRD_CANDIDATES, shutil.which("thunderbird")]
    for path in candidates:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise ThunderbirdMissing()


def resolve_profile(path):
    """A profile directory, or the default profile of a Thunderbird home with profiles.ini."""
    path = os.path.abspath(path)
    if os.path.isfile(os.path.join(path, "prefs.js")):
        return path
    ini = os.path.join(path, "profiles.ini")
    if not os.path.isfile(ini):
        raise ValueError(f"{path} is neither a profile (no prefs.js) nor holds profiles.ini")
    config = configparser.RawConfigParser()
    config.optionxform = str
    config.read(ini, encoding="utf-8")
    profiles = [s for s in config.sections() if s.startswith("Profile") and config.has_option(s, "Path")]
    # An [Install...] section names the profile in use; else the one marked Default=1; else the
    # only one.
    chosen = None
    for section in config.sections():
        if section.startswith("Install") and config.has_option(section, "Default"):
            chosen = config.get(section, "Default"), True
            break
    if chosen is None:
        for section in profiles:
            if config.get(section, "Default", fallback="0") == "1" or len(profiles) == 1:
                chosen = config.get(section, "Path"), config.get(section, "IsRelative", fallback="1") == "1"
                break
    if chosen is None:
        raise ValueError(f"{ini} names no default profile")
    name, relative = chosen
    return os.path.normpath(os.path.join(path, name) if relative else name)


def pref_line(name, value):
    return f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"


_DIRECTORY_PREF = re.compile(r'user_pref\("(mail\.server\.[^".]+\.directory)",\s*"((?:[^"\\]|\\.)*)"\);')


def moved_directories(profile, copy):
    """user.js lines that point a server's absolute folder directory inside `profile` at the
    same place inside `copy`."""
    lines = []
    for name in ("prefs.js", "user.js"):
        try:
            with open(os.path.join(profile, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        for pref, value in _DIRECTORY_PREF.findall(text):
            directory = json.loads(f'"{value}"')
            relative = os.path.relpath(os.path.realpath(directory), os.path.realpath(profile))
            if relative != os.curdir and not relative.startswith(os.pardir):
                lines.append(pref_line(pref, os.path.join(copy, relative)))
    return lines


class Marionette:
    """Just enough of a Marionette client: one connection, one session."""

    def __init__(self, port, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=self.remaining())
        self.buffer = b""
        self.next_id = 0
        self.receive()  # the server's greeting

    def remaining(self):
        return max(0.1, self.deadline - time.monotonic())

    def receive(self):
        while True:
            head, colon, rest = self.buffer.partition(b":")
            if colon and len(rest) >= int(head):
                length = int(head)
                self.buffer = rest[length:]
                return json.loads(rest[:length])
            self.sock.settimeout(self.remaining())
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ThunderbirdError("Marionette closed the connection")
            self.buffer += chunk

    def command(self, name, params):
        self.next_id += 1
        body = json.dumps([0, self.next_id, name, params]).encode()
        self.sock.settimeout(self.remaining())
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, msg_id, error, result = self.receive()
            if kind == 1 and msg_id == self.next_id:
                break
        if error:
            raise ThunderbirdError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def close(self):
        self.sock.close()


def _wait_for_port(port_file, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise ThunderbirdError(f"Thunderbird ended with status {process.returncode} before it listened")
        try:
            with open(port_file) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except (FileNotFoundError, ValueError):
            pass
        time.sleep(0.1)
    raise ThunderbirdError("Thunderbird did not start listening in time")


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _log_tail(path, lines=40):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return ""


def run_chrome_script(profile_dir, script, args=(), timeout=120, *, in_place=False,
                      drop_summaries=False):
    """Runs `script` in Thunderbird's chrome context on the profile and returns what it passes
    to its callback, the last of its `arguments` (after `args`). Raises ThunderbirdMissing,
    ThunderbirdError, or ValueError for a directory that is no profile. drop_summaries removes
    the .msf files of the copy first, so that every folder is parsed from its mbox file; it
    cannot be combined with in_place."""
    program = find_thunderbird()
    profile = resolve_profile(profile_dir)
    if in_place and drop_summaries:
        raise ValueError("drop_summaries works on a copy only")
    deadline = time.monotonic() + timeout
    work = tempfile.mkdtemp(prefix="pairsweep-thunderbird-")
    user_js = None
    saved_user_js = None
    process = None
    try:
        home = os.path.join(work, "home")
        tmp = os.path.join(work, "tmp")
        os.makedirs(home)
        os.makedirs(tmp)
        extra = []
        if in_place:
            run_profile = profile
        else:
            run_profile = os.path.join(work, "profile")
            shutil.copytree(profile, run_profile, symlinks=True,
                            ignore=shutil.ignore_patterns("lock", ".parentlock", "MarionetteActivePort"))
            extra = moved_directories(profile, run_profile)
            if drop_summaries:
                for parent, _, files in os.walk(run_profile):
                    for name in files:
                        if name.endswith(".msf"):
                            os.remove(os.path.join(parent, name))
        user_js = os.path.join(run_profile, "user.js")
        if os.path.exists(user_js):
            with open(user_js, "rb") as f:
                saved_user_js = f.read()
        with open(user_js, "w", encoding="utf-8") as f:
            if saved_user_js:
                f.write(saved_user_js.decode("utf-8", "replace") + "\n")
            f.writelines(pref_line(name, value) for name, value in PREFS.items())
            f.writelines(extra)
        port_file = os.path.join(run_profile, "MarionetteActivePort")
        if os.path.exists(port_file):
            os.remove(port_file)

        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MOZ_MARIONETTE") and not k.startswith("XDG_")}
        env.update(HOME=home, TMPDIR=tmp, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1",
                   MOZ_DISABLE_AUTO_SAFE_MODE="1")
        log_path = os.path.join(work, "thunderbird.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                ["nice", "-n", "10", program, "--headless", "--no-remote", "--marionette",
                 "--remote-allow-system-access", "-profile", run_profile],
                env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        try:
            port = _wait_for_port(port_file, process, deadline)
            client = Marionette(port, deadline)
            try:
                remaining_ms = int((deadline - time.monotonic()) * 1000)
                client.command("WebDriver:NewSession", {"timeouts": {"script": remaining_ms}})
                client.command("Marionette:SetContext", {"value": "chrome"})
                answer = client.command("WebDriver:ExecuteAsyncScript", {
                    "script": script,
                    "args": list(args),
                    "newSandbox": True,
                    "filename": "pairsweep-thunderbird-view.js",
                })["value"]
                try:
                    client.command("Marionette:Quit", {"flags": ["eForceQuit"]})
                except (ThunderbirdError, OSError):
                    pass  # the connection may close before the answer
            finally:
                client.close()
            try:
                process.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass  # the answer is complete; the kill below ends a slow shutdown
            return answer
        except (ThunderbirdError, OSError, ValueError) as e:
            raise ThunderbirdError(f"{e}\n--- Thunderbird's output ---\n{_log_tail(log_path)}") from e
    finally:
        if process is not None:
            _kill_group(process)
        if in_place and user_js:
            if saved_user_js is None:
                os.remove(user_js)
            else:
                with open(user_js, "wb") as f:
                    f.write(saved_user_js)
            port_file = os.path.join(profile, "MarionetteActivePort")
            if os.path.exists(port_file):
                os.remove(port_file)
        shutil.rmtree(work, ignore_errors=True)


def folder_view(profile_dir, timeout=120, *, in_place=False, drop_summaries=False):
    """What Thunderbird shows of each folder of each account in the profile, as described at the
    top of this module; the options are those of run_chrome_script."""
    timeout_ms = int(timeout * 1000)
    answer = run_chrome_script(profile_dir, REPORT_SCRIPT, [timeout_ms], timeout,
                               in_place=in_place, drop_summaries=drop_summaries)
    if answer.get("error"):
        raise ThunderbirdError(answer["error"])
    return FolderView(answer["view"], answer["errors"])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("profile", help="profile directory, or a directory with profiles.ini")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--in-place", action="store_true", help="run on the profile, not a copy")
    parser.add_argument("--drop-summaries", action="store_true", help="parse every mbox afresh")
    args = parser.parse_args(argv)
    try:
        view = folder_view(args.profile, args.timeout, in_place=args.in_place,
                           drop_summaries=args.drop_summaries)
    except ThunderbirdMissing as e:
        print(e, file=sys.stderr)
        return 2
    except (ThunderbirdError, ValueError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    json.dump(view, sys.stdout, indent=2, ensure_ascii=False)
    print()
    for folder, error in view.errors.items():
        print(f"{folder}: {error}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
