// Body parts, texts and message actions against Dovecot, through the mail service where the
// front end reaches them: grouped part fetches, cid maps, text rendering, missing parts, a
// server that leaves parts out, and move/copy/star/unstar/append seen from a separate client.
#include <gmock/gmock.h>

#include <set>

#include "integration/server/mail/engine/engine_support.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "support/folder_pages.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

using namespace engine_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The length is given because the bytes contain NULs: a plain literal would stop after the first 8
// of the 16 bytes.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Encodes without line breaks and pads with '=' to a multiple of 4: the 16 PNG bytes become 24
// characters, and empty input gives an empty string.
std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, because the unsigned size would wrap round
    // for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep a byte such as 0x89 from being sign-extended where char is signed, which
        // would set the higher bits of n.
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                     (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
    }
    // One or two bytes are left over here. With one, say 'R' (0x52), n is 0x520000, the two
    // indexes are 20 and 32, and the output is "Ug==".
    if (i < in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        // Two leftover bytes fill three characters and take one '='; a single byte fills two and
        // takes "==".
        out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// multipart/mixed [ multipart/alternative [plain, html?], attachment ]: plain is 1.1, html 1.2.
std::string rich_message(const std::string& subject, bool with_html, bool plain_charset,
                         bool inline_image) {
    // The literal is split before "e from" because a hex escape takes every hex digit that
    // follows: \x9f directly before an 'e' would be read as \x9fe. The asterisks round the subject
    // give the text renderer some emphasis to turn into <em>.
    std::string alt = "--alt\r\nContent-Type: text/plain" +
                      std::string(plain_charset ? "; charset=utf-8" : "") +
                      "\r\nContent-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9f"
                      "e from *" +
                      subject + "*\r\n";
    // The image reference resolves within the message only when inline_image is set too, as that
    // variant alone carries the Content-ID logo@x.
    if (with_html)
        alt +=
            "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hello <img "
            "src=\"cid:logo@x\"></p>\r\n";
    alt += "--alt--\r\n";
    // Either variant is the second child of the outer multipart and so has part number 2, whatever
    // the alternative part holds.
    std::string attachment = inline_image
                                 ? "--mix\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: "
                                   "base64\r\nContent-ID: <logo@x>\r\n"
                                   "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\n" +
                                       base64(PNG_BYTES) + "\r\n"
                                 : "--mix\r\nContent-Type: application/pdf; "
                                   "name=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                                   "Content-Disposition: attachment; filename=\"a.pdf\"\r\n\r\n" +
                                       base64("%PDF-1.4 test") + "\r\n";
    return "From: Sender <sender@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\n"
           "Content-Type: multipart/alternative; boundary=alt\r\n\r\n" +
           alt + attachment + "--mix--\r\n";
}

// Fixture with a single account, "Work", that reads alice's mailbox. A test that needs other
// accounts calls set_settings again with its own list.
class ServiceTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        Json accounts = Json::array();
        accounts.push_back(account_record("Work", Mailstack::alice));
        set_settings(Json::object(), accounts);
    }
};

}  // namespace

// The three messages differ in what they offer: HTML with an inline image, HTML with a PDF, and
// plain text alone. The test counts the fetches first, then checks the rendered texts, the read
// marks and the single-part lookups.
TEST_F(ServiceTest, TextsReadEachMessagesPartsInOneFetchAndRenderThePlainText) {
    Admin admin;
    const std::string box = unique("Texts");
    admin->create_folder(box);
    admin->append(box, rich_message("one", true, true, true), {});
    admin->append(box, rich_message("two", true, true, false), {});
    admin->append(box, rich_message("three", false, false, false), {});
    const auto uids = admin.uids(box);
    ASSERT_EQ(uids.size(), 3u);

    // Dovecot reports charset us-ascii for a text part that names none; this server names
    // none at all for the third message's plain part.
    const auto third = uids[2];
    {
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        // The hook takes its own copy of the UID, so it doesn't depend on this test's local
        // variables while it stays installed.
        recorder().fetch_hook = [third](const std::vector<std::string>&,
                                        imap::FetchResult& result) {
            auto message = result.find(third);
            // The hook is offered other fetches as well, so a result without this message or
            // without a BODYSTRUCTURE passes through unchanged.
            if (message == result.end()) return;
            auto structure = message->second.find("BODYSTRUCTURE");
            if (structure == message->second.end()) return;
            // A std::function because the lambda has to call itself. In a BODYSTRUCTURE a text
            // part is a list that starts with type, subtype and parameters, so setting element 2
            // to NIL removes the charset.
            std::function<void(imap::Value&)> strip = [&](imap::Value& v) {
                if (!v.is_list()) return;
                if (v.list.size() > 2 && v.list[0].has_text() && v.list[1].has_text() &&
                    v.list[1].text == "plain" && v.list[0].text == "text")
                    v.list[2] = imap::Value::nil();
                // The plain part sits two multiparts deep, so the search has to descend through
                // the nested lists.
                for (auto& child : v.list) strip(child);
            };
            strip(structure->second);
        };
    }
    // Drops what was recorded so far, so that the counts below cover the texts request alone,
    // including the header fetch it makes for itself.
    recorder().clear();
    auto texts = mail::get_folder_email_texts("Work", box, uids);
    ASSERT_EQ(texts.size(), 3u);
    // The first two want their HTML and plain parts, the third its plain part alone: one
    // FETCH for each of the two sets, so that no message is read twice.
    EXPECT_EQ(recorder().count("fetch", "BODY[1."), 2);
    EXPECT_EQ(recorder().count("fetch", "BODY[1.2] BODY[1.1] | " + std::to_string(uids[0]) + " " +
                                            std::to_string(uids[1])),
              1);
    EXPECT_EQ(recorder().count("fetch", "BODY[1.1] | " + std::to_string(uids[2])), 1);
    EXPECT_EQ(recorder().count("fetch", "BODYSTRUCTURE"), 1)
        << "one header fetch for all three parts maps";

    // Lookup by UID keeps the checks below independent of the order in which the texts come back.
    std::map<std::uint64_t, mail::EmailText> by_uid(texts.begin(), texts.end());
    const auto& one = by_uid.at(uids[0]);
    // The key is the Content-ID without its angle brackets, and the value is the part number to
    // fetch the image by.
    EXPECT_THAT(one.cid_to_part,
                ElementsAre(std::make_pair(std::string("logo@x"), std::string("2"))));
    ASSERT_TRUE(one.html.has_value());
    EXPECT_THAT(*one.html, HasSubstr("cid:logo@x"));
    ASSERT_TRUE(one.text.has_value());
    // The text field holds rendered markup, not the raw body: *one* in the message arrives as
    // <em>one</em>.
    EXPECT_THAT(*one.text, HasSubstr("<em>one</em>"));
    const auto& three = by_uid.at(uids[2]);
    EXPECT_FALSE(three.html.has_value());
    ASSERT_TRUE(three.text.has_value());
    EXPECT_THAT(*three.text, HasSubstr("Gr\xc3\xbc\xc3\x9f"
                                       "e"))
        << "bytes without a charset render as UTF-8 text";
    // This message's attachment is a PDF without a Content-ID, so nothing goes into the map.
    EXPECT_TRUE(three.cid_to_part.empty());

    // The non-PEEK fetch marked them read, on the server and in the cache.
    EXPECT_THAT(admin.flags(box, uids[2]), ::testing::Contains("\\Seen"));
    auto account = mail::get_account("Work");
    // Reads the cached record directly, so a stale flag can't be hidden by a new fetch from the
    // server.
    auto cached = account->get_folder(box)->cache->get_headers(uids[2]);
    ASSERT_TRUE(cached.has_value());
    EXPECT_THAT(cached->flags, ::testing::Contains("\\Seen"));

    // One part: lower-case MIME type and the transfer-decoded bytes; a part the message
    // lacks is (null, null).
    auto image = mail::get_folder_email_part("Work", box, uids[0], "2");
    ASSERT_TRUE(image.found());
    EXPECT_EQ(*image.mime_type, "image/png");
    ASSERT_TRUE(image.data.has_value());
    // The part travelled as 24 base64 characters; comparing all 16 bytes also shows that the
    // embedded NULs survive.
    EXPECT_EQ(image.data->data, PNG_BYTES);
    EXPECT_FALSE(image.data->is_text);
    auto none = mail::get_folder_email_part("Work", box, uids[0], "7");
    EXPECT_FALSE(none.found());
    EXPECT_FALSE(none.data.has_value());

    // The folder itself refuses a part number the parts map lacks.
    try {
        // The same kind of request that gives an empty result through the mail service throws
        // here: this message has no HTML, so its parts map has no 1.2.
        account->get_folder(box)->get_email_parts({uids[2]}, "1.2");
        FAIL() << "expected MISSING PART";
    } catch (const orvelle::Error& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith("MISSING PART"));
    }
    EXPECT_THROW(mail::get_folder_email_texts("Nobody", box, uids), orvelle::KeyError);
}

// A part that the server omits is asked for up to five times. The first four omissions each log a
// warning, and the fifth raises an error that names the UID and the part.
TEST_F(ServiceTest, APartTheServerLeavesOutIsFetchedAgain) {
    Admin admin;
    const std::string box = unique("Flaky");
    admin->create_folder(box);
    admin->append(box, simple_message("flaky", "the body"), {});
    const auto uid = admin.uids(box).at(0);
    auto account = mail::get_account("Work");
    auto folder = account->get_folder(box);
    orvelle::testkit::page_of(*folder, true);

    struct Case {
        // How many fetches of the part come back without its data. With 2 the third attempt
        // succeeds; with 5 every attempt is used up.
        int omissions;
        bool succeeds;
    };
    for (const Case c : {Case{2, true}, Case{5, false}}) {
        SCOPED_TRACE(c.omissions);
        // Shared, because copying the hook must not copy the count, and a std::atomic can't be
        // copied anyway.
        auto left = std::make_shared<std::atomic<int>>(c.omissions);
        {
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            recorder().fetch_hook = [left](const std::vector<std::string>& items,
                                           imap::FetchResult& result) {
                // The item list is compared first, so other fetches don't use up an omission.
                // fetch_sub returns the value before the decrement: starting from 2 it gives 2, 1,
                // 0, and the third fetch keeps its data.
                if (items == std::vector<std::string>{"BODY[1]"} && left->fetch_sub(1) > 0)
                    for (auto& [u, data] : result) data.erase("BODY[1]");
            };
        }
        // Created anew for each case, so the warnings of the first don't count towards the second.
        orvelle::testkit::LogCapture log;
        if (c.succeeds) {
            auto parts = folder->get_email_parts({uid}, "1");
            ASSERT_EQ(parts.count(uid), 1u);
            EXPECT_THAT(parts.at(uid).data, HasSubstr("the body"));
            // The retry number counts from 0, and the exact list shows that the successful third
            // attempt logs no warning.
            EXPECT_THAT(log.messages("WARNING"), ElementsAre("Missing 1 parts (part=1, retry=0)",
                                                             "Missing 1 parts (part=1, retry=1)"));
        } else {
            try {
                folder->get_email_parts({uid}, "1");
                FAIL() << "expected the fifth omission to fail";
            } catch (const orvelle::Error& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Missing data for UID/part " + std::to_string(uid) + "/1");
            }
            // Four warnings for five omissions, because the last one is reported by the exception
            // instead.
            EXPECT_EQ(log.messages("WARNING").size(), 4u);
        }
    }
}

// Here the HTML and plain parts are requested together and one of them is missing from the reply.
// The retry must ask for that part alone and still return both texts.
TEST_F(ServiceTest, APartLeftOutOfAMessagesSharedFetchIsFetchedAgainAlone) {
    Admin admin;
    const std::string box = unique("FlakyPair");
    admin->create_folder(box);
    admin->append(box, rich_message("pair", true, true, false), {});
    const auto uid = admin.uids(box).at(0);
    orvelle::testkit::folder_page("Work", box, std::nullopt, true);

    auto left = std::make_shared<std::atomic<int>>(1);
    {
        std::lock_guard<std::mutex> lock(recorder().hook_mutex);
        recorder().fetch_hook = [left](const std::vector<std::string>& items,
                                       imap::FetchResult& result) {
            // Two items mark the fetch that asks for both parts. The retry asks for a single item,
            // so it neither matches nor touches the counter.
            if (items.size() == 2 && left->fetch_sub(1) > 0)
                for (auto& [u, data] : result) data.erase("BODY[1.2]");
        };
    }
    orvelle::testkit::LogCapture log;
    recorder().clear();
    auto texts = mail::get_folder_email_texts("Work", box, {uid});
    ASSERT_EQ(texts.size(), 1u);
    const auto& text = texts.at(0).second;
    ASSERT_TRUE(text.html.has_value());
    EXPECT_THAT(*text.html, HasSubstr("cid:logo@x"));
    ASSERT_TRUE(text.text.has_value());
    EXPECT_THAT(*text.text, HasSubstr("<em>pair</em>"));
    EXPECT_THAT(log.messages("WARNING"), ElementsAre("Missing 1 parts (part=1.2, retry=0)"));
    EXPECT_EQ(recorder().count("fetch", "BODY[1.2] BODY[1.1] | " + std::to_string(uid)), 1);
    // This pattern doesn't match the shared fetch, where BODY[1.1] stands between BODY[1.2] and
    // the UID, so it counts the retry alone.
    EXPECT_EQ(recorder().count("fetch", "BODY[1.2] | " + std::to_string(uid)), 1);
    EXPECT_EQ(recorder().count("fetch", "BODY["), 2) << "the part that came is not read again";
}

// Runs the same move against a server with and without the MOVE capability, and compares both the
// resulting mailboxes and the order of the commands that led there.
TEST_F(ServiceTest, MovesUseUidMoveWhereOfferedAndCopyStoreExpungeElsewhere) {
    struct Case {
        const char* name;
        const char* hidden;  // capability the server seems to lack
        // The expected commands in order. In the fallback the copy comes before the deletion, so
        // the messages are in the target before they leave the source.
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"server with MOVE", "", {"create_folder", "move"}},
        {"server without MOVE", "MOVE", {"create_folder", "copy", "delete_messages", "expunge"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forces a new account object for each case, so the second doesn't go on with one that was
        // set up while MOVE was still visible.
        mail::reset_accounts();
        {
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            recorder().hidden_capability = c.hidden;
        }
        Admin admin;
        const std::string box = make_folder(admin, "Moves", 3);
        const auto uids = admin.uids(box);
        const std::string target = unique("Target");  // made on first use
        auto folder = mail::get_account("Work")->get_folder(box);
        orvelle::testkit::page_of(*folder, true);

        recorder().clear();
        mail::move_folder_emails("Work", box, {uids[0], uids[1]}, target);
        EXPECT_EQ(admin.uids(box), (std::vector<std::uint64_t>{uids[2]}));
        EXPECT_EQ(admin.uids(target).size(), 2u);
        std::vector<std::string> order;
        // Keeps the commands that change mailboxes and skips others, such as selects and fetches,
        // whose number doesn't matter here.
        for (const auto& command : recorder().commands())
            if (command.name == "copy" || command.name == "move" ||
                command.name == "delete_messages" || command.name == "expunge" ||
                command.name == "create_folder")
                order.push_back(command.name);
        EXPECT_EQ(order, c.commands);
        // The server's folder holds one message by now, while the folder object still counts the
        // three from its last sync.
        EXPECT_EQ(folder->count(), 3u) << "actions leave the UID list to the next sync";
    }
}

// The steps build on each other: the move leaves two messages in the source and two in the target,
// and the later counts start from there.
TEST_F(ServiceTest, CopyStarUnstarAndAppendReachTheServer) {
    Admin admin;
    const std::string box = make_folder(admin, "Actions", 4);
    const auto uids = admin.uids(box);
    const std::string target = unique("Target");  // made on first use
    auto account = mail::get_account("Work");
    auto folder = account->get_folder(box);
    orvelle::testkit::page_of(*folder, true);
    mail::move_folder_emails("Work", box, {uids[0], uids[1]}, target);

    mail::copy_folder_emails("Work", box, {uids[2]}, target);
    // Two moved messages plus the copy make three, while the source keeps its two because a copy
    // removes nothing.
    EXPECT_EQ(admin.uids(target).size(), 3u);
    EXPECT_EQ(admin.uids(box).size(), 2u);

    mail::star_folder_emails("Work", box, {uids[3]});
    // Starring again must change nothing: the cache check below wants exactly one \Flagged entry,
    // so a duplicate would fail it.
    mail::star_folder_emails("Work", box, {uids[3]});
    EXPECT_THAT(admin.flags(box, uids[3]), ::testing::Contains("\\Flagged"));
    EXPECT_THAT(folder->cache->get_headers(uids[3])->flags, ElementsAre("\\Flagged"));
    mail::unstar_folder_emails("Work", box, {uids[3]});
    EXPECT_THAT(admin.flags(box, uids[3]), ::testing::Not(::testing::Contains("\\Flagged")));
    EXPECT_TRUE(folder->cache->get_headers(uids[3])->flags.empty());

    const std::string subject = unique("Draft");
    mail::append_folder_email("Work", box, simple_message(subject));
    const auto after = admin.uids(box);
    // The two remaining messages plus the appended one. IMAP gives new messages ascending UIDs, so
    // the last entry is the draft.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_THAT(admin.flags(box, after.back()), ::testing::Contains("\\Seen"));
    auto sync = folder->sync_emails();
    ASSERT_FALSE(sync.new_emails.empty());
}

// Two accounts that own a folder of the same name show how the merged list differs from the lists
// per account. The second half covers empty pages and renamed accounts.
TEST_F(ServiceTest, FolderListsOfTwoAccountsAndAccountReset) {
    Admin alice;
    Admin bob(Mailstack::bob);
    const std::string shared = unique("Work");
    alice->create_folder(shared);
    bob->create_folder(shared);
    Json accounts = Json::array();
    accounts.push_back(account_record("Work", Mailstack::alice));
    accounts.push_back(account_record("Home", Mailstack::bob));
    // Replaces the single-account settings from SetUp, so that both mailboxes take part.
    set_settings(Json::object(), accounts);

    auto all = mail::get_all_folders();
    // Both accounts have this folder, yet the merged list names it once; the entries per account
    // below each still contain it.
    EXPECT_EQ(std::count(all.folders.begin(), all.folders.end(), shared), 1);
    EXPECT_TRUE(std::is_sorted(all.folders.begin(), all.folders.end()));
    ASSERT_EQ(all.meta.size(), 2u);
    const Json meta = mail::folder_meta_json(all);
    for (const char* name : {"Work", "Home"}) {
        SCOPED_TRACE(name);
        const auto& entry = meta.at(name);
        EXPECT_EQ(entry.at("count").get<std::size_t>(), entry.at("folders").size());
        EXPECT_TRUE(std::find(entry.at("folders").begin(), entry.at("folders").end(), shared) !=
                    entry.at("folders").end());
    }

    // A missing folder pages empty with its meta.
    auto page = orvelle::testkit::folder_page("Work", unique("Missing"), std::nullopt, true);
    EXPECT_TRUE(page.emails.empty());
    EXPECT_EQ(mail::to_json(page.meta), (Json{{"count", 0}, {"exists", false}}));

    // After a reset the accounts come back from the settings as they now are.
    auto before = mail::get_account("Work");
    accounts[0]["name"] = "Office";
    set_settings(Json::object(), accounts);
    mail::reset_accounts();
    EXPECT_THROW(mail::get_account("Work"), orvelle::KeyError);
    auto office = mail::get_account("Office");
    EXPECT_NE(office.get(), before.get());
    // The key is made of the user and the host, not of the account's name, so renaming "Work" to
    // "Office" leaves it as it was.
    EXPECT_EQ(office->cache_key(), std::string(Mailstack::alice) + "@" + stack().host());
}

// Sends one mail with the sent-copy setting on and one with it off. Delivery to bob must happen
// both times, while alice's sent folder gains a copy just in the first case.
TEST_F(ServiceTest, SendingDeliversAndFilesTheSentCopyOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool save_sent_copies;
    };
    for (const Case c : {Case{"copies on", true}, Case{"copies off", false}}) {
        SCOPED_TRACE(c.name);
        Admin alice;
        Admin bob(Mailstack::bob);
        const std::string sent = make_folder(alice, "SentBox", 0);
        Json folders = Json::object();
        folders["sent"] = sent;
        folders["save_sent_copies"] = c.save_sent_copies;
        // Built directly from a record instead of through the settings, so each case has its own
        // sent folder and copy setting.
        mail::Account account("Work", account_record("Work", Mailstack::alice, folders));

        mail::EmailFields fields;
        fields.from = mail::AddressForm{std::string("Alice Example"), Mailstack::alice};
        fields.to = {mail::AddressForm{std::nullopt, Mailstack::bob}};
        fields.subject = unique("Sent mail");
        fields.text = "Hello *Bob*";
        account.send_email(fields);

        bob->select_folder("INBOX");
        EXPECT_EQ(
            bob->search({imap::Value::atom("SUBJECT"), imap::Value::str(*fields.subject)}).size(),
            1u);
        bob->unselect_folder();
        const auto copies = alice.uids(sent);
        // Fatal on a mismatch, because copies[0] is read below when a copy is expected.
        ASSERT_EQ(copies.size(), c.save_sent_copies ? 1u : 0u);
        if (c.save_sent_copies) {
            EXPECT_THAT(alice.flags(sent, copies[0]), ::testing::Contains("\\Seen"));
        }
    }
}

TEST_F(ServiceTest, RealisticMailPagesAndReadsWithoutFailures) {
    // 300 varied messages (charsets, encodings, attachments, nested and malformed ones):
    // every page and every text request succeeds and the pages cover the folder once.
    const std::string box = unique("Realistic");
    {
        Admin admin;
        admin->create_folder(box);
    }
    ASSERT_EQ(
        run("/usr/bin/python3 " ORVELLE_SOURCE_DIR "/tests/mailstack/populate.py " + stack().dir() +
            " " + Mailstack::alice + " --count 300 --seed 6 --mailbox " + box + " > /dev/null"),
        0);
    std::set<std::uint64_t> seen;
    std::size_t texts = 0;
    int undecodable = 0;
    // The first call syncs and starts at the top; the later ones pass false and continue with the
    // next page. With 300 messages and pages of 100, the loop body runs three times before an
    // empty page ends it.
    auto page = orvelle::testkit::folder_page("Work", box, std::nullopt, true, 100);
    EXPECT_EQ(page.meta.count, 300u);
    while (!page.emails.empty()) {
        std::vector<std::uint64_t> uids;
        for (const auto& record : page.emails) {
            // insert reports false for a UID already in the set, which reveals a message that
            // appears on two pages.
            EXPECT_TRUE(seen.insert(record.uid).second) << "UID " << record.uid << " served twice";
            uids.push_back(record.uid);
        }
        // A body in a charset no decoder knows fails its text request (as decoding does);
        // that is the only failure allowed.
        for (std::size_t i = 0; i < uids.size(); i += 5) {
            try {
                texts += mail::get_folder_email_texts("Work", box, {uids[i]}).size();
            } catch (const std::exception& e) {
                EXPECT_THAT(e.what(), HasSubstr("unknown encoding")) << "UID " << uids[i];
                ++undecodable;
            }
        }
        page = orvelle::testkit::folder_page("Work", box, std::nullopt, false, 100);
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_LE(undecodable, 6);
    // Of the 60 requests at most 6 may fail to decode, which leaves at least 54; the lower bound
    // of 50 leaves room for a few that return no text.
    EXPECT_GE(texts, 50u);
}

TEST_F(ServiceTest, AnAppendWhoseReplyIsLostIsFiledOnce) {
    // The server files the message and the connection is cut before its reply arrives.
    mail::EmailFields fields;
    fields.from = mail::AddressForm{std::nullopt, Mailstack::alice};
    fields.to = {mail::AddressForm{std::nullopt, "bob@example.test"}};
    fields.subject = unique("Lost reply");
    fields.text = "Filed once";
    // Composed once in advance, so that the text handed to the append is fixed and contains the
    // boundary by which the filed copy can be found.
    const std::string composed = mail::make_email_message(fields).as_string();
    struct Case {
        const char* name;
        std::string message;
        // How many copies must be in the folder afterwards. It is 1 in both cases; what differs is
        // whether the caller gets an error.
        std::size_t filed;
        bool fails;
    };
    const Case cases[] = {
        {"composed message: found by its boundary, not filed again", composed, 1, false},
        {"message without a boundary: not filed again, reported", simple_message(unique("Plain")),
         1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Admin admin;
        const std::string box = unique("Filed");
        admin->create_folder(box);
        {
            std::lock_guard<std::mutex> lock(recorder().hook_mutex);
            // Runs once the server has stored the message, so the throw stands for a reply that
            // never came. The hook stays installed: a repeated append would store a second copy,
            // and the count below would be 2.
            recorder().after_append_hook = [] { throw imap::ImapAbortError("socket error: EOF"); };
        }
        // Without a boundary to search for, the outcome can't be confirmed, so the error reaches
        // the caller as ImapConnectionError. The composed message is found on the server and the
        // call returns normally.
        if (c.fails)
            EXPECT_THROW(mail::append_folder_email("Work", box, c.message),
                         mail::ImapConnectionError);
        else
            EXPECT_NO_THROW(mail::append_folder_email("Work", box, c.message));
        EXPECT_EQ(admin.uids(box).size(), c.filed);
    }
}
