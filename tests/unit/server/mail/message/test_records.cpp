// Email header records built from FETCH responses captured from Dovecot.
#include <gtest/gtest.h>

#include <functional>

#include "orvelle/platform/imap/envelope.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/settings/constants.hpp"
#include "unit/server/mail/message/support.hpp"

namespace orvelle::mail {
namespace {

using testing::LogCapture;

// A fresh contacts store for each test: build() saves what a record harvests, as the
// folder's header fetch does.
class RecordTest : public ::testing::Test {
  protected:
    // The database path is set before the table is created, so that the table goes into this
    // test's own directory. Clearing the contact sets here and again in TearDown keeps contacts
    // from one test out of the next.
    void SetUp() override {
        constants::mutable_env().CONTACTS_CACHE_DB_FILE = dir_.path() + "/contacts.db";
        create_contacts_table();
        clear_contact_sets();
    }
    void TearDown() override { clear_contact_sets(); }

    // The capture is parsed on first use and then shared by the tests in this process. It is
    // const, so a test that needs altered items works on a copy.
    static const imap::FetchResult& edge() {
        static const imap::FetchResult fetched = testing::load_capture("dovecot_edge_fetch.txt");
        return fetched;
    }

    // This takes one captured message through the whole path: structure to parts, items to record,
    // harvested contacts to the store. The alias becomes the record's folder_name, while the
    // server name is always "Edge". An unknown uid makes at() throw.
    EmailHeaders build(std::uint64_t uid, bool save_contacts = true, const char* alias = "inbox") {
        const auto& items = edge().at(uid);
        PartsMap parts =
            parse_bodystructure(imap::normalize_bodystructure(items.at("BODYSTRUCTURE")));
        // With save_contacts false a null pointer is passed in place of this list, so nothing is
        // collected and the store is not touched.
        std::vector<ContactTuple> harvest;
        EmailHeaders record = make_email_headers("Work", FolderNames{"Edge", alias}, uid, items,
                                                 parts, save_contacts ? &harvest : nullptr);
        // Building a record only appends to the list; contacts reach the store through this call.
        if (!harvest.empty()) add_contacts(harvest);
        return record;
    }

    // GoogleTest makes a new fixture object for each test, so each test has its own directory,
    // which lives until after TearDown.
    testing::TempDir dir_;
};

using Contacts = std::vector<ContactTuple>;

TEST_F(RecordTest, LatinOneQuotedPrintableMessage) {
    EmailHeaders r = build(1);
    EXPECT_EQ(r.uid, 1u);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.flags, (std::vector<std::string>{"\\Seen", "\\Recent"}));
    EXPECT_EQ(r.size, 441u);
    // The expected text is UTF-8, so this covers both the quoted-printable decoding and the step
    // from Latin-1.
    EXPECT_EQ(r.excerpt, "Bonjour \xC3\xA0 tous, voil\xC3\xA0 le r\xC3\xA9sum\xC3\xA9.");
    EXPECT_EQ(r.content_encoding, "quoted-printable");
    EXPECT_EQ(r.account_name, "Work");
    EXPECT_EQ(r.server_folder_name, "Edge");
    EXPECT_EQ(r.folder_name, "inbox");
    EXPECT_EQ(r.date, "2020-12-14T14:59:00+01:00");
    EXPECT_EQ(r.subject, "R\xC3\xA9sum\xC3\xA9 latin-1");
    EXPECT_EQ(r.from, (Contacts{{"Fran\xC3\xA7ois Lef\xC3\xA8vre", "f.lefevre@exemple.fr"}}));
    // An IMAP server repeats From in the envelope's Sender and Reply-To when a message lacks those
    // fields, so three equal lists are a normal result.
    EXPECT_EQ(r.send, r.from);
    EXPECT_EQ(r.reply_to, r.from);
    EXPECT_EQ(r.to, (Contacts{{"Alice Example", "alice@example.test"}}));
    EXPECT_TRUE(r.cc.empty());
    EXPECT_TRUE(r.bcc.empty());
    EXPECT_EQ(r.in_reply_to, std::nullopt);
    EXPECT_EQ(r.message_id, "<edge1@exemple.fr>");
    // Separated by a line break and a tab.
    EXPECT_EQ(r.references, References(std::vector<std::string>{"<r1@x.example>", "<r2@x.example>",
                                                                "<r3@x.example>"}));
}

TEST_F(RecordTest, GroupsZoneFreeDatesAndReferenceSeparations) {
    EmailHeaders two = build(2);
    // A date without a known zone is written with no offset at all, which keeps it distinct from
    // the "+00:00" of message 4 below.
    EXPECT_EQ(two.date, "2020-12-14T14:59:00");
    // IMAP sends an address group as a flat run of entries: one that holds only the group name,
    // then the members, then an end marker with every field null. The conversion keeps both
    // markers, so "Team" and the empty address appear as contacts around Ann and Carl, and Alice
    // follows outside the group.
    EXPECT_EQ(two.to, (Contacts{{std::nullopt, "Team"},
                                {std::nullopt, "ann@example.test"},
                                {std::nullopt, "carl@example.test"},
                                {std::nullopt, ""},
                                {"Alice Example", "alice@example.test"}}));
    EXPECT_EQ(two.references, References(std::vector<std::string>{
                                  "<a1@x.example>", "<a2@x.example>", "<a3@x.example>"}));

    EmailHeaders three = build(3);
    EXPECT_EQ(three.date, "2020-12-15T09:00:00+05:30");
    // Ids joined by a comma without white space stay one entry, so this list has two elements and
    // not three.
    EXPECT_EQ(three.references, References(std::vector<std::string>{
                                    "<b1@x.example>", "<b2@x.example>,<b3@x.example>"}));
    EXPECT_EQ(three.excerpt, "text without a subtype");
    // A text part that names no subtype still counts as the plain part.
    EXPECT_EQ(three.parts.plain, "1");

    EmailHeaders four = build(4);
    // References can hold nothing, a text or a list. The empty text here is a different value from
    // the std::monostate that a record gets when its header block has no such field.
    EXPECT_EQ(four.references, References(std::string()));
    EXPECT_EQ(four.date, "2020-12-16T10:00:00+00:00");
}

TEST_F(RecordTest, ServerPlaceholdersAreShownButNeverHarvested) {
    EmailHeaders r = build(4);
    // Dovecot puts these marker words where an address lacks its mailbox or domain or cannot be
    // parsed. The record shows them as they came.
    EXPECT_EQ(r.from, (Contacts{{"Broken Name", "MISSING_MAILBOX@MISSING_DOMAIN"}}));
    EXPECT_EQ(r.reply_to, (Contacts{{"Dan", "dan@SYNTAX_ERROR"}}));
    EXPECT_EQ(r.to, (Contacts{{std::nullopt, "MISSING_MAILBOX@example.com"},
                              {"Only Name", "MISSING_MAILBOX@MISSING_DOMAIN"}}));
    EXPECT_TRUE(get_contacts()->empty());
}

TEST_F(RecordTest, UndecodableSubjectIsKeptAsWrittenAndEachPersonHarvestedOnce) {
    // The capture is set to DEBUG because the lines about saved contacts are logged at that level;
    // the same capture also serves the check on warnings.
    LogCapture logs(log::Level::DEBUG);
    EmailHeaders r = build(5);
    EXPECT_EQ(r.subject, "=?x-unknown?Q?caf=E9?= and friends");
    EXPECT_EQ(r.date, "2020-12-17T11:00:00-05:00");
    EXPECT_EQ(r.from, (Contacts{{std::nullopt, "empty@example.test"}}));
    auto warnings = logs.messages("WARNING");
    // The size is asserted so that the test ends here when the list is empty, before warnings[0]
    // is read.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "Could not decode header, kept as written: unknown encoding: x-unknown "
              "(value='=?x-unknown?Q?caf=E9?= and friends')");
    // Eve is Reply-To, Sender and To, but saved once; the null name, " via " and no-reply
    // are skipped.
    EXPECT_EQ(*get_contacts(), (ContactSet{{"Eve Example", "eve@example.test"}}));
    // The set compared above would hide a contact saved twice, so the log lines are counted as
    // well. Calling rfind with position 0 matches only at the start of a message, which makes it a
    // prefix test.
    auto saves = logs.messages("DEBUG");
    EXPECT_EQ(std::count_if(saves.begin(), saves.end(),
                            [](auto& m) { return m.rfind("Saving contact:", 0) == 0; }),
              1);
}

TEST_F(RecordTest, UndecodableNameIsKeptAsWritten) {
    LogCapture logs(log::Level::WARNING);
    EmailHeaders r = build(8);
    EXPECT_EQ(r.from, (Contacts{{"=?utf-8?B?bad-base64?=", "x@example.test"}}));
    // The subject never closes its encoded word, so it is ordinary text: it stays unchanged and
    // adds no warning to the three counted below.
    EXPECT_EQ(r.subject, "=?utf-8?Q?unterminated");
    EXPECT_EQ(logs.messages("WARNING").size(), 3u);  // From, Sender and Reply-To
}

TEST_F(RecordTest, FirstPartThatIsMultipartTakesPartOneOne) {
    EmailHeaders r = build(7);
    EXPECT_EQ(r.subject,
              "Gr\xC3\xBC\xC3\x9F"
              "e aus M\xC3\xBCnchen");
    // The encoding comes from part 1.1, because part 1 is itself a multipart and has no text of
    // its own to decode.
    EXPECT_EQ(r.content_encoding, "base64");
    // The excerpt is asserted first because the lines below dereference it.
    ASSERT_TRUE(r.excerpt);
    // The window holds part 1's raw MIME text, decoded with the description of its first
    // child (1.1): the base64 lines of the text decode (joined by LF), the boundary and header
    // lines do not survive as text.
    EXPECT_EQ(r.excerpt->find("Content-Type"), std::string::npos);
    EXPECT_NE(r.excerpt->find("Zeile mit Umlauten \xC3\xA4\xC3\xB6\xC3\xBC"), std::string::npos)
        << *r.excerpt;
}

TEST_F(RecordTest, TrashAndSpamHarvestNothing) {
    // The false argument is what stops the harvest, since build() then passes no list. The alias
    // only sets folder_name.
    for (std::uint64_t uid : {1, 2, 5, 6, 7, 9}) build(uid, false, "trash");
    EXPECT_TRUE(get_contacts()->empty());
    // Message 1 goes through the same store with saving on, which shows that the store was empty
    // because of the argument and not because saving failed. Its sender and its recipient are both
    // saved.
    build(1);
    EXPECT_EQ(*get_contacts(),
              (ContactSet{{"Fran\xC3\xA7ois Lef\xC3\xA8vre", "f.lefevre@exemple.fr"},
                          {"Alice Example", "alice@example.test"}}));
}

TEST_F(RecordTest, BodyDescriptionFallsBackToTheTransferEncodingField) {
    // The items are copied because the capture is shared. Both the header block and the body start
    // are then replaced, so the body is base64 while the captured structure still describes
    // message 8 as 7bit.
    imap::FetchItems items = edge().at(8);
    items[HEADER_FIELDS_KEY] = imap::Value::str("Content-Transfer-Encoding: BASE64\r\n\r\n");
    items[BODY_START_KEY] = imap::Value::str("SGVsbG8gd29ybGQ=\r\n");
    struct Case {
        const char* name;
        PartsMap parts;
        std::optional<std::string> encoding, excerpt;
    };
    // The only part here is 1.1.1. The description is looked up under part 1 or 1.1, so neither
    // lookup finds anything in this map.
    PartsMap deep;
    deep.parts.push_back({"1.1.1", PartDescription{"TEXT", "PLAIN", "7BIT", std::nullopt, 18,
                                                   std::nullopt, std::nullopt}});
    // With no usable part, the header field decides: "BASE64" is recorded in its own case and the
    // body decodes to "Hello world". With part 1 present, its "7bit" wins over the field and the
    // base64 text is shown undecoded.
    const std::vector<Case> cases = {
        {"no part 1 or 1.1", deep, "BASE64", "Hello world"},
        {"part 1", parse_bodystructure(imap::normalize_bodystructure(items.at("BODYSTRUCTURE"))),
         "7bit", "SGVsbG8gd29ybGQ="},
    };
    for (const auto& c : cases) {
        LogCapture logs(log::Level::ERROR);
        EmailHeaders r = make_email_headers("Work", {"Edge", "Edge"}, 8, items, c.parts);
        EXPECT_EQ(r.content_encoding, c.encoding) << c.name;
        EXPECT_EQ(r.excerpt, c.excerpt) << c.name;
    }
    // A header block that holds only its closing blank line has neither field, so the encoding is
    // null and the references hold std::monostate.
    items[HEADER_FIELDS_KEY] = imap::Value::str("\r\n");
    EmailHeaders none = make_email_headers("Work", {"Edge", "Edge"}, 8, items, deep);
    EXPECT_EQ(none.content_encoding, std::nullopt);
    EXPECT_EQ(none.references, References(std::monostate{}));
}

TEST_F(RecordTest, MissingItemsFailTheRecord) {
    for (const char* key :
         {"SEQ", "FLAGS", "RFC822.SIZE", "ENVELOPE", BODY_START_KEY, HEADER_FIELDS_KEY}) {
        // A fresh copy for each key makes sure that just one item is missing at a time.
        imap::FetchItems items = edge().at(1);
        items.erase(key);
        try {
            // The empty PartsMap stands in for the structure, so BODYSTRUCTURE is not among the
            // keys this form needs.
            make_email_headers("Work", {"Edge", "inbox"}, 1, items, PartsMap{});
            // ADD_FAILURE records the failure and lets the loop go on to the next key, where FAIL
            // would leave the test.
            ADD_FAILURE() << key << ": no error";
        } catch (const KeyError& e) {
            // The message is the key in single quotes, such as 'SEQ'.
            EXPECT_EQ(std::string(e.what()), std::string("'") + key + "'");
        }
    }
    // The form that reads the parts itself names the structure when it is missing.
    imap::FetchItems items = edge().at(1);
    items.erase("BODYSTRUCTURE");
    try {
        // Without a PartsMap argument this picks the form that parses the structure itself; the
        // nullptr is the harvest list. Its error gives the key without quotes, unlike the ones
        // above.
        make_email_headers("Work", {"Edge", "inbox"}, 1, items, nullptr);
        ADD_FAILURE() << "BODYSTRUCTURE: no error";
    } catch (const KeyError& e) {
        EXPECT_EQ(std::string(e.what()), "BODYSTRUCTURE");
    }
}

TEST_F(RecordTest, EveryCapturedMessageBuildsARecordThatRoundTrips) {
    LogCapture logs(log::Level::ERROR);
    // One list collects contacts over both captures, which also shows that a build appends and
    // does not clear what is already there.
    std::vector<ContactTuple> harvest;
    for (const char* capture : {"dovecot_inbox_fetch.txt", "dovecot_edge_fetch.txt"}) {
        for (const auto& [uid, items] : testing::load_capture(capture)) {
            PartsMap parts =
                parse_bodystructure(imap::normalize_bodystructure(items.at("BODYSTRUCTURE")));
            // The size before the build marks where this message's contacts begin. If the list
            // grows from 10 to 13 entries, elements 10 to 12 belong to this message and are
            // compared with its own harvest below.
            const std::size_t harvested = harvest.size();
            EmailHeaders r =
                make_email_headers("Work", {"INBOX", "inbox"}, uid, items, parts, &harvest);
            EXPECT_EQ(email_headers_from_json(to_json(r)), r) << capture << " uid " << uid;
            // Messages 191 and 134 are the two allowed to come out without an excerpt; any other
            // message must have one.
            EXPECT_TRUE(r.excerpt || uid == 191 || uid == 134) << capture << " uid " << uid;
            // The form that reads the parts from the items gives the same record and harvest.
            std::vector<ContactTuple> own;
            // The own list is new for every message, so it holds just what this one call
            // harvested.
            EXPECT_EQ(make_email_headers("Work", {"INBOX", "inbox"}, uid, items, &own), r)
                << capture << " uid " << uid;
            EXPECT_EQ(own, Contacts(harvest.begin() + static_cast<std::ptrdiff_t>(harvested),
                                    harvest.end()))
                << capture << " uid " << uid;
        }
    }
    // Building records saves nothing: the folder's header fetch saves what they harvest.
    EXPECT_FALSE(harvest.empty());
    EXPECT_TRUE(get_contacts()->empty());
}

TEST_F(RecordTest, JsonFormKeepsTheFieldOrder) {
    Json json = to_json(build(2, false));
    std::vector<std::string> keys;
    // The keys are read in iteration order, so the check holds only while Json keeps the order of
    // insertion. An object sorted by key would start with "account_name" instead of "uid".
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uid",         "seq",          "flags",
                                              "size",        "excerpt",      "content_encoding",
                                              "parts",       "account_name", "server_folder_name",
                                              "folder_name", "date",         "subject",
                                              "from",        "to",           "send",
                                              "cc",          "bcc",          "reply_to",
                                              "in_reply_to", "message_id",   "references"}));
    // A contact is written as a pair of name and address, with null for a missing name.
    EXPECT_EQ(dump_json(json["to"][0]), "[null,\"Team\"]");
    EXPECT_EQ(dump_json(json["references"]),
              "[\"<a1@x.example>\",\"<a2@x.example>\",\"<a3@x.example>\"]");
    // Byte strings that are not UTF-8 lose their invalid bytes only when written.
    EmailHeaders r = build(2, false);
    // The tree keeps the raw byte FF and dump_json leaves it out, so the text ends in "bad" while
    // reading the record back from the tree still gives the full value.
    r.flags = {"\\Seen", "bad\xFF"};
    EXPECT_EQ(dump_json(to_json(r)["flags"]), "[\"\\\\Seen\",\"bad\"]");
    EXPECT_EQ(email_headers_from_json(to_json(r)).flags[1], "bad\xFF");
}

// The record's JSON text is written without the tree, and must be the tree's strict
// compact dump: the cache hands the stored text on as the reply.
std::optional<std::string> tree_dump(const EmailHeaders& r) {
    try {
        return to_json(r).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::type_error&) {
        // A refused dump becomes std::nullopt, the same value written() gives for a refusal, so
        // the two results can be compared directly.
        return std::nullopt;
    }
}

std::optional<std::string> written(const EmailHeaders& r) {
    // The text starts non-empty to show that append_json adds to what is there. On a refusal it
    // must also take back anything it had already written.
    std::string out = "kept";
    if (!append_json(out, r)) {
        EXPECT_EQ(out, "kept") << "a refused record leaves the text as it was";
        return std::nullopt;
    }
    EXPECT_EQ(out.substr(0, 4), "kept");
    // The four characters of "kept" are cut off, leaving only the record's JSON.
    return out.substr(4);
}

TEST_F(RecordTest, WrittenJsonIsTheTreesDumpByteForByte) {
    LogCapture logs(log::Level::ERROR);
    for (const char* capture : {"dovecot_inbox_fetch.txt", "dovecot_edge_fetch.txt"}) {
        for (const auto& [uid, items] : testing::load_capture(capture)) {
            PartsMap parts =
                parse_bodystructure(imap::normalize_bodystructure(items.at("BODYSTRUCTURE")));
            EmailHeaders r = make_email_headers("Work", {"INBOX", "inbox"}, uid, items, parts);
            // Two optionals are compared, so the writer and the tree must either produce the same
            // bytes or both refuse.
            EXPECT_EQ(written(r), tree_dump(r)) << capture << " uid " << uid;
        }
    }

    // Texts at the edges of escaping and of UTF-8, in every kind of field.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"plain", "Hello"},
        {"empty", ""},
        {"quote and backslash", "say \"hi\" \\ bye"},
        {"named escapes", "\b\t\n\f\r"},
        {"other control bytes", std::string("\x01\x1f\x00 nul", 7)},
        {"delete is not escaped",
         "a\x7f"
         "b"},
        {"two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xef\xbf\xbf"},
        {"long ASCII then non-ASCII", "0123456789abcdef0123456789\xc3\xa9"},
        {"lone continuation byte",
         "a\x80"
         "b"},
        {"overlong two bytes", "\xc0\x80"},
        {"overlong three bytes", "\xe0\x80\x80"},
        {"surrogate", "\xed\xa0\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"cut short at the end", "12345678\xe2\x82"},
        {"invalid byte", "\xff"},
    };
    // The base is a captured message and not a default record because the part name setter below
    // writes to the first part, and front() on an empty list is undefined.
    const EmailHeaders base = build(2, false);
    // Each setter puts the text into one field and leaves the rest alone, so a mismatch points to
    // the way that field is written. References appear twice because the list and the plain text
    // are separate forms.
    const std::vector<
        std::pair<const char*, std::function<void(EmailHeaders&, const std::string&)>>>
        fields = {
            {"subject", [](EmailHeaders& r, const std::string& t) { r.subject = t; }},
            {"flag", [](EmailHeaders& r, const std::string& t) { r.flags.push_back(t); }},
            {"excerpt", [](EmailHeaders& r, const std::string& t) { r.excerpt = t; }},
            {"message id", [](EmailHeaders& r, const std::string& t) { r.message_id = t; }},
            {"contact name",
             [](EmailHeaders& r, const std::string& t) {
                 r.cc.push_back({t, "x@example.test"});
             }},
            {"reference", [](EmailHeaders& r,
                             const std::string& t) { r.references = std::vector<std::string>{t}; }},
            {"references text", [](EmailHeaders& r, const std::string& t) { r.references = t; }},
            {"part name",
             [](EmailHeaders& r, const std::string& t) { r.parts.parts.front().second.name = t; }},
            {"folder", [](EmailHeaders& r, const std::string& t) { r.folder_name = t; }},
        };
    // Every text is tried in every field. From the lone continuation byte on, the texts are
    // invalid UTF-8, so for them both sides must refuse, however much of the record came before
    // the bad field.
    for (const auto& [field, set] : fields) {
        for (const auto& [what, text] : texts) {
            // The copy keeps a text set in one round from leaking into the next, where an invalid
            // one would make every later record be refused.
            EmailHeaders r = base;
            set(r, text);
            EXPECT_EQ(written(r), tree_dump(r)) << field << ": " << what;
        }
    }

    // Empty and absent values, and both orders of the parts' plain and html keys.
    EmailHeaders bare;
    // A default record has no parts, contacts or references, which covers the empty lists and the
    // null values.
    EXPECT_EQ(written(bare), tree_dump(bare));
    bare.references = std::string();
    // The -1 checks that a negative number is written as the tree writes it, and the three
    // std::nullopt values cover a part's optional fields when absent.
    bare.parts.parts.push_back({"1", PartDescription{"text", "plain", "7bit", std::nullopt, -1,
                                                     std::nullopt, std::nullopt}});
    // The second part has all of its optional fields set, the opposite of the first.
    bare.parts.parts.push_back(
        {"2", PartDescription{"text", "html", "base64", "cid", 7, "utf-8", "a.html"}});
    bare.parts.plain = "1";
    bare.parts.html = "2";
    for (bool plain_first : {true, false}) {
        // This flag decides which of the two keys comes first, and the byte comparison would catch
        // a writer that used a fixed order.
        bare.parts.plain_found_first = plain_first;
        EXPECT_EQ(written(bare), tree_dump(bare)) << plain_first;
    }
}

TEST(Rfc5322Date, ToIso8601) {
    struct Case {
        const char* text;
        std::optional<std::string> iso;
    };
    // A zone of -0000, a missing zone and an unknown one such as XYZ give a date without an
    // offset. Two-digit years are completed, so 20 is 2020 and 99 is 1999, and second 60 becomes
    // 59. Days are checked against the month, which rejects 31 February and 31 April, and offsets
    // of +2400 or +0160 are rejected too. The weekday must be a known name but need not fit the
    // date: 4 December 2020 was a Friday and is accepted as "Mon".
    const std::vector<Case> cases = {
        {"Mon, 14 Dec 2020 14:59:00 +0100", "2020-12-14T14:59:00+01:00"},
        {"Mon, 14 Dec 2020 14:59:00 -0000", "2020-12-14T14:59:00"},
        {"Mon, 14 Dec 2020 14:59:00 +0000", "2020-12-14T14:59:00+00:00"},
        {"14 Dec 2020 14:59 -0800", "2020-12-14T14:59:00-08:00"},
        {"Tue, 15 Dec 2020 09:00:00 +0530 (IST)", "2020-12-15T09:00:00+05:30"},
        {"Tue,15 Dec 2020 09:00:00 -0330", "2020-12-15T09:00:00-03:30"},
        {"17 Dec 20 11:00 EST", "2020-12-17T11:00:00-05:00"},
        {"17 Dec 99 11:00 PDT", "1999-12-17T11:00:00-07:00"},
        {"Mon, 14 Dec 2020 14:59:00 GMT", "2020-12-14T14:59:00+00:00"},
        {"Mon, 14 Dec 2020 14:59:00", "2020-12-14T14:59:00"},
        {"Mon, 14 Dec 2020 14:59:00 XYZ", "2020-12-14T14:59:00"},
        {"Sat, 29 Feb 2020 23:59:60 +0000", "2020-02-29T23:59:59+00:00"},
        {"Dec 14 2020 10:00:00 +0100", "2020-12-14T10:00:00+01:00"},
        {"Mon, 1 Jan 0001 00:00:00 +0000", "0001-01-01T00:00:00+00:00"},
        {"31 Feb 2020 10:00:00 +0000", std::nullopt},
        {"Mon, 14 Dec 2020 25:00:00 +0000", std::nullopt},
        {"Mon, 14 Dec 2020 14:59:00 +2400", std::nullopt},
        {"Mon, 14 Foo 2020 14:59:00 +0100", std::nullopt},
        {"Mon, 14 Dec 2020", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
        // Comments anywhere, unclosed ones, folding and tabs.
        {"Mon, 14 Dec (a (nested) comment) 2020 14:59:00 +0100", "2020-12-14T14:59:00+01:00"},
        {"Mon, 14 Dec 2020 14:59:00 +0100 (unclosed", "2020-12-14T14:59:00+01:00"},
        {"Mon, 14 Dec 2020(x)14:59:00 +0100", "2020-12-14T14:59:00+01:00"},
        {"Mon,\t14 Dec 2020\r\n 14:59:00\t+0100", "2020-12-14T14:59:00+01:00"},
        {"Mon, 14 Dec 2020 14:59:00) +0100", std::nullopt},
        // The usual form is read at fixed places; near misses of it are read word by word.
        {"mon, 14 dec 2020 14:59:60 -0100", "2020-12-14T14:59:59-01:00"},
        {"Mon, 4 Dec 2020 14:59:00 +0100", "2020-12-04T14:59:00+01:00"},
        {"Mon, 14 Dec 2020 1:59:00 +0100", "2020-12-14T01:59:00+01:00"},
        {"Mon, 14 Dec 2020 14:59:00 X0100", "2020-12-14T14:59:00"},
        {"Xyz, 14 Dec 2020 14:59:00 +0100", std::nullopt},
        {"Mon, 31 Apr 2020 14:59:00 +0100", std::nullopt},
        {"Mon, 14 Dec 2020 14:59:00 +0160", std::nullopt},
        {"Mon, 14 Dec 2020 24:00:00 +0100", std::nullopt},
    };
    for (const auto& c : cases) {
        auto date = imap::parse_rfc5322_date(c.text);
        // Only a parsed date is formatted; a rejected text stays std::nullopt and is compared as
        // such.
        EXPECT_EQ(date ? std::optional<std::string>(format_iso_date(*date)) : std::nullopt, c.iso)
            << c.text;
    }
    // Fields past what a parsed date holds are still written in full.
    EXPECT_EQ(format_iso_date({12345, 1, 2, 3, 4, 5, 600}), "12345-01-02T03:04:05+10:00");
    // The offset is in minutes: 6005 is 100 hours and 5 minutes. The sign is written once in
    // front, so the minutes appear as 05 and not as a negative number.
    EXPECT_EQ(format_iso_date({2020, 1, 2, 3, 4, 5, -(100 * 60 + 5)}),
              "2020-01-02T03:04:05-100:05");
    EXPECT_EQ(format_iso_date({2020, 12, 31, 23, 59, 59, std::nullopt}), "2020-12-31T23:59:59");
}

TEST(FormatAddress, ContactTuples) {
    struct Case {
        imap::Address address;
        ContactTuple tuple;
    };
    // The helper wraps a literal in an optional, so that an empty string and std::nullopt stay two
    // different inputs in the table.
    auto s = [](const char* v) { return std::optional<std::string>(v); };
    // The address fields are name, route, mailbox and host, in the order of an IMAP envelope. An
    // empty name becomes null, and a null or empty host leaves the mailbox alone without an "@".
    // An encoded name is decoded, and the invalid byte F6 in a mailbox becomes U+FFFD. With every
    // field null the address is an empty string, which is the group end marker seen in message 2.
    const std::vector<Case> cases = {
        {{s("Ann"), std::nullopt, s("ann"), s("example.test")}, {"Ann", "ann@example.test"}},
        {{s(""), std::nullopt, s("ann"), s("example.test")}, {std::nullopt, "ann@example.test"}},
        {{std::nullopt, std::nullopt, s("Team"), std::nullopt}, {std::nullopt, "Team"}},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {std::nullopt, ""}},
        {{s("=?utf-8?q?Z=C3=B6e?="), std::nullopt, s("zoe"), s("")},
         {"Z\xC3\xB6"
          "e",
          "zoe"}},
        {{std::nullopt, std::nullopt, s("j\xF6rg"), s("example.de")},
         {std::nullopt, "j\xEF\xBF\xBDrg@example.de"}},
    };
    for (const auto& c : cases) EXPECT_EQ(make_contact_tuple(c.address), c.tuple) << c.tuple.second;
    EXPECT_EQ(make_contacts({}), Contacts{});
    // On its own the conversion throws for a name it cannot decode. Building a record does not
    // fail on such a name: message 8 keeps it as written and logs a warning.
    EXPECT_THROW(make_contact_tuple({s("=?x-unknown?q?x?="), std::nullopt, s("a"), s("b")}),
                 ValueError);
}

}  // namespace
}  // namespace orvelle::mail
