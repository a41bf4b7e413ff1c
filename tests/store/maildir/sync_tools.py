#!/usr/bin/env python3
"""Synced stores: what the scan removes locally, the next sync removes on the IMAP server.

Dovecot, started here on a loopback port with a configuration of its own, holds an account with
true copies (the same bytes appended more than once, within a folder and across folders). A sync
tool mirrors the account into a temporary home in the layout it writes, the real scan runs over
that local account (through the pairsweep_maildir_scan program), a second sync carries the change
back, and the server's folders are read back through IMAP. Messages are told apart by Message-ID
only: the tools add bookkeeping header lines to their local copies and may change line endings.

One test class for each local layout:
  MbsyncVerbatim         mbsync, SubFolders Verbatim: <account>/Inbox, <account>/Archive/2024
  MbsyncMaildirPlusPlus  mbsync, SubFolders Maildir++: the account root is the inbox, .Archive.2024
  OfflineImap            offlineimap, default layout: <account>/INBOX, <account>/Archive.2024

Usage: sync_tools.py --scan <pairsweep_maildir_scan> [unittest names...]
"""

import collections
import email.parser
import grp
import imaplib
import os
import pwd
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SCAN = None

MOVE_TO_DELETED, FORCE_DELETE = 0, 1
ACTION_NAMES = {MOVE_TO_DELETED: "move to trash", FORCE_DELETE: "delete for good"}

USER, PASSWORD = "tester", "secret"
TOOL_TIMEOUT = 60

# The server's folders, in the order the scan walks their local mirrors: the inbox first, then the
# other folders in byte order of their path. Trash is the account's own trash.
FOLDERS = ["INBOX", "Archive", "Archive.2024", "Lists"]
TRASH = "Trash"

# Where the copies of one message go, a pattern for each kind of true copy. The copy that stays is
# the one in the pattern's first folder in FOLDERS order.
PLACEMENTS = [
    ("INBOX",),
    ("Archive",),
    ("Archive.2024",),
    ("Lists",),
    ("INBOX", "INBOX"),  # twice in one folder
    ("Lists", "Lists", "Lists"),  # three times in one folder
    ("INBOX", "Archive"),  # across folders
    ("Archive", "Archive.2024"),  # a folder and its subfolder
    ("INBOX", "Archive.2024", "Lists"),
    ("Archive.2024", "Archive.2024"),
    ("INBOX", TRASH),  # a copy already in the trash is no reason to remove the other
    (TRASH,),  # mail that is only in the trash stays there
]
DISTINCT = 60


def run_scan(root, action, environment):
    done = subprocess.run([SCAN, root, str(action)], env=environment, capture_output=True,
                          text=True, timeout=TOOL_TIMEOUT)
    if done.returncode != 0:
        raise AssertionError("the scan failed with status %d:\n%s" % (done.returncode, done.stderr))
    return int(done.stdout.strip())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def message_id(n):
    return "<%d.%d@pairsweep.example.org>" % (n, 1000 + n * 7)


def make_message(n, rng):
    lines = ["Line %d of message %d: %s" % (i, n, "x" * rng.randrange(70))
             for i in range(1 + rng.randrange(40))]
    return ("From: Sender %d <sender%d@example.org>\r\n"
            "To: reader@example.org\r\n"
            "Subject: Message %d\r\n"
            "Date: Mon, %d Jan 2024 10:%02d:00 +0000\r\n"
            "Message-ID: %s\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n" % (n % 5, n % 5, n, 1 + n % 28, n % 60, message_id(n))
            ).encode() + "\r\n".join(lines + ["Caf\u00e9.", ""]).encode()


def account_plan(seed=10):
    """[(folder, Message-ID, content, flags)] in the order of appending, and the table of where
    each Message-ID went: folder -> Counter of Message-IDs."""
    rng = random.Random(seed)
    appends = []
    for n in range(DISTINCT):
        # Three rounds of every pattern, then mail that exists once.
        placement = PLACEMENTS[n % len(PLACEMENTS)] if n < 3 * len(PLACEMENTS) else (
            FOLDERS[n % len(FOLDERS)],)
        content = make_message(n, rng)
        for folder in placement:
            flags = rng.choice(["", "\\Seen", "\\Seen \\Flagged", "\\Answered \\Seen"])
            appends.append((folder, message_id(n), content, flags))
    rng.shuffle(appends)  # copies of one message get UIDs far apart
    table = collections.defaultdict(collections.Counter)
    for folder, mid, _, _ in appends:
        table[folder][mid] += 1
    return appends, table


def outside_trash(table):
    total = collections.Counter()
    for folder, ids in table.items():
        if folder != TRASH:
            total.update(ids)
    return total


def kept_copies(table):
    """folder -> Message-IDs whose copy there is the one the scan keeps: the first folder in walk
    order that holds the message."""
    kept = {folder: set() for folder in FOLDERS}
    for mid in outside_trash(table):
        kept[next(f for f in FOLDERS if table[f][mid])].add(mid)
    return kept


def counts(table):
    return ", ".join("%s %d" % (folder, sum(table.get(folder, {}).values()))
                     for folder in FOLDERS + [TRASH] + sorted(set(table) - set(FOLDERS + [TRASH])))


class DovecotServer:
    """Dovecot on a loopback port, serving a Maildir++ store of its own with one user. As root,
    the mail belongs to "nobody", as Dovecot will not open mail as root."""

    def __init__(self, test, directory):
        self.directory = directory
        binary = shutil.which("dovecot") or "/usr/sbin/dovecot"
        if not os.path.exists(binary):
            test.fail("dovecot is not installed (scripts/install-deps installs it)")
        self.port = free_port()
        as_root = os.geteuid() == 0
        uid = 65534 if as_root else os.geteuid()
        gid = 65534 if as_root else os.getegid()
        os.makedirs(directory)
        if as_root:
            os.chmod(os.path.dirname(directory), 0o755)
            os.lchown(directory, uid, gid)
        # Otherwise every service runs as the user running the test.
        own_users = "" if as_root else (
            "default_internal_user = {0}\ndefault_login_user = {0}\ndefault_internal_group = {1}\n"
            "service imap-login {{\n  chroot =\n}}\n".format(
                pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name))
        config = os.path.join(directory, "dovecot.conf")
        with open(config, "w") as f:
            f.write(f"""base_dir = {directory}/run
state_dir = {directory}/state
log_path = {directory}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:{directory}/Maildir:INDEX={directory}/index:CONTROL={directory}/control
passdb {{
  driver = static
  args = password={PASSWORD}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={directory}/home
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service anvil {{
  chroot =
}}
{own_users}""")
        self.process = subprocess.Popen([binary, "-F", "-c", config])
        test.addCleanup(self.stop)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.login().logout()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    test.fail("dovecot did not start:\n" + self.log())
                time.sleep(0.1)

    def log(self):
        path = os.path.join(self.directory, "dovecot.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def login(self):
        imap = imaplib.IMAP4("127.0.0.1", self.port, timeout=TOOL_TIMEOUT)
        imap.login(USER, PASSWORD)
        return imap

    def fill(self, appends):
        imap = self.login()
        try:
            for folder in FOLDERS[1:] + [TRASH]:
                check(imap.create(folder))
            for folder, _, content, flags in appends:
                check(imap.append(folder, "(%s)" % flags if flags else None, None, content))
        finally:
            imap.logout()

    def read_back(self):
        """folder -> Counter of the Message-IDs of its messages, and folder -> the number of them
        flagged \\Deleted (still there, not expunged)."""
        imap = self.login()
        table, deleted = {}, {}
        try:
            for folder in list_folders(imap):
                status, data = imap.select(quote(folder), readonly=True)
                check((status, data))
                table[folder], deleted[folder] = collections.Counter(), 0
                if int(data[0]) == 0:
                    continue
                status, data = imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
                check((status, data))
                for item in data:
                    if not isinstance(item, tuple):
                        continue
                    header = email.parser.BytesHeaderParser().parsebytes(item[1])
                    table[folder][(header["Message-ID"] or "").strip()] += 1
                    flags = re.search(rb"FLAGS \(([^)]*)\)", item[0])
                    deleted[folder] += bool(flags and b"\\Deleted" in flags.group(1))
                imap.close()
        finally:
            imap.logout()
        return table, deleted


def check(response):
    status, data = response
    if status != "OK":
        raise AssertionError("IMAP: %s %r" % (status, data))
    return data


def quote(folder):
    return '"%s"' % folder


def list_folders(imap):
    names = []
    for line in check(imap.list()):
        match = re.match(rb'\((?P<flags>[^)]*)\) (?:"[^"]*"|NIL) (?P<name>.+)$', line)
        if b"\\Noselect" in match.group("flags") or b"\\NonExistent" in match.group("flags"):
            continue
        names.append(match.group("name").decode().strip('"'))
    return names


def local_ids(directory):
    """Message-ID -> [file path] of the Maildir folder in directory."""
    files = collections.defaultdict(list)
    for sub in ("cur", "new"):
        for name in os.listdir(os.path.join(directory, sub)):
            if name.startswith("."):
                continue
            path = os.path.join(directory, sub, name)
            with open(path, "rb") as f:
                header = email.parser.BytesHeaderParser().parse(f)
            files[(header["Message-ID"] or "").strip()].append(path)
    return files


class SyncedStore:
    """A server account, mirrored by a sync tool into a temporary home. Subclasses name the tool,
    write its configuration and say where it keeps each folder."""

    layout = None
    tool = None
    install_hint = None
    maxDiff = None

    def setUp(self):
        if not shutil.which(self.tool):
            self.skipTest("%s is not installed (scripts/install-deps installs %s)"
                          % (self.tool, self.install_hint))
        self.temp = tempfile.mkdtemp(prefix="pairsweep-sync-")
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        self.home = os.path.join(self.temp, "home")
        os.mkdir(self.home)
        self.account = os.path.join(self.home, "Mail", "work")
        self.server = DovecotServer(self, os.path.join(self.temp, "server"))
        self.appends, self.table = account_plan()
        self.server.fill(self.appends)
        self.write_config()
        status, output = self.sync()
        self.assertEqual(status, 0, "the first sync failed:\n" + output)

    def environment(self):
        return dict(os.environ, HOME=self.home)

    def run_tool(self, args):
        try:
            done = subprocess.run(args, env=self.environment(), cwd=self.home,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  errors="replace", timeout=TOOL_TIMEOUT)
        except subprocess.TimeoutExpired as e:
            self.fail("%s did not finish in %d s:\n%s%s" % (
                args[0], TOOL_TIMEOUT, e.stdout or "", e.stderr or ""))
        return done.returncode, done.stdout + done.stderr

    def folder_path(self, folder):
        raise NotImplementedError

    def sync_complaints(self, output):
        """What in a sync's output means that it did not carry every change."""
        return []

    def check_second_sync(self, status, output):
        self.assertEqual(status, 0, "the second sync failed:\n" + output)
        self.assertEqual(self.sync_complaints(output), [], output)

    def test_sync_carries_local_changes(self):
        """The harness itself: the first sync brought every copy down, and a file deleted locally
        and one moved into the local trash (without its UID, as a mail program moves it) reach
        the server on the next sync."""
        local = {folder: local_ids(self.folder_path(folder)) for folder in FOLDERS + [TRASH]}
        self.assertEqual(
            {folder: collections.Counter({mid: len(paths) for mid, paths in ids.items()})
             for folder, ids in local.items()},
            {folder: self.table[folder] for folder in FOLDERS + [TRASH]})
        before, _ = self.server.read_back()
        self.assertEqual(before, {folder: self.table[folder] for folder in FOLDERS + [TRASH]})

        single = [mid for mid, n in outside_trash(self.table).items() if n == 1]
        deleted = next(mid for mid in single if self.table["INBOX"][mid])
        moved = next(mid for mid in single if self.table["Archive.2024"][mid])
        os.unlink(local["INBOX"][deleted][0])
        source = local["Archive.2024"][moved][0]
        name = re.sub(r",U=\d+", "", os.path.basename(source))
        os.rename(source, os.path.join(self.folder_path(TRASH), "cur", name))

        self.check_second_sync(*self.sync())
        after, flagged = self.server.read_back()
        expected = {folder: collections.Counter(self.table[folder])
                    for folder in FOLDERS + [TRASH]}
        del expected["INBOX"][deleted]
        del expected["Archive.2024"][moved]
        expected[TRASH][moved] += 1
        self.assertEqual(after, expected)
        self.assertEqual(sum(flagged.values()), 0, flagged)

    def check_scan(self, action):
        copies = outside_trash(self.table)
        kept = kept_copies(self.table)
        expected_trash = collections.Counter(self.table[TRASH])
        if action == MOVE_TO_DELETED:
            expected_trash.update({mid: n - 1 for mid, n in copies.items() if n > 1})
        expected = dict({folder: collections.Counter(kept[folder]) for folder in FOLDERS},
                        **{TRASH: expected_trash})

        result = run_scan(self.account, action, self.environment())
        status, output = self.sync()
        after, flagged = self.server.read_back()
        print("%s, %s: the scan removed %d (the account holds %d copies); the server after the"
              " second sync: %s (before: %s; expected: %s)%s" % (
                  self.layout, ACTION_NAMES[action], result,
                  sum(copies.values()) - len(copies), counts(after), counts(self.table),
                  counts(expected),
                  "" if status == 0 else "; the second sync failed with status %d" % status),
              file=sys.stderr)
        self.check_second_sync(status, output)
        self.assertEqual(sorted(after), sorted(FOLDERS + [TRASH]), "the folders on the server")
        self.assertEqual(sum(flagged.values()), 0, "messages left flagged \\Deleted: %s" % flagged)

        # Every message that was outside the trash is there once, in the folder met first.
        held = outside_trash(after)
        self.assertEqual(sorted(mid for mid in copies if not held[mid]), [],
                         "messages no longer on the server outside Trash")
        self.assertEqual({mid: n for mid, n in held.items() if n != 1}, {},
                         "messages still more than once on the server outside Trash")
        self.assertEqual(set(held), set(copies), "messages that came out of Trash")
        self.assertEqual(result, sum(copies.values()) - len(copies), "the scan's result")
        self.assertEqual(
            {mid: (folder, next(f for f in FOLDERS if mid in kept[f]))
             for folder in FOLDERS for mid in after[folder] if mid not in kept[folder]},
            {}, "messages kept in another folder than the first: (folder, first folder)")
        # Moved copies are in the server's trash, beside what was there before.
        self.assertEqual(
            (dict(expected_trash - after[TRASH]), dict(after[TRASH] - expected_trash)), ({}, {}),
            "the server's Trash: (missing, unexpected)")

    def test_move_to_deleted_items(self):
        self.check_scan(MOVE_TO_DELETED)

    def test_force_delete(self):
        self.check_scan(FORCE_DELETE)


class Mbsync(SyncedStore):
    tool = "mbsync"
    install_hint = "isync"
    subfolders = None

    def store_lines(self):
        raise NotImplementedError

    def write_config(self):
        os.makedirs(self.account)  # mbsync creates folders, but not the store's directory
        self.config = os.path.join(self.home, ".mbsyncrc")
        with open(self.config, "w") as f:
            f.write(f"""IMAPAccount work
Host 127.0.0.1
Port {self.server.port}
User {USER}
Pass {PASSWORD}
SSLType None
AuthMechs LOGIN
Timeout 20

IMAPStore work-remote
Account work

MaildirStore work-local
{self.store_lines()}
SubFolders {self.subfolders}

Channel work
Far :work-remote:
Near :work-local:
Patterns *
Create Both
Expunge Both
Remove None
SyncState *
""")

    def sync(self):
        return self.run_tool(["mbsync", "-c", self.config, "-a"])

    def sync_complaints(self, output):
        return [line for line in output.splitlines() if "duplicate UID" in line]


class MbsyncVerbatim(Mbsync, unittest.TestCase):
    layout = "mbsync SubFolders Verbatim"
    subfolders = "Verbatim"

    def store_lines(self):
        return "Path %s/\nInbox %s/Inbox" % (self.account, self.account)

    def folder_path(self, folder):
        return os.path.join(self.account,
                            "Inbox" if folder == "INBOX" else folder.replace(".", "/"))


class MbsyncMaildirPlusPlus(Mbsync, unittest.TestCase):
    layout = "mbsync SubFolders Maildir++"
    subfolders = "Maildir++"

    def store_lines(self):
        return "Inbox %s" % self.account

    def folder_path(self, folder):
        return self.account if folder == "INBOX" else os.path.join(self.account, "." + folder)


class OfflineImap(SyncedStore, unittest.TestCase):
    layout = "offlineimap default layout"
    tool = "offlineimap"
    install_hint = "offlineimap3"

    def write_config(self):
        self.config = os.path.join(self.home, ".offlineimaprc")
        with open(self.config, "w") as f:
            f.write(f"""[general]
accounts = work
metadata = {self.home}/.offlineimap

[Account work]
localrepository = work-local
remoterepository = work-remote

[Repository work-local]
type = Maildir
localfolders = {self.account}

[Repository work-remote]
type = IMAP
remotehost = 127.0.0.1
remoteport = {self.server.port}
remoteuser = {USER}
remotepass = {PASSWORD}
ssl = no
starttls = no
expunge = yes
maxconnections = 1
""")

    def sync(self):
        return self.run_tool(["offlineimap", "-c", self.config, "-o", "-u", "quiet"])

    def sync_complaints(self, output):
        return [line for line in output.splitlines() if "ERROR" in line]

    def folder_path(self, folder):
        return os.path.join(self.account, folder)


if __name__ == "__main__":
    import maildir_external  # noqa: E402

    maildir_external.main(sys.modules[__name__])
