#!/usr/bin/env python3
"""What the real Thunderbird shows of the local mail folders of a profile.

folder_view(profile) starts Debian's Thunderbird headless on a copy of a profile, lets it load
every folder of every account from its mbox file and returns, for each folder, the rows of its
message list in file order:

    {"Local Folders/Inbox": [{"subject": "...", "message_id": "...", "read": False}, ...],
     "Local Folders/Inbox/Sub": [...], "reader@example.org/Inbox": [...], ...}

A key is the account's name and the folder's path below it, one Thunderbird folder name per
level: the file "Local Folders/Inbox.sbd/Sub" is "Local Folders/Inbox/Sub". A subject reads as in
the message list: decoded, with the "Re: " that Thunderbird keeps apart from it put back. A
message without a Message-ID shows the "md5:..." id that Thunderbird makes up for it. The
returned dict's `errors` names each folder that Thunderbird failed to load (an mbox that does not
start with a "From " line, for one); such a folder shows what its list then held, usually nothing.

How Thunderbird is asked
------------------------
It runs with its Marionette server on (--marionette, and --remote-allow-system-access, without
which the chrome context is refused). The server listens on a loopback port of the system's
choice and writes the port to MarionetteActivePort in the profile. Marionette's protocol (length-
prefixed JSON over TCP) is the one Mozilla's own test tools and geckodriver speak, and every
release build of Thunderbird carries it. The harness opens a session, which Marionette grants
once the main window is up and the accounts are loaded, switches to the chrome context, where a
script has Thunderbird's full privileges, and runs one asynchronous script. The script walks
MailServices' accounts, loads each folder with getDatabaseWithReparse (which reads the mbox file
again when the .msf summary is missing or does not match it, as when the user opens the folder),
waits for each load to end, and reads the folder through a message view (nsIMsgDBView, the object
behind the message list) sorted by key, which is file order. The answer comes back over the same
connection; then Thunderbird is told to quit.

Nothing goes into Thunderbird's installation and nothing needs root; it works as root and as any
other user. The enterprise AutoConfig files would have to be put into /usr/lib/thunderbird, where
they would reach every Thunderbird on the machine while a test runs, and an add-on would have to
be sideloaded and bring privileged code of its own.

Summaries
---------
Thunderbird trusts an existing .msf while its recorded mbox size is the file's size and its
recorded date is within mail.db_timestamp_leeway (4000 s by default) of the file's mtime. So an
mbox changed in place without a change of size, such as an X-Mozilla-Status flag set, shows the
old summary's view as long as its mtime stays within the leeway; that is what the user sees, and
what this harness reports (the copy keeps every file's mtime). drop_summaries=True removes the
copy's .msf files first, so that every folder is read from its mbox. keep_summaries=True copies
the .msf files that Thunderbird wrote back into the profile, beside the mbox files they belong
to, for tests that need real summaries.

What is left behind
-------------------
Thunderbird runs on a copy of the profile in a temporary directory, with HOME and TMPDIR there
too, so the profile keeps its files as they were (Thunderbird would write summaries, prefs.js,
session files and caches into it); keep_summaries adds only the .msf files. A server whose folder
directory is given as an absolute path only (the "directory" pref without "directory-rel") has
that directory copied too, inside the profile's copy or beside it. Afterwards the whole process
group is killed if anything of it is left, and the temporary directory is removed.

The network
-----------
The user.js that the harness adds to the copy starts Thunderbird offline (offline.startup_state
3) and switches off everything that would go out by itself: mail checks at startup and by timer,
updates of the program and add-ons, telemetry and health reports, remote settings, safe browsing,
the captive portal and connectivity checks, the start page, in-app notifications and the like. As
a last guard, any socket not to this machine is sent to a SOCKS proxy on a closed loopback port,
which also resolves the names. The one socket Thunderbird opens is Marionette's, loopback only.

Other questions
---------------
run_chrome_script(profile, script, args) runs any asynchronous script of the caller's the same
way, for a test that wants to ask Thunderbird something else.

Time
----
A run takes about 3 seconds on an idle machine. It is bounded by `timeout` seconds overall.
Thunderbird runs under `nice -n 10`.

Usage: thunderbird_view.py [--timeout S] [--drop-summaries] [--keep-summaries] PROFILE
PROFILE is a profile directory (with prefs.js) or a Thunderbird home (with profiles.ini). Prints
the view as JSON, and the folders that failed to load on stderr.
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

# Prefs for every run, in the user.js of the copy; they win over its prefs.js.
PREFS = {
    # Marionette takes a free loopback port and writes it to MarionetteActivePort.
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
    # Offline from the start, whatever the profile remembers, and staying so.
    "offline.startup_state": 3,
    "offline.autoDetect": False,
    "network.connectivity-service.enabled": False,
    "network.captive-portal-service.enabled": False,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.http.speculative-parallel-limit": 0,
    "network.trr.mode": 5,
    # The last guard: every socket that is not local goes to a SOCKS proxy on a closed loopback
    # port, which is left to resolve the names too.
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
    # No other service of the platform that calls out.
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

# Run in the chrome context. Its arguments are the time a folder may take to load, in ms, and the
# callback that takes the answer: {"view": {...}, "errors": {...}} or {"error": "..."}.
REPORT_SCRIPT = r"""
const [folderTimeoutMs, done] = arguments;
const { MailServices } = ChromeUtils.importESModule(
  "resource:///modules/MailServices.sys.mjs"
);
const OUT_OF_DATE = 0x80550005; // NS_MSG_ERROR_FOLDER_SUMMARY_OUT_OF_DATE
const STATUS_NAMES = { 0x80550024: "NS_MSG_ERROR_MBOX_MALFORMED" };

function statusText(status) {
  const hex = "0x" + (status >>> 0).toString(16);
  return STATUS_NAMES[status >>> 0] ? `${STATUS_NAMES[status >>> 0]} (${hex})` : hex;
}

// Resolves once Thunderbird has the folder's database in step with its mbox file.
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
        resolve();
      }
    };
    const timer = setTimeout(
      () => finish(new Error(`it did not load in ${folderTimeoutMs} ms`)),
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
            : new Error(`reading its mbox failed: ${statusText(status)}`)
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
        // A database back means the summary was valid; else a parse is under way.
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

// The rows of the message list: unthreaded, sorted by key, which is the order of the file.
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
  // One folder after the other, as Thunderbird reads one mbox at a time anyway.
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
  answer => done(answer),
  e => done({ error: `${e}\n${e && e.stack ? e.stack : ""}` })
);
"""

THUNDERBIRD = "/usr/lib/thunderbird/thunderbird"
SHUTDOWN_SECONDS = 30
LOG_NOISE = re.compile(r"Gtk-CRITICAL|gtk_icon_theme|^\s*$")


class FolderView(dict):
    """Folder key -> messages, with `errors`: folder key -> why Thunderbird failed to load it."""

    def __init__(self, folders, errors):
        super().__init__(folders)
        self.errors = dict(errors)


class ThunderbirdMissing(unittest.SkipTest):
    """Thunderbird is not installed: a test that asks for a view skips."""

    def __init__(self):
        super().__init__("thunderbird is not installed (scripts/install-deps installs it)")


class ThunderbirdError(RuntimeError):
    """Thunderbird gave no answer; the message ends with the end of its output."""


def find_thunderbird():
    """The Thunderbird program: $PAIRSWEEP_THUNDERBIRD if set, else Debian's, else the first on
    PATH. Raises ThunderbirdMissing."""
    override = os.environ.get("PAIRSWEEP_THUNDERBIRD")
    for path in [override] if override else [THUNDERBIRD, shutil.which("thunderbird")]:
        if path and os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise ThunderbirdMissing()


def resolve_profile(path):
    """`path` if it is a profile (it has prefs.js), else the profile that the profiles.ini in
    `path` starts by default. Raises ValueError."""
    path = os.path.abspath(path)
    if os.path.isfile(os.path.join(path, "prefs.js")):
        return path
    ini = os.path.join(path, "profiles.ini")
    if not os.path.isfile(ini):
        raise ValueError(f"{path} is no Thunderbird profile: "
                         "it has neither prefs.js nor profiles.ini")
    config = configparser.RawConfigParser()
    config.optionxform = str
    config.read(ini, encoding="utf-8")
    # An [Install...] section names the profile that this installation starts; else the one
    # marked Default=1; else the only one.
    for section in config.sections():
        if section.startswith("Install") and config.has_option(section, "Default"):
            return os.path.normpath(os.path.join(path, config.get(section, "Default")))
    profiles = [s for s in config.sections()
                if s.startswith("Profile") and config.has_option(s, "Path")]
    for section in profiles:
        if config.get(section, "Default", fallback="0") == "1" or len(profiles) == 1:
            relative = config.get(section, "IsRelative", fallback="1") == "1"
            name = config.get(section, "Path")
            return os.path.normpath(os.path.join(path, name) if relative else name)
    raise ValueError(f"{ini} names no default profile")


def pref_line(name, value):
    """One line of prefs.js or user.js."""
    return f"user_pref({json.dumps(name)}, {json.dumps(value)});\n"


_STRING = r'"(?:[^"\\]|\\.)*"'
_PREF = re.compile(rf'user_pref\(\s*({_STRING})\s*,\s*({_STRING}|true|false|-?\d+)\s*\);')


def read_prefs(profile):
    """The prefs that the profile's prefs.js and user.js set, user.js winning."""
    prefs = {}
    for name in ("prefs.js", "user.js"):
        try:
            with open(os.path.join(profile, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        for key, value in _PREF.findall(text):
            prefs[json.loads(key)] = json.loads(value)
    return prefs


def _inside(path, root):
    relative = os.path.relpath(os.path.realpath(path), os.path.realpath(root))
    return None if relative == os.pardir or relative.startswith(os.pardir + os.sep) else relative


def _copy_profile(profile, work):
    """Copies the profile, and each server directory that only an absolute path names, into
    `work`. Returns the copy, the user.js lines that point those servers at their copies, and
    (copy, original) pairs of every mail directory tree copied."""
    copy = os.path.join(work, "profile")
    shutil.copytree(profile, copy, symlinks=True,
                    ignore=shutil.ignore_patterns("lock", ".parentlock", "MarionetteActivePort"))
    lines, trees = [], [(copy, profile)]
    prefs = read_prefs(profile)
    for key, directory in prefs.items():
        match = re.fullmatch(r"mail\.server\.([^.]+)\.directory", key)
        if not match or f"{key}-rel" in prefs or not isinstance(directory, str):
            continue
        relative = _inside(directory, profile)
        if relative is not None:
            moved = os.path.join(copy, relative)
        else:
            moved = os.path.join(work, "servers", match.group(1))
            if os.path.isdir(directory):
                shutil.copytree(directory, moved, symlinks=True)
                trees.append((moved, directory))
        lines.append(pref_line(key, moved))
    return copy, lines, trees


def _drop_summaries(root):
    for parent, _, names in os.walk(root):
        for name in names:
            if name.endswith(".msf"):
                os.remove(os.path.join(parent, name))


def _bring_back_summaries(trees):
    """Copies each .msf of the copies to the original tree, where its mbox file is."""
    for copy, original in trees:
        for parent, _, names in os.walk(copy):
            for name in names:
                if not name.endswith(".msf"):
                    continue
                relative = os.path.relpath(os.path.join(parent, name), copy)
                target = os.path.join(original, relative)
                if os.path.isfile(target[: -len(".msf")]):
                    shutil.copy2(os.path.join(copy, relative), target)


class Marionette:
    """Just enough of a Marionette client: one connection, one session, every wait bounded by
    `deadline` (time.monotonic())."""

    def __init__(self, port, deadline):
        self.deadline = deadline
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=self._remaining())
        self.buffer = b""
        self.last_id = 0
        self._receive()  # the server's greeting

    def _remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise ThunderbirdError("Thunderbird did not answer in time")
        return left

    def _receive(self):
        while True:
            head, colon, rest = self.buffer.partition(b":")
            if colon and len(rest) >= int(head):
                self.buffer = rest[int(head):]
                return json.loads(rest[: int(head)])
            self.sock.settimeout(self._remaining())
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ThunderbirdError("Thunderbird closed the Marionette connection")
            self.buffer += chunk

    def command(self, name, params):
        self.last_id += 1
        body = json.dumps([0, self.last_id, name, params]).encode()
        self.sock.settimeout(self._remaining())
        self.sock.sendall(str(len(body)).encode() + b":" + body)
        while True:
            kind, msg_id, error, result = self._receive()
            if kind == 1 and msg_id == self.last_id:
                break
        if error:
            raise ThunderbirdError(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def close(self):
        self.sock.close()


def _wait_for_port(port_file, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise ThunderbirdError(f"Thunderbird ended with status {process.returncode} at start")
        try:
            with open(port_file) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            time.sleep(0.1)
    raise ThunderbirdError("Thunderbird did not start listening in time")


def _kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _log_tail(path, count=30):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = [line for line in f if not LOG_NOISE.search(line)]
    except FileNotFoundError:
        return ""
    return "".join(lines[-count:])


def run_chrome_script(profile_dir, script, args=(), timeout=120, *, drop_summaries=False,
                      keep_summaries=False):
    """Runs `script` as an asynchronous script in Thunderbird's chrome context on a copy of the
    profile, and returns what it passes to its callback, the last of its `arguments` after
    `args`. The options are those of folder_view. Raises ThunderbirdMissing, ThunderbirdError,
    or ValueError for a directory that is no profile."""
    program = find_thunderbird()
    profile = resolve_profile(profile_dir)
    deadline = time.monotonic() + timeout
    work = tempfile.mkdtemp(prefix="pairsweep-thunderbird-")
    process = None
    try:
        copy, lines, trees = _copy_profile(profile, work)
        if drop_summaries:
            for tree, _ in trees:
                _drop_summaries(tree)
        with open(os.path.join(copy, "user.js"), "a", encoding="utf-8") as f:
            f.write("\n")
            f.writelines(pref_line(name, value) for name, value in PREFS.items())
            f.writelines(lines)
        for name in ("home", "tmp"):
            os.mkdir(os.path.join(work, name))
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MOZ_MARIONETTE")
               and not k.startswith("XDG_")}
        env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"),
                   MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1", MOZ_DISABLE_AUTO_SAFE_MODE="1")
        log_path = os.path.join(work, "thunderbird.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen(
                ["nice", "-n", "10", program, "--headless", "--no-remote", "--marionette",
                 "--remote-allow-system-access", "-profile", copy],
                env=env, cwd=work, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        try:
            port = _wait_for_port(os.path.join(copy, "MarionetteActivePort"), process, deadline)
            client = Marionette(port, deadline)
            try:
                script_ms = int((deadline - time.monotonic()) * 1000)
                client.command("WebDriver:NewSession", {"timeouts": {"script": script_ms}})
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
                    pass  # the connection may close before the answer comes
            finally:
                client.close()
            try:
                process.wait(timeout=max(0.1, min(SHUTDOWN_SECONDS, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                if keep_summaries:
                    raise ThunderbirdError("Thunderbird did not shut down in time") from None
            if keep_summaries:
                _bring_back_summaries(trees)
            return answer
        except (ThunderbirdError, OSError, ValueError) as e:
            raise ThunderbirdError(f"{e}\n--- the end of Thunderbird's output ---\n"
                                   f"{_log_tail(log_path)}") from e
    finally:
        if process is not None:
            _kill_group(process)
        shutil.rmtree(work, ignore_errors=True)


def folder_view(profile_dir, timeout=120, *, drop_summaries=False, keep_summaries=False):
    """What Thunderbird shows of each folder of each account of the profile, as a FolderView
    (see the top of this module). drop_summaries: every folder is read from its mbox, whatever
    .msf the profile has. keep_summaries: the .msf files that Thunderbird wrote are copied into
    the profile."""
    answer = run_chrome_script(profile_dir, REPORT_SCRIPT, [int(timeout * 1000)], timeout,
                               drop_summaries=drop_summaries, keep_summaries=keep_summaries)
    if answer.get("error"):
        raise ThunderbirdError(answer["error"])
    return FolderView(answer["view"], answer["errors"])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("profile", help="a profile directory, or a directory with profiles.ini")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--drop-summaries", action="store_true",
                        help="read every folder from its mbox, whatever .msf there is")
    parser.add_argument("--keep-summaries", action="store_true",
                        help="copy the .msf files that Thunderbird wrote into the profile")
    args = parser.parse_args(argv)
    try:
        view = folder_view(args.profile, args.timeout, drop_summaries=args.drop_summaries,
                           keep_summaries=args.keep_summaries)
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
