#!/usr/bin/python3
"""Hand-made edge-case messages written into the Edge maildir folder."""
import os, sys, time, base64
d = sys.argv[1]
md = os.path.join(d, "home", "alice@example.test", "Maildir", ".Edge")
for sub in ("", "/cur", "/new", "/tmp"):
    os.makedirs(md + sub, exist_ok=True)
open(os.path.join(md, "maildirfolder"), "a").close()
owner = os.stat(os.path.join(d, "home"))
msgs = []
latin = "Bonjour à tous, voilà le résumé.\n".encode("latin-1")
import quopri
msgs.append(b"""From: =?iso-8859-1?Q?Fran=E7ois_Lef=E8vre?= <f.lefevre@exemple.fr>
To: Alice Example <alice@example.test>
Subject: =?iso-8859-1?Q?R=E9sum=E9?= latin-1
Date: Mon, 14 Dec 2020 14:59:00 +0100
Message-ID: <edge1@exemple.fr>
References: <r1@x.example>
 <r2@x.example>\t<r3@x.example>
MIME-Version: 1.0
Content-Type: text/plain; charset=iso-8859-1
Content-Transfer-Encoding: quoted-printable

""" + quopri.encodestring(latin) + b"\n")
msgs.append(b"""From: Bob Builder <bob@example.test>
To: Team: ann@example.test, carl@example.test;, Alice Example <alice@example.test>
Subject: group and -0000
Date: Mon, 14 Dec 2020 14:59:00 -0000
Message-ID: <edge2@example.test>
References: <a1@x.example>,<a2@x.example>,<a3@x.example>

plain body
""")
msgs.append(b"""From: Carl <carl@example.test>
To: alice@example.test
Subject: no subtype
Date: Tue, 15 Dec 2020 09:00:00 +0530
Message-ID: <edge3@example.test>
References: <b1@x.example> <b2@x.example>,<b3@x.example>
MIME-Version: 1.0
Content-Type: text

text without a subtype
""")
msgs.append(b"""From: Broken Name
To: @example.com, "Only Name" <>
Reply-To: Dan <dan@>
Subject: malformed addresses
Date: Wed, 16 Dec 2020 10:00:00 +0000
Message-ID: <edge4@example.test>
References:

body
""")
msgs.append(b"""From: "" <empty@example.test>
Reply-To: Eve Example <eve@example.test>
Sender: Eve Example <eve@example.test>
To: Eve Example <eve@example.test>, "Foo via Bar" <foo@example.test>, News <no-reply@example.test>
Subject: =?x-unknown?Q?caf=E9?= and friends
Date: 17 Dec 20 11:00 EST
Message-ID: <edge5@example.test>

body
""")
attach = base64.encodebytes(b"%PDF-1.4 fake" * 20)
msgs.append(b"""From: Eve Example <eve@example.test>
To: alice@example.test
Subject: pdf first
Date: Thu, 17 Dec 2020 12:00:00 +0100
Message-ID: <edge6@example.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="outer"

--outer
Content-Type: application/pdf; name="old-name.pdf"
Content-Disposition: attachment; filename="report.pdf"
Content-Transfer-Encoding: base64

""" + attach + b"""
--outer
Content-Type: multipart/alternative; boundary="inner"

--inner
Content-Type: text/plain; charset=utf-8

Hello plain
--inner
Content-Type: text/html; charset=utf-8

<p>Hello html</p>
--inner--
--outer
content-type: image/png; Name="logo.png"
content-id: <logo@example.test>
content-disposition: inline

iVBORw0KGgo=
--outer
Content-Type: text/calendar; charset=utf-8; method=REQUEST

BEGIN:VCALENDAR
END:VCALENDAR
--outer
Content-Type: text/html; charset=utf-8
Content-Disposition: attachment; FileName="second.html"

<p>second</p>
--outer
Content-Type: message/rfc822

From: inner@example.test
Subject: inner
Content-Type: text/plain

inner body
--outer--
""")
body64 = base64.encodebytes(("Zeile mit Umlauten äöü " * 3 + "\n").encode() * 40)
msgs.append(b"""From: Zoe <zoe@exempel.se>
To: alice@example.test
Subject: =?utf-8?B?R3LDvMOfZQ==?= =?utf-8?Q?_aus_M=C3=BCnchen?=
Date: Fri, 18 Dec 2020 08:00:00 +0100
Message-ID: <edge7@exempel.se>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="m"

--m
Content-Type: multipart/alternative; boundary="a"

--a
Content-Type: text/plain; charset=utf-8
Content-Transfer-Encoding: base64

""" + body64 + b"""--a
Content-Type: text/html; charset=utf-8

<html><head><style>p{color:red}</style></head><body><p>x</p></body></html>
--a--
--m
Content-Type: text/plain; name="notes.txt"
Content-Disposition: attachment; filename="notes.txt"

attached notes
--m--
""")
msgs.append(b"""From: =?utf-8?B?bad-base64?= <x@example.test>
To: alice@example.test
Subject: =?utf-8?Q?unterminated
Date: Sat, 19 Dec 2020 08:00:00 +0100
Message-ID: <edge8@example.test>
Content-Transfer-Encoding: base64

SGVsbG8gd29ybGQ=
""")
msgs.append(b"""From: Frank <frank@example.test>
To: alice@example.test
Subject: plain attachment first
Date: Sun, 20 Dec 2020 08:00:00 +0100
Message-ID: <edge9@example.test>
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="p"

--p
Content-Type: text/plain; name="first.txt"
Content-Disposition: attachment; filename="first.txt"

an attached text file
--p
Content-Type: text/plain; charset=us-ascii

the body text
--p--
""")
t0 = 1608000000
for i, m in enumerate(msgs):
    data = m
    ts = t0 + i * 60
    p = os.path.join(md, "cur", f"{ts}.E{i:03d}.edge,S={len(data)}:2,S")
    open(p, "wb").write(data)
    os.utime(p, (ts, ts))
    os.chown(p, owner.st_uid, owner.st_gid)
for p in (md, md + "/cur", md + "/new", md + "/tmp", md + "/maildirfolder"):
    os.chown(p, owner.st_uid, owner.st_gid)
print(len(msgs))
