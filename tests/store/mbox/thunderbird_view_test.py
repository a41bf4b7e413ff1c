#!/usr/bin/env python3
"""thunderbird_view on a profile made here: what the real Thunderbird shows of its folders.

The profile has a Local Folders account and a POP3 account, mbox files and no .msf summaries,
messages with and without X-Mozilla-Status, one with the expunged bit set, a subfolder, and a
file that is no mbox. A class whose Thunderbird is missing skips.
"""

import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thunderbird_view  # noqa: E402

PREFS = {
    "mail.accountmanager.accounts": "account1,account2",
    "mail.accountmanager.defaultaccount": "account2",
    "mail.accountmanager.localfoldersserver": "server1",
    "mail.account.account1.server": "server1",
    "mail.account.account2.server": "server2",
    "mail.account.account2.identities": "id1",
    "mail.identity.id1.fullName": "Reader",
    "mail.identity.id1.useremail": "reader@example.org",
    "mail.identity.id1.valid": True,
    "mail.server.server1.type": "none",
    "mail.server.server1.hostname": "Local Folders",
    "mail.server.server1.name": "Local Folders",
    "mail.server.server1.userName": "nobody",
    "mail.server.server1.directory-rel": "[ProfD]Mail/Local Folders",
    "mail.server.server2.type": "pop3",
    "mail.server.server2.hostname": "pop.example.invalid",
    "mail.server.server2.name": "reader@example.org",
    "mail.server.server2.userName": "reader",
    "mail.server.server2.directory-rel": "[ProfD]Mail/pop.example.invalid",
    "mail.server.server2.login_at_startup": False,
    "mail.server.server2.check_new_mail": False,
    "mail.root.none-rel": "[ProfD]Mail",
    "mail.root.pop3-rel": "[ProfD]Mail",
}

READ, EXPUNGED = 0x0001, 0x0008


def message(subject, message_id, status=None, status2=None, eol="\n"):
    """One mbox entry, "From " line and closing blank line included; status and status2 are the
    X-Mozilla-Status and X-Mozilla-Status2 values, or None for no such header."""
    lines = ["From - Mon Jan  1 10:00:00 2024", "From: Sender <sender@example.org>",
             "To: reader@example.org", f"Subject: {subject}",
             "Date: Mon, 01 Jan 2024 10:00:00 +0000", f"Message-ID: <{message_id}>"]
    if status is not None:
        lines.append(f"X-Mozilla-Status: {status:04x}")
    if status2 is not None:
        lines.append(f"X-Mozilla-Status2: {status2:08x}")
    return ("\n".join(lines) + "\n\nHello.\n\n").replace("\n", eol).encode()


# Files under the profile's Mail directory.
MBOXES = {
    "Local Folders/Inbox": [
        message("Already read", "read@example.org", status=READ),
        message("Not read yet", "unread@example.org", status=0),
        message("Removed by a scan", "gone@example.org", status=READ | EXPUNGED),
        message("No status header", "bare@example.org"),
    ],
    "Local Folders/Inbox.sbd/Lists": [
        message("Re: Weekly notes", "reply@example.org", status=READ),
        message("=?UTF-8?B?Q2Fmw6kgbWVudQ==?=", "encoded@example.org", status=0),
    ],
    "Local Folders/Archive": [],
    "Local Folders/Broken": [b"Subject: no From line\n\nThis file is no mbox.\n"],
    "pop.example.invalid/Inbox": [
        message("Fetched over POP", "pop1@example.org", status=READ, status2=0, eol="\r\n"),
        message("Also fetched", "pop2@example.org", status=0, status2=0x00010000, eol="\r\n"),
    ],
}


def entry(subject, message_id, read):
    return {"subject": subject, "message_id": message_id, "read": read}


# What Thunderbird shows of MBOXES, the folders that it makes itself included.
EXPECTED = {
    "Local Folders/Inbox": [
        entry("Already read", "read@example.org", True),
        entry("Not read yet", "unread@example.org", False),
        entry("No status header", "bare@example.org", False),
    ],
    "Local Folders/Inbox/Lists": [
        entry("Re: Weekly notes", "reply@example.org", True),
        entry("Caf\u00e9 menu", "encoded@example.org", False),
    ],
    "Local Folders/Archive": [],
    "Local Folders/Broken": [],
    "Local Folders/Trash": [],
    "Local Folders/Unsent Messages": [],
    "reader@example.org/Inbox": [
        entry("Fetched over POP", "pop1@example.org", True),
        entry("Also fetched", "pop2@example.org", False),
    ],
    "reader@example.org/Trash": [],
}


def build_home(home):
    """A Thunderbird home at `home`: profiles.ini and the one profile it names, with PREFS and
    MBOXES. Returns the profile's directory."""
    profile = os.path.join(home, "t3st.default-release")
    os.makedirs(profile)
    with open(os.path.join(home, "profiles.ini"), "w") as f:
        f.write("[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                "[Profile0]\nName=default-release\nIsRelative=1\nPath=t3st.default-release\n"
                "Default=1\n")
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.writelines(thunderbird_view.pref_line(k, v) for k, v in PREFS.items())
    for path, messages in MBOXES.items():
        full = os.path.join(profile, "Mail", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b"".join(messages))
    return profile


def snapshot(root):
    """Every file under root, with its contents and mtime."""
    files = {}
    for parent, _, names in os.walk(root):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mtime_ns)
    return files


class TempDirTest(unittest.TestCase):
    def setUp(self):
        thunderbird_view.find_thunderbird()  # skips when it is missing
        self.temp = tempfile.mkdtemp(prefix="thunderbird-view-test-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.home = os.path.join(self.temp, "thunderbird")
        self.profile = build_home(self.home)


class FolderView(TempDirTest):
    def test_view_of_a_fresh_profile(self):
        before = snapshot(self.temp)
        # The home with profiles.ini stands for its default profile.
        view = thunderbird_view.folder_view(self.home, timeout=90)
        self.assertEqual(sorted(view), sorted(EXPECTED))
        for folder, messages in EXPECTED.items():
            with self.subTest(folder=folder):
                self.assertEqual(view[folder], messages)
        self.assertEqual(list(view.errors), ["Local Folders/Broken"])
        self.assertIn("NS_MSG_ERROR_MBOX_MALFORMED", view.errors["Local Folders/Broken"])
        # Thunderbird ran on a copy: not a byte nor an mtime of the profile changed.
        self.assertEqual(snapshot(self.temp), before)

    def test_servers_named_by_absolute_paths(self):
        # Local Folders by an absolute path inside the profile, the POP3 account's folders
        # outside it: both are read, and neither is written to.
        elsewhere = os.path.join(self.temp, "elsewhere")
        shutil.move(os.path.join(self.profile, "Mail", "pop.example.invalid"), elsewhere)
        prefs = {k: v for k, v in PREFS.items() if not k.endswith("directory-rel")}
        prefs["mail.server.server1.directory"] = os.path.join(self.profile, "Mail", "Local Folders")
        prefs["mail.server.server2.directory"] = elsewhere
        with open(os.path.join(self.profile, "prefs.js"), "w") as f:
            f.writelines(thunderbird_view.pref_line(k, v) for k, v in prefs.items())
        before = snapshot(self.temp)
        view = thunderbird_view.folder_view(self.profile, timeout=90)
        self.assertEqual(dict(view), EXPECTED)
        self.assertEqual(snapshot(self.temp), before)


class Summaries(TempDirTest):
    """keep_summaries leaves Thunderbird's .msf files in the profile; a later run trusts them as
    Thunderbird does, and drop_summaries reads the mbox files again."""

    def test_kept_summaries_are_used_until_dropped(self):
        before = snapshot(self.temp)
        first = thunderbird_view.folder_view(self.profile, timeout=90, keep_summaries=True)
        after = snapshot(self.temp)
        added = sorted(set(after) - set(before))
        mail = os.path.join("thunderbird", "t3st.default-release", "Mail")
        self.assertEqual(added, sorted(os.path.join(mail, path + ".msf") for path in MBOXES))
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)

        # An expunged bit set in place, the mbox keeping its size and mtime: the summary still
        # matches the file, so Thunderbird still lists the message.
        inbox = os.path.join(self.profile, "Mail", "Local Folders", "Inbox")
        stat = os.stat(inbox)
        with open(inbox, "r+b") as f:
            data = f.read()
            f.seek(data.index(b"X-Mozilla-Status: 0001") + len(b"X-Mozilla-Status: "))
            f.write(b"0009")
        os.utime(inbox, ns=(stat.st_atime_ns, stat.st_mtime_ns))
        self.assertEqual(thunderbird_view.folder_view(self.profile, timeout=90), first)

        dropped = thunderbird_view.folder_view(self.profile, timeout=90, drop_summaries=True)
        self.assertEqual(dropped["Local Folders/Inbox"], EXPECTED["Local Folders/Inbox"][1:])


class Bounds(TempDirTest):
    def test_timeout_leaves_nothing_behind(self):
        runs = os.path.join(self.temp, "runs")
        os.mkdir(runs)
        with mock.patch.object(tempfile, "tempdir", runs):
            with self.assertRaises(thunderbird_view.ThunderbirdError):
                thunderbird_view.folder_view(self.profile, timeout=0.5)
        self.assertEqual(os.listdir(runs), [])
        left = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if runs.encode() in f.read():
                        left.append(pid)
            except OSError:
                pass
        self.assertEqual(left, [])


class Errors(unittest.TestCase):
    def test_missing_program_skips(self):
        with mock.patch.dict(os.environ, {"PAIRSWEEP_THUNDERBIRD": "/nonexistent/thunderbird"}):
            with self.assertRaisesRegex(unittest.SkipTest, "scripts/install-deps installs it"):
                thunderbird_view.folder_view(tempfile.gettempdir())

    def test_not_a_profile(self):
        with tempfile.TemporaryDirectory() as empty:
            with self.assertRaisesRegex(ValueError, "neither prefs.js nor profiles.ini"):
                thunderbird_view.resolve_profile(empty)
            with open(os.path.join(empty, "profiles.ini"), "w") as f:
                f.write("[General]\nVersion=2\n")
            with self.assertRaisesRegex(ValueError, "no default profile"):
                thunderbird_view.resolve_profile(empty)


if __name__ == "__main__":
    unittest.main()
