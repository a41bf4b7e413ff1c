#!/usr/bin/env python3
"""The mbox server against programs of other makers.

The real scan (through the pairsweep_mbox_scan program) runs over a Thunderbird profile and over
a directory of mutt's mbox files. The real Thunderbird shows the profile's folders before and
after (see thunderbird_view.py); Python's mailbox module and Dovecot's mbox driver read the files
back. A scan killed at any moment leaves every folder readable and loses nothing.

Usage: mbox_external.py --scan <pairsweep_mbox_scan> [unittest names...]
"""

import collections
import glob
import imaplib
import json
import mailbox
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "maildir"))
import thunderbird_view  # noqa: E402

SCAN = None
MOVE_TO_DELETED, FORCE_DELETE, MOVE_TO_FOLDER = 0, 1, 2
READ, EXPUNGED = 0x0001, 0x0008


def run_scan(kind, root, action, export_dir=None):
    args = [SCAN, kind, root, str(action)] + ([export_dir] if export_dir else [])
    done = subprocess.run(args, check=True, capture_output=True, text=True, timeout=240)
    return int(done.stdout.strip())


def message(subject, message_id, status=None, eol="\r\n", body="Hello.", extra=()):
    lines = ["From - Sat Dec 12 13:00:00 2026", "From: Sender <sender@example.org>",
             "To: reader@example.org", f"Subject: {subject}",
             "Date: Sat, 12 Dec 2026 13:00:00 +0000", f"Message-ID: <{message_id}>", *extra]
    if status is not None:
        lines.append(f"X-Mozilla-Status: {status:04x}")
        lines.append("X-Mozilla-Status2: 00000000")
    return ("\n".join(lines) + "\n\n" + body + "\n\n").replace("\n", eol).encode()


PREFS = """user_pref("mail.accountmanager.accounts", "account1,account2,account3");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.account.account3.server", "server3");
user_pref("mail.identity.id1.useremail", "reader@example.org");
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.hostname", "pop.example.invalid");
user_pref("mail.server.server1.name", "reader@example.org");
user_pref("mail.server.server1.userName", "reader");
user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/pop.example.invalid");
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.server.server2.directory-rel", "[ProfD]Mail/Local Folders");
user_pref("mail.server.server3.type", "imap");
user_pref("mail.server.server3.hostname", "imap.example.invalid");
user_pref("mail.server.server3.userName", "reader");
user_pref("mail.server.server3.directory-rel", "[ProfD]ImapMail/imap.example.invalid");
user_pref("mail.server.server3.login_at_startup", false);
user_pref("mail.server.server3.check_new_mail", false);
"""

# The test profile. The first copy of each message met by the scan is in Local Folders' Inbox
# (Local Folders comes first, its Inbox first); its copies differ from it only in read state,
# line ends of the "From " line aside, or in the lines mail programs keep for themselves.
ESCAPED_BODY = "Hello.\n>From the start of a line, escaped."
PROFILE = {
    "Local Folders/Inbox": [
        message("Read here", "twice@example.org", status=READ),
        message("Escaped", "escaped@example.org", status=0, body=ESCAPED_BODY),
        message("Only once", "once@example.org", status=0),
        message("Without status", "bare@example.org"),
    ],
    "Local Folders/Inbox.sbd/Lists": [
        message("Read here", "twice@example.org", status=0),
        message("Escaped", "escaped@example.org", status=READ, body=ESCAPED_BODY),
        message("List mail", "list@example.org", status=READ),
    ],
    "Local Folders/Trash": [message("Deleted long ago", "old@example.org", status=READ)],
    "pop.example.invalid/Inbox": [
        message("Read here", "twice@example.org", status=READ),
        message("Without status", "bare@example.org", status=READ),
        message("Fetched", "pop@example.org", status=0),
    ],
}
IMAP_CACHE = {"ImapMail/imap.example.invalid/INBOX": [
    message("Cached", "cached@example.org", status=READ)] * 2}
# What the scan leaves, by Thunderbird's folder names; the copies that go, by account.
REMAINING = {
    "Local Folders/Inbox": ["twice", "escaped", "once", "bare"],
    "Local Folders/Inbox/Lists": ["list"],
    "reader@example.org/Inbox": ["pop"],
}
REMOVED = {"Local Folders": ["twice", "escaped"], "reader@example.org": ["twice", "bare"]}


def build_profile(home):
    root = os.path.join(home, ".thunderbird")
    profile = os.path.join(root, "t3st.default-release")
    os.makedirs(profile)
    with open(os.path.join(root, "profiles.ini"), "w") as f:
        f.write("[Profile0]\nName=default-release\nIsRelative=1\nPath=t3st.default-release\n"
                "Default=1\n")
    with open(os.path.join(profile, "prefs.js"), "w") as f:
        f.write(PREFS)
    for path, messages in {**{"Mail/" + k: v for k, v in PROFILE.items()}, **IMAP_CACHE}.items():
        full = os.path.join(profile, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(b"".join(messages))
    return profile


def ids(rows):
    return [row["message_id"].split("@")[0] for row in rows]


def mailbox_ids(path):
    """The Message-IDs that Python's mailbox module reads from an mbox file, less those marked
    deleted in X-Mozilla-Status."""
    found = []
    for msg in mailbox.mbox(path, create=False):
        status = msg.get("X-Mozilla-Status")
        if status and int(status, 16) & EXPUNGED:
            continue
        found.append(msg["Message-ID"].strip("<>").split("@")[0])
    return found


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="pairsweep-mbox-")
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)


class Thunderbird(TempDirTest):
    """Thunderbird shows exactly the remaining messages, with their read state, after each
    action; its saved summaries do not hide the change."""

    def check_action(self, action):
        profile = build_profile(self.temp)
        imap_before = open(os.path.join(profile, "ImapMail/imap.example.invalid/INBOX"), "rb").read()
        # Real summaries, as a Thunderbird that has shown the folders leaves them.
        before = thunderbird_view.folder_view(profile, keep_summaries=True)
        export_dir = os.path.join(self.temp, "export")
        os.mkdir(export_dir)
        result = run_scan("--profile", profile, action, export_dir)
        after = thunderbird_view.folder_view(profile)
        print(f"\naction {action}: the scan removed {result}\nThunderbird before: "
              + json.dumps(before, ensure_ascii=False)
              + "\nThunderbird after: " + json.dumps(after, ensure_ascii=False), file=sys.stderr)

        self.assertEqual(result, 4)
        for folder, remaining in REMAINING.items():
            self.assertEqual(ids(after[folder]), remaining, folder)
            # Every kept message keeps its read state.
            kept = {row["message_id"]: row["read"] for row in before[folder]}
            for row in after[folder]:
                self.assertEqual(row["read"], kept[row["message_id"]], row)
        for account, removed in REMOVED.items():
            trash = ids(after.get(account + "/Trash", []))
            expected = (["old"] if account == "Local Folders" else []) + (
                removed if action == MOVE_TO_DELETED else [])
            self.assertEqual(sorted(trash), sorted(expected), account)
        exported = sorted(
            open(os.path.join(export_dir, name), "rb").read() for name in os.listdir(export_dir))
        self.assertEqual(len(exported), 4 if action == MOVE_TO_FOLDER else 0)
        for data in exported:
            self.assertNotIn(b"X-Mozilla-Status", data)
            if b"escaped@" in data:
                self.assertIn(b"\r\nFrom the start of a line", data)
        # Python's mailbox module reads the same from the files.
        mail = os.path.join(profile, "Mail")
        self.assertEqual(mailbox_ids(os.path.join(mail, "Local Folders/Inbox")),
                         REMAINING["Local Folders/Inbox"])
        self.assertEqual(mailbox_ids(os.path.join(mail, "Local Folders/Inbox.sbd/Lists")),
                         REMAINING["Local Folders/Inbox/Lists"])
        self.assertEqual(mailbox_ids(os.path.join(mail, "pop.example.invalid/Inbox")),
                         REMAINING["reader@example.org/Inbox"])
        self.assertEqual(
            open(os.path.join(profile, "ImapMail/imap.example.invalid/INBOX"), "rb").read(),
            imap_before, "a server's cache is never touched")

    def test_move_to_deleted_items(self):
        self.check_action(MOVE_TO_DELETED)

    def test_force_delete(self):
        self.check_action(FORCE_DELETE)

    def test_move_to_folder(self):
        self.check_action(MOVE_TO_FOLDER)


def mutt_message(subject, message_id, status="RO", body="Hello."):
    return (f"From sender@example.org Sat Dec 12 13:00:00 2026\nFrom: sender@example.org\n"
            f"Subject: {subject}\nMessage-ID: <{message_id}>\nStatus: {status}\n\n{body}\n\n"
            ).encode()


class PlainMbox(TempDirTest):
    """mutt's mbox files: copies that differ only in mutt's Status line are one message; a
    folder is written anew without its copies, and Dovecot and mailbox read what is left."""

    def test_force_delete_and_read_back(self):
        mail = os.path.join(self.temp, "Mail")
        os.mkdir(mail)
        folders = {
            "inbox": [mutt_message("a", "a", "RO"), mutt_message("b", "b", "O"),
                      mutt_message("a", "a", "O"), mutt_message("From line", "c", "RO",
                                                                  body=">From me\nto you")],
            "lists": [mutt_message("b", "b", "RO"), mutt_message("d", "d"),
                      mutt_message("From line", "c", "O", body=">From me\nto you")],
        }
        for name, messages in folders.items():
            with open(os.path.join(mail, name), "wb") as f:
                f.write(b"".join(messages))
        self.assertEqual(run_scan("--dir", mail, FORCE_DELETE), 3)
        expected = {"inbox": ["a", "b", "c"], "lists": ["d"]}
        for name, remaining in expected.items():
            self.assertEqual(mailbox_ids(os.path.join(mail, name)), remaining, name)
        self.assertEqual(dovecot_counts(self, mail), {"INBOX": 3, "lists": 1})
        self.assertEqual(sorted(os.listdir(mail)), ["inbox", "lists"], "no copy left beside")


def dovecot_counts(test, mail):
    """Message counts per mailbox as Dovecot's mbox driver reads `mail` (inbox is INBOX)."""
    binary = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(binary):
        test.fail("dovecot is not installed (scripts/install-deps installs it)")
    import maildir_external  # the Maildir checks' Dovecot start-up, with an mbox location
    server = maildir_external.Dovecot("start_dovecot")
    server.temp, server.root = test.temp, mail
    server.addCleanup = test.addCleanup
    server.fail = test.fail
    imap = server.start_dovecot(location=f"mbox:{mail}:INBOX={mail}/inbox:INDEX=MEMORY")
    imap.login("tester", "secret")
    counts = {}
    for name in ("INBOX", "lists"):
        status, data = imap.status(name, "(MESSAGES)")
        test.assertEqual(status, "OK", data)
        counts[name] = int(data[0].decode().rsplit("MESSAGES ", 1)[1].rstrip(")"))
    imap.logout()
    return counts


class KillAndRerun(TempDirTest):
    """A scan killed at any moment, in any of its writes (a flag set in place, a folder written
    anew, a message appended to Trash), leaves every folder readable and every message there;
    the next scan finishes the job."""

    def test_killed_scans_lose_nothing(self):
        rng = random.Random(11)
        profile = build_profile(self.temp)
        mail = os.path.join(profile, "Mail")
        contents = [(f"m{i}", "x" * rng.randrange(2000)) for i in range(1500)]
        folders = ["Local Folders/Inbox", "Local Folders/Inbox.sbd/Lists",
                   "pop.example.invalid/Inbox"]
        for path in folders:
            with open(os.path.join(mail, path), "wb") as f:
                for subject, body in rng.sample(contents, 900):
                    # Half without X-Mozilla-Status: their folder is written anew.
                    status = rng.choice([None, 0, READ])
                    f.write(message(subject, subject, status=status, body=body))
        pristine = os.path.join(self.temp, "pristine")
        shutil.copytree(profile, pristine)
        every = collections.Counter()
        for path in folders:
            every.update(set(mailbox_ids(os.path.join(mail, path))))

        started = time.monotonic()
        expected_result = run_scan("--profile", profile, MOVE_TO_DELETED)
        full_run = time.monotonic() - started
        self.assertGreater(expected_result, 500)

        rounds = 8
        for i in range(rounds):
            shutil.rmtree(profile)
            shutil.copytree(pristine, profile)
            scan = subprocess.Popen([SCAN, "--profile", profile, str(MOVE_TO_DELETED)],
                                    stdout=subprocess.DEVNULL)
            time.sleep(full_run * (i + rng.random()) / rounds)
            scan.send_signal(signal.SIGKILL)
            scan.wait()
            self.assert_nothing_lost(mail, folders, every)
            run_scan("--profile", profile, MOVE_TO_DELETED)
            self.assert_nothing_lost(mail, folders, every)
            seen = collections.Counter()
            for path in folders:
                seen.update(mailbox_ids(os.path.join(mail, path)))
            self.assertEqual(set(seen), set(every))
            self.assertEqual(max(seen.values()), 1, "the rerun finished the job")

    def assert_nothing_lost(self, mail, folders, every):
        seen = set()
        for path in folders:
            seen.update(mailbox_ids(os.path.join(mail, path)))  # readable, or this raises
        self.assertEqual(seen, set(every), "a message without a copy is gone")


if __name__ == "__main__":
    import maildir_external  # noqa: E402

    maildir_external.main(sys.modules[__name__])
