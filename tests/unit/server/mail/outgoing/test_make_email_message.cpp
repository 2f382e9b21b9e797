// Composing outgoing messages: headers and their order, address forms, the recipients
// rule, reply threading, bodies, attachments, encodings and header injection. Messages are
// read back with GMime's parser, the way a receiving program reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "orvelle/errors.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "orvelle/version.hpp"
#include "unit/server/mail/outgoing/parsed.hpp"

namespace orvelle::mail {
namespace {

namespace fs = std::filesystem;
using testing::parse_message;

// A null name means that no display name was given, which is a different input from an empty one.
AddressForm plain(std::string address) {
    return {std::nullopt, std::move(address)};
}
AddressForm named(std::optional<std::string> name, std::string address) {
    return {std::move(name), std::move(address)};
}

// A message that composes without error, so each test or table row changes only the fields it is
// about. It has no Cc, Bcc, reply id or attachments.
EmailFields basic() {
    EmailFields f;
    f.from = named("Alice Example", "alice@example.test");
    f.to = {plain("bob@example.test")};
    f.subject = "Hello";
    f.text = "Hi **Bob**";
    return f;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// would pass the comparison.
bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Holds real files for the attachment tests. The destructor removes the whole directory, so an
// object must outlive the composing of every message that names one of its files.
class TempDir {
  public:
    TempDir() {
        // A writable array is needed because mkdtemp replaces the six X characters in place and
        // returns the same pointer.
        char templ[] = "/tmp/orvelle-outgoing-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string write(const std::string& name, const std::string& data) const {
        auto p = path_ / name;
        // Binary mode keeps the bytes as given. The temporary stream is destroyed at the end of
        // this statement, which flushes and closes the file before its path is handed out.
        std::ofstream(p, std::ios::binary) << data;
        return p.string();
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Fills every optional header at once, so comparing the full list of names catches a header that
// is missing, extra, repeated or out of place.
TEST(MakeEmailMessage, HeadersComeInOrderWithTheirValues) {
    EmailFields f = basic();
    f.cc = {plain("carol@example.test")};
    f.bcc = {plain("dave@example.test")};
    f.reply_to_message_id = "<orig@example.test>";
    f.reply_to_message_references = {"<first@example.test>", "<second@example.test>"};
    const EmailMessage m = make_email_message(f);
    const auto parsed = parse_message(m.as_string());

    EXPECT_EQ(parsed.names(), (std::vector<std::string>{
                                  "X-Mailer", "Date", "From", "To", "Cc", "Bcc", "Subject",
                                  "In-Reply-To", "References", "MIME-Version", "Content-Type"}));
    EXPECT_EQ(parsed.decoded("X-Mailer"), "Orvelle v" + get_version());
    // The date comes from the clock, so only its shape is checked here: a two-digit day, English
    // names and the -0000 zone. Exact values are covered by the fixed times in the next test.
    EXPECT_TRUE(std::regex_match(
        parsed.decoded("Date"),
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d -0000)")))
        << parsed.decoded("Date");
    EXPECT_EQ(parsed.decoded("From"), "Alice Example <alice@example.test>");
    EXPECT_EQ(parsed.decoded("To"), "bob@example.test");
    EXPECT_EQ(parsed.decoded("Cc"), "carol@example.test");
    EXPECT_EQ(parsed.decoded("Bcc"), "dave@example.test");
    EXPECT_EQ(parsed.decoded("Subject"), "Hello");
    EXPECT_EQ(parsed.decoded("In-Reply-To"), "<orig@example.test>");
    // References is the earlier chain followed by the id being replied to, so the newest id stands
    // last.
    EXPECT_EQ(parsed.decoded("References"),
              "<first@example.test> <second@example.test> <orig@example.test>");
    EXPECT_EQ(parsed.decoded("MIME-Version"), "1.0");

    EXPECT_EQ(m.from_address(), "alice@example.test");
    // The envelope holds bare addresses without display names, in the order To, Cc, Bcc.
    EXPECT_EQ(m.recipients(), (std::vector<std::string>{"bob@example.test", "carol@example.test",
                                                        "dave@example.test"}));
}

// Fixed times make the output exact. The rows cover an ordinary afternoon, midnight on the first
// of January, where day and time need leading zeros, and the last second of a leap day.
TEST(MakeEmailMessage, DateIsUtcWithMinusZeroZone) {
    using namespace std::chrono;
    struct Row {
        sys_seconds time;
        const char* expected;
    };
    const Row rows[] = {
        {sys_days{year{2020} / 12 / 14} + hours{15} + minutes{5} + seconds{23},
         "Mon, 14 Dec 2020 15:05:23 -0000"},
        {sys_days{year{2021} / 1 / 1}, "Fri, 01 Jan 2021 00:00:00 -0000"},
        {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59},
         "Thu, 29 Feb 2024 23:59:59 -0000"},
    };
    for (const auto& row : rows) EXPECT_EQ(format_email_date(row.time), row.expected);
}

TEST(MakeEmailMessage, RecipientsAndAddressForms) {
    struct Row {
        const char* name;
        std::function<void(EmailFields&)> change;
        std::string to, cc, bcc;
        std::vector<std::string> envelope;
        // Rows that stop before this member get the sender from basic(). Only the rows that change
        // the sender spell it out.
        std::string from = "Alice Example <alice@example.test>";
    };
    const std::vector<Row> rows = {
        {"draft without recipients",
         [](EmailFields& f) {
             f.to.clear();
             // Turning this off allows a draft: the message is built with an empty To header and
             // an empty envelope.
             f.raise_for_no_recipients = false;
         },
         "",
         "<none>",
         "<none>",
         {}},
        {"only bcc",
         [](EmailFields& f) {
             f.to.clear();
             // A Bcc address alone counts as a recipient, so this row composes without clearing
             // raise_for_no_recipients.
             f.bcc = {plain("x@example.test")};
         },
         "",
         "<none>",
         "x@example.test",
         {"x@example.test"}},
        {"sender pair with null name",
         [](EmailFields& f) { f.from = named(std::nullopt, "alice@example.test"); },
         "bob@example.test",
         "<none>",
         "<none>",
         {"bob@example.test"},
         "alice@example.test"},
        {"sender pair with empty name",
         [](EmailFields& f) { f.from = named("", "alice@example.test"); },
         "bob@example.test",
         "<none>",
         "<none>",
         {"bob@example.test"},
         "alice@example.test"},
        {"named recipients in a list",
         [](EmailFields& f) {
             // The comma in the name would read as a separator between two addresses, so the name
             // is expected in quotes. The envelope shows that there are still two recipients.
             f.to = {named("Bob, Jr.", "bob@example.test"), plain("c@example.test")};
         },
         "\"Bob, Jr.\" <bob@example.test>, c@example.test",
         "<none>",
         "<none>",
         {"bob@example.test", "c@example.test"}},
        {"two at signs split at the last",
         [](EmailFields& f) { f.to = {plain("odd@name@example.test")}; },
         "\"odd@name\"@example.test",
         "<none>",
         "<none>",
         {"\"odd@name\"@example.test"}},
        {"all three kinds",
         [](EmailFields& f) {
             f.cc = {plain("c@example.test")};
             f.bcc = {plain("d@example.test")};
         },
         "bob@example.test",
         "c@example.test",
         "d@example.test",
         {"bob@example.test", "c@example.test", "d@example.test"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EmailFields f = basic();
        row.change(f);
        const EmailMessage m = make_email_message(f);
        const auto parsed = parse_message(m.as_string());
        // This has to be checked separately, because decoded() returns "" both for an empty To
        // header and for a missing one.
        EXPECT_TRUE(parsed.has("To"));
        EXPECT_EQ(parsed.decoded("To"), row.to);
        EXPECT_EQ(parsed.has("Cc") ? parsed.decoded("Cc") : "<none>", row.cc);
        EXPECT_EQ(parsed.has("Bcc") ? parsed.decoded("Bcc") : "<none>", row.bcc);
        EXPECT_EQ(parsed.decoded("From"), row.from);
        EXPECT_EQ(m.recipients(), row.envelope);
    }
}

// Every row must end in a ValueError whose text contains the given piece. The last two rows have
// an at sign and fail for other reasons: one holds a line break, the other a comma with more text
// after it.
TEST(MakeEmailMessage, BadAddressesAndMissingRecipientsFail) {
    struct Row {
        const char* name;
        std::function<void(EmailFields&)> change;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"send without recipients", [](EmailFields& f) { f.to.clear(); }, "No recipients defined!"},
        {"recipient without at sign", [](EmailFields& f) { f.to = {plain("nobody")}; },
         "Invalid email address (no @): nobody"},
        {"bare pair read as two addresses",
         [](EmailFields& f) {
             f.to = address_forms_from_json(Json::parse(R"(["Bob", "bob@example.test"])"), "to");
         },
         "Invalid email address (no @): Bob"},
        {"sender without at sign", [](EmailFields& f) { f.from = plain("alice"); },
         "Invalid email address (no @): alice"},
        {"no sender", [](EmailFields& f) { f.from.reset(); }, "No sender defined!"},
        {"bad sender before missing recipients",
         [](EmailFields& f) {
             // Both the sender and the recipients are wrong in this row. Expecting the sender's
             // error fixes the order of the checks.
             f.from = plain("alice");
             f.to.clear();
         },
         "Invalid email address (no @): alice"},
        {"address with a line break",
         [](EmailFields& f) { f.to = {plain("bob@example.test\r\nBcc: eve@evil.test")}; },
         "Invalid email address"},
        {"address the parser would cut",
         [](EmailFields& f) { f.cc = {plain("bob@example.test, eve")}; }, "Invalid email address"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EmailFields f = basic();
        row.change(f);
        try {
            make_email_message(f);
            // Reached only if composing succeeds. An exception of another type is not caught here
            // and fails the test through GoogleTest.
            ADD_FAILURE() << "built";
        } catch (const ValueError& e) {
            // A substring is enough, so a row may give just the fixed start of a message whose
            // tail repeats the bad address.
            EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
        }
    }
}

// Covers the accepted shapes: null for no address, a single string, and a list that mixes strings
// with [name, address] pairs, where the name may be null. A number, an object and an inner list of
// three are type errors.
TEST(MakeEmailMessage, AddressFormsFromJson) {
    struct Row {
        const char* json;
        std::vector<std::pair<std::optional<std::string>, std::string>> expected;
        // Defaults to false, so only the rows that must throw need to set it.
        bool type_error = false;
    };
    const Row rows[] = {
        {"null", {}},
        {R"("a@example.test")", {{std::nullopt, "a@example.test"}}},
        {R"(["a@example.test", "b@example.test"])",
         {{std::nullopt, "a@example.test"}, {std::nullopt, "b@example.test"}}},
        {R"([["Ann", "a@example.test"], "b@example.test", [null, "c@example.test"]])",
         {{"Ann", "a@example.test"},
          {std::nullopt, "b@example.test"},
          {std::nullopt, "c@example.test"}}},
        // A bare pair is two addresses; the name then fails as an address when composing.
        {R"(["Ann", "a@example.test"])", {{std::nullopt, "Ann"}, {std::nullopt, "a@example.test"}}},
        {"42", {}, true},
        {R"({"a": 1})", {}, true},
        {R"([["Ann", "a@example.test", "extra"]])", {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        const Json value = Json::parse(row.json);
        if (row.type_error) {
            EXPECT_THROW(address_forms_from_json(value, "to"), TypeError);
            continue;
        }
        const auto forms = address_forms_from_json(value, "to");
        // Stops the test on a size mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(forms.size(), row.expected.size());
        for (std::size_t i = 0; i < forms.size(); ++i) {
            EXPECT_EQ(forms[i].name, row.expected[i].first);
            EXPECT_EQ(forms[i].address, row.expected[i].second);
        }
    }
    EmailFields f;
    // The setter refuses an unknown field name as well as a known field with the wrong JSON type.
    EXPECT_THROW(set_email_field(f, "unknown", Json()), TypeError);
    EXPECT_THROW(set_email_field(f, "subject", Json(3)), TypeError);
    EXPECT_THROW(set_email_field(f, "attachments", Json("a.pdf")), TypeError);
    set_email_field(f, "reply_to_message_references", Json::parse(R"(["<a@b>"])"));
    EXPECT_EQ(f.reply_to_message_references, std::vector<std::string>{"<a@b>"});
}

// An empty or null value must leave its header out altogether, not write it with nothing after the
// colon.
TEST(MakeEmailMessage, OptionalHeadersAreLeftOut) {
    struct Row {
        const char* name;
        std::function<void(EmailFields&)> change;
        // Names only the headers a row cares about. Other headers may be present or absent without
        // failing the row.
        std::vector<std::string> absent;
    };
    const std::vector<Row> rows = {
        {"empty subject",
         [](EmailFields& f) { f.subject = ""; },
         {"Subject", "Cc", "Bcc", "In-Reply-To", "References"}},
        {"null subject", [](EmailFields& f) { f.subject.reset(); }, {"Subject"}},
        {"empty reply id keeps references out",
         [](EmailFields& f) {
             // An empty id means that this is not a reply, so the references are dropped too,
             // although the list has an entry.
             f.reply_to_message_id = "";
             f.reply_to_message_references = {"<a@b>"};
         },
         {"In-Reply-To", "References"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EmailFields f = basic();
        row.change(f);
        const auto parsed = parse_message(make_email_message(f).as_string());
        for (const auto& header : row.absent) EXPECT_FALSE(parsed.has(header)) << header;
    }
    EmailFields f = basic();
    // With no earlier references, the chain consists of the answered id alone.
    f.reply_to_message_id = "<only@example.test>";
    const auto parsed = parse_message(make_email_message(f).as_string());
    EXPECT_EQ(parsed.decoded("References"), "<only@example.test>");
}

// Shows where each half of the body comes from. The plain half is the text unchanged, with null
// giving an empty part. The HTML half is the given html, or the rendered text when html is null or
// empty, and a quoted reply is added to that half only.
TEST(MakeEmailMessage, BodiesAreTextThenHtmlAlternative) {
    struct Row {
        const char* name;
        std::optional<std::string> text, html, reply_html;
        std::string expected_plain, expected_html;
    };
    // The expected HTML comes from the same renderer, so this test checks when rendering is used
    // and not what the markup looks like.
    const std::string md = markdownify("Hi **Bob**, see https://example.test", true);
    const std::vector<Row> rows = {
        {"markdown of the text", "Hi **Bob**, see https://example.test", std::nullopt, std::nullopt,
         "Hi **Bob**, see https://example.test", md},
        {"html given wins", "plain", "<p>given</p>", std::nullopt, "plain", "<p>given</p>"},
        {"empty html falls back to markdown", "Hi **Bob**, see https://example.test", "",
         std::nullopt, "Hi **Bob**, see https://example.test", md},
        {"reply quoted in html only", "Hi **Bob**, see https://example.test", std::nullopt,
         "<p>earlier</p>", "Hi **Bob**, see https://example.test",
         md + "<blockquote><p>earlier</p></blockquote>"},
        {"null text is empty", std::nullopt, std::nullopt, std::nullopt, "", markdownify("", true)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EmailFields f = basic();
        f.text = row.text;
        f.html = row.html;
        f.reply_to_html = row.reply_html;
        const auto parsed = parse_message(make_email_message(f).as_string());
        ASSERT_EQ(parsed.body.content_type, "multipart/alternative");
        // Guards the two index reads below. The order matters as well: in multipart/alternative
        // the later part is the preferred one, so HTML comes second.
        ASSERT_EQ(parsed.body.children.size(), 2u);
        const auto& text = parsed.body.children[0];
        const auto& html = parsed.body.children[1];
        EXPECT_EQ(text.content_type, "text/plain");
        EXPECT_EQ(text.charset, "utf-8");
        EXPECT_EQ(html.content_type, "text/html");
        EXPECT_EQ(html.charset, "utf-8");
        // Every text in the table is plain ASCII, so no transfer encoding is needed. The next test
        // has the opposite case.
        EXPECT_EQ(text.encoding, "7bit");
        // Line ends come back as CRLF from the wire form.
        auto crlf = [](std::string s) {
            // Each \n becomes \r\n, so "a\nb" turns into "a\r\nb". The input must use bare \n,
            // since an existing \r\n would come out with two \r.
            std::string out;
            for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
            return out;
        };
        EXPECT_EQ(text.content, crlf(row.expected_plain));
        EXPECT_EQ(html.content, crlf(row.expected_html));
    }
}

// Puts characters outside ASCII in the sender name, recipient name, subject and body. The written
// message must be pure ASCII, and parsing it must give the original characters back.
TEST(MakeEmailMessage, NonAsciiTextIsEncodedAndTheWholeTextIsAscii) {
    EmailFields f = basic();
    f.from = named("Zoë Ångström", "zoe@example.test");
    f.to = {named("Jürgen „Q“ Müller", "j@example.test")};
    // An encoded word is limited to 75 characters, so a subject of this length needs several. The
    // equality check below then shows that the pieces join again without lost characters or added
    // spaces.
    f.subject = "Grüße aus Köln — 日本語の件名がとても長い場合でも正しくエンコードされるべきです";
    f.text = "Schöne Grüße\nLine two\r\nLine three";
    const EmailMessage m = make_email_message(f);
    const std::string text = m.as_string();
    EXPECT_TRUE(is_ascii(text));
    // "=?" opens an encoded word, so finding it shows that the headers were encoded and not just
    // stripped of their special characters.
    EXPECT_NE(text.find("=?"), std::string::npos);
    const auto parsed = parse_message(text);
    EXPECT_EQ(parsed.decoded("Subject"), *f.subject);
    EXPECT_EQ(parsed.decoded("From"), "Zoë Ångström <zoe@example.test>");
    EXPECT_NE(parsed.decoded("To").find("Jürgen „Q“ Müller"), std::string::npos)
        << parsed.decoded("To");
    // The body mixes a bare \n with a \r\n. Both must come back as one CRLF, so the existing \r
    // must not be doubled.
    EXPECT_EQ(parsed.body.children[0].content, "Schöne Grüße\r\nLine two\r\nLine three");
    EXPECT_NE(parsed.body.children[0].encoding, "7bit");
}

// Puts line breaks in each field that ends up in a header, including an attachment's file name.
// The number after X-Injected differs per field, so the text printed on failure shows which one
// got through.
TEST(MakeEmailMessage, LineBreaksCannotAddHeaders) {
    EmailFields f = basic();
    f.subject = "Hi\r\nBcc: eve@evil.test\nX-Injected: 1";
    f.from = named("Alice\r\nX-Injected: 2", "alice@example.test");
    f.to = {named("Bob\nX-Injected: 3", "bob@example.test")};
    f.reply_to_message_id = "<id@example.test>\r\nX-Injected: 4";
    f.reply_to_message_references = {"<r@example.test>\nX-Injected: 5"};
    f.attachments = {};
    TempDir dir;
    // POSIX file names may contain line breaks, so this file can really be created and attached
    // under that name.
    f.attachments.push_back(dir.write("a\r\nX-Injected: 6.txt", "data"));
    const EmailMessage m = make_email_message(f);
    // The inserted words may stay inside a value but must not start a line. basic() sets no Bcc,
    // so a line starting with Bcc could come only from the subject. Both output forms are checked.
    for (const std::string& text : {m.as_string(), m.as_smtp_string()}) {
        EXPECT_EQ(text.find("\nX-Injected"), std::string::npos) << text;
        EXPECT_EQ(text.find("\nBcc"), std::string::npos) << text;
    }
    const auto parsed = parse_message(m.as_string());
    // Each CR and each LF turns into one space: the \r\n after "Hi" leaves two spaces, and the
    // lone \n before X-Injected leaves one.
    EXPECT_EQ(parsed.decoded("Subject"), "Hi  Bcc: eve@evil.test X-Injected: 1");
    // Child 0 is the text and HTML alternative, so the attachment is child 1. at() throws if it is
    // missing, which fails the test instead of reading past the end.
    EXPECT_EQ(parsed.body.children.at(1).filename, "a  X-Injected: 6.txt");
}

// as_string() keeps the Bcc header and as_smtp_string() drops it, while recipients() still lists
// the address so that the copy can be delivered.
TEST(MakeEmailMessage, SmtpFormLeavesOutOnlyBcc) {
    EmailFields f = basic();
    f.bcc = {plain("hidden@example.test")};
    const EmailMessage m = make_email_message(f);
    const auto full = parse_message(m.as_string());
    const auto sent = parse_message(m.as_smtp_string());
    auto without_bcc = full.names();
    // The expected list is the full form minus one name, so any other header that is lost or moved
    // also fails. Setting f.bcc above is what puts a Bcc entry there to erase.
    without_bcc.erase(std::find(without_bcc.begin(), without_bcc.end(), "Bcc"));
    EXPECT_EQ(sent.names(), without_bcc);
    // Searches the whole text and not just the header names, so the hidden address may not turn up
    // anywhere else either.
    EXPECT_EQ(m.as_smtp_string().find("hidden@example.test"), std::string::npos);
    EXPECT_EQ(m.recipients().back(), "hidden@example.test");
}

// With attachments the outer type becomes multipart/mixed. The text and HTML alternative is its
// first child, and the files follow in the order given.
TEST(MakeEmailMessage, AttachmentsFollowTheAlternativeInOrder) {
    TempDir dir;
    std::string pdf_bytes = "%PDF-1.4\n";
    // Adds every byte value once, including zero, CR and LF, so a changed line end or a cut at a
    // zero byte would show in the comparison.
    for (int i = 0; i < 256; ++i) pdf_bytes += static_cast<char>(i);
    EmailFields f = basic();
    // The names pick different ways to find the type: an upper-case extension, no extension, a
    // name outside ASCII with a known extension, and an unknown extension. The second and fourth
    // fall back to application/octet-stream.
    f.attachments = {dir.write("report.PDF", pdf_bytes), dir.write("notes", "plain notes"),
                     dir.write("Résumé ünïcödé.txt", "cv"), dir.write("data.unknownext", "x")};
    const EmailMessage m = make_email_message(f);
    const std::string text = m.as_string();
    EXPECT_TRUE(is_ascii(text));
    const auto parsed = parse_message(text);
    ASSERT_EQ(parsed.body.content_type, "multipart/mixed");
    // One alternative plus four files makes five. Stopping here on a mismatch protects the indexed
    // reads below.
    ASSERT_EQ(parsed.body.children.size(), 5u);
    EXPECT_EQ(parsed.body.children[0].content_type, "multipart/alternative");
    struct Expected {
        const char* type;
        const char* filename;
        std::string content;
    };
    const Expected expected[] = {
        {"application/pdf", "report.PDF", pdf_bytes},
        {"application/octet-stream", "notes", "plain notes"},
        {"text/plain", "Résumé ünïcödé.txt", "cv"},
        {"application/octet-stream", "data.unknownext", "x"},
    };
    for (int i = 0; i < 4; ++i) {
        // The offset skips the alternative, so expected[0] is compared with child 1 and
        // expected[3] with child 4.
        const auto& part = parsed.body.children[i + 1];
        SCOPED_TRACE(expected[i].filename);
        EXPECT_EQ(part.content_type, expected[i].type);
        // Base64 is expected for the plain text files too, so their bytes pass through without any
        // line end conversion.
        EXPECT_EQ(part.encoding, "base64");
        EXPECT_EQ(part.disposition, "attachment");
        EXPECT_EQ(part.filename, expected[i].filename);
        EXPECT_EQ(part.content, expected[i].content);
    }
    // RFC 2231 form: the name survives readers that know no encoded words in parameters.
    EXPECT_NE(text.find("filename*=UTF-8''R%C3%A9sum%C3%A9"), std::string::npos) << text;
}

// One bad attachment must stop the whole message with an OSError, so mail is not composed with a
// file silently left out.
TEST(MakeEmailMessage, UnreadableAttachmentsFailTheMessage) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.pdf").string();
    // Covers two ways to fail: a path where no file was created, and a directory, which exists but
    // has no file content to read.
    for (const std::string& path : {missing, dir.path().string()}) {
        SCOPED_TRACE(path);
        EmailFields f = basic();
        f.attachments = {path};
        try {
            make_email_message(f);
            ADD_FAILURE() << "built";
        } catch (const OSError& e) {
            // The error must contain the path, so that with several attachments the caller can
            // tell which one failed.
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace orvelle::mail
