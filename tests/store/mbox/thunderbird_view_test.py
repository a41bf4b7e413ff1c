#!/usr/bin/env python3
"""thunderbird_view against a profile made here: what the real Thunderbird shows of its folders.

The profile has a Local Folders account and a POP3 account, mbox files without .msf summaries,
messages with and without X-Mozilla-Status, one whose expunged bit is set, and a subfolder.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import thunderbird_view  # noqa: E402

PROFILE_NAME = "t3st.default-release"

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


def message(subject, message_id, status=None, status2=None, body="Hello.\n", eol="\n",
            date="Mon, 01 Jan 2024 10:00:00 +0000"):
    """One mbox entry, its "From " line included; status is X-Mozilla-Status as a number."""
    lines = [f"From - {'Mon Jan  1 10:00:00 2024'}", "From: Sender <sender@example.org>",
             "To: reader@example.org", f"Subject: {subject}", f"Date: {date}",
             f"Message-ID: <{message_id}>"]
    if status is not None:
        lines.append(f"X-Mozilla-Status: {status:04x}")
    if status2 is not None:
        lines.append(f"X-Mozilla-Status2: {status2:08x}")
    text = "\n".join(lines) + "\n\n" + body + "\n"
    return text.replace("\n", eol).encode()


READ, EXPUNGED = 0x0001, 0x0008

# File under Mail/, and its messages.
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
    "pop.example.invalid/Inbox": [
        message("Fetched over POP", "pop1@example.org", status=READ, status2=0, eol="\r\n"),
        message("Also fetched", "pop2@example.org", status=0, status2=0x00010000, eol="\r\n"),
    ],
}


def build_home(home):
    """A Thunderbird home: profiles.ini and one profile with PREFS and MBOXES. Returns the
    profile's path."""
    profile = os.path.join(home, PROFILE_NAME)
    os.makedirs(profile)
    with open(os.path.join(home, "profiles.ini"), "w") as f:
        f.write("[General]\nStartWithLastProfile=1\nVersion=2\n\n"
                f"[Profile0]\nName=default-release\nIsRelative=1\nPath={PROFILE_NAME}\nDefault=1\n")
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.writelines(thunderbird_view.pref_line(k, v) for k, v in PREFS.items())
    for path, messages in MBOXES.items():
        full = os.path.join(profile, "Mail", path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b"".join(messages))
    return profile


def entry(subject, message_id, read):
    return {"subject": subject, "message_id": message_id, "read": read}


# What Thunderbird must show of MBOXES.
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
    "reader@example.org/Inbox": [
        entry("Fetched over POP", "pop1@example.org", True),
        entry("Also fetched", "pop2@example.org", False),
    ],
}


def snapshot(root):
    """Every file under root with its contents."""
    files = {}
    for parent, _, names in os.walk(root):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


class FolderView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        thunderbird_view.find_thunderbird()  # skips the class when it is missing
        cls.temp = tempfile.mkdtemp(prefix="thunderbird-view-test-")
        cls.home = os.path.join(cls.temp, "thunderbird")
        cls.profile = build_home(cls.home)
        cls.before = snapshot(cls.temp)
        # The home with profiles.ini stands for its default profile.
        cls.view = thunderbird_view.folder_view(cls.home, timeout=90)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.temp, ignore_errors=True)

    def test_every_folder_shows_its_messages(self):
        for folder, messages in EXPECTED.items():
            with self.subTest(folder=folder):
                self.assertEqual(self.view.get(folder), messages)

    def test_missing_special_folders_appear_empty(self):
        # Thunderbird makes the Trash and the outbox of Local Folders itself; they are folders of
        # the view like the others.
        self.assertEqual(self.view.get("Local Folders/Trash"), [])
        self.assertEqual(self.view.get("Local Folders/Unsent Messages"), [])
        extra = set(self.view) - set(EXPECTED)
        self.assertTrue(all(not self.view[folder] for folder in extra), extra)

    def test_profile_is_left_as_it_was(self):
        self.assertEqual(snapshot(self.temp), self.before)


class InPlace(unittest.TestCase):
    """A run on the profile itself: Thunderbird's summaries stay, the harness's files go, and
    the summaries answer the next run as the mbox files did."""

    def setUp(self):
        thunderbird_view.find_thunderbird()
        self.temp = tempfile.mkdtemp(prefix="thunderbird-view-test-")
        self.addCleanup(shutil.rmtree, self.temp, True)
        self.profile = build_home(os.path.join(self.temp, "thunderbird"))

    def test_summaries_are_kept_and_read_back(self):
        first = thunderbird_view.folder_view(self.profile, timeout=90, in_place=True)
        self.assertEqual({k: first[k] for k in EXPECTED}, EXPECTED)
        inbox_msf = os.path.join(self.profile, "Mail", "Local Folders", "Inbox.msf")
        self.assertTrue(os.path.isfile(inbox_msf))
        for name in ("user.js", "MarionetteActivePort"):
            self.assertFalse(os.path.exists(os.path.join(self.profile, name)), name)
        self.assertEqual(thunderbird_view.folder_view(self.profile, timeout=90), first)


class Errors(unittest.TestCase):
    def test_missing_program_skips(self):
        old = os.environ.get("PAIRSWEEP_THUNDERBIRD")
        os.environ["PAIRSWEEP_THUNDERBIRD"] = "/nonexistent/thunderbird"
        try:
            with self.assertRaises(unittest.SkipTest) as caught:
                thunderbird_view.folder_view(tempfile.gettempdir())
            self.assertIn("scripts/install-deps", str(caught.exception))
        finally:
            if old is None:
                del os.environ["PAIRSWEEP_THUNDERBIRD"]
            else:
                os.environ["PAIRSWEEP_THUNDERBIRD"] = old

    def test_not_a_profile(self):
        thunderbird_view.find_thunderbird()
        with tempfile.TemporaryDirectory() as empty, self.assertRaises(ValueError):
            thunderbird_view.folder_view(empty)


if __name__ == "__main__":
    unittest.main()
