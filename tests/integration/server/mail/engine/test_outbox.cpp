// The outbox journal of sends: its entries on disk through a send's life, unreadable
// entries, and the recovery that finishes what a killed process left, against the test
// stack's Dovecot and SMTP server.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

#include "integration/server/mail/engine/engine_support.hpp"
#include "orvelle/platform/smtp/client.hpp"
#include "orvelle/server/mail/outbox.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "support/log_capture.hpp"

namespace engine_test {
namespace {

using mail::OutboxSend;

mail::EmailFields fields_for(const std::string& subject, const std::string& to = Mailstack::bob) {
    mail::EmailFields fields;
    fields.from = mail::AddressForm{std::string("Alice Example"), Mailstack::alice};
    fields.to = {mail::AddressForm{std::nullopt, to}};
    fields.subject = subject;
    fields.text = "Hello *Bob*";
    return fields;
}

std::string composed(const std::string& subject) {
    return mail::make_email_message(fields_for(subject)).as_string();
}

// The outbox's file names, sorted.
std::vector<std::string> outbox_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(mail::outbox_dir(), ec))
        out.push_back(item.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// What a send leaves when its process is killed: the entry as it stood.
std::string left_entry(const std::string& account, const std::optional<std::string>& sent_folder,
                       const std::string& message, bool delivered) {
    OutboxSend entry(account, sent_folder, message);
    if (delivered) entry.mark_delivered();
    return entry.id();
}

// Messages in a server folder whose Subject is `subject`.
std::size_t count_subject(Admin& admin, const std::string& folder, const std::string& subject) {
    admin->select_folder(folder);
    const auto found = admin->search({imap::Value::atom("SUBJECT"), imap::Value::str(subject)});
    admin->unselect_folder();
    return found.size();
}

// Messages the SMTP server accepted with this subject.
std::size_t delivered_count(const std::string& subject) {
    std::ifstream in(stack().smtp_log());
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        auto record = nlohmann::json::parse(line);
        if (record.value("event", "") != "message") continue;
        const std::string bytes = orvelle::testing::unbase64(record["data_b64"].get<std::string>());
        if (bytes.find("Subject: " + subject + "\r\n") != std::string::npos) ++n;
    }
    return n;
}

bool logged(const orvelle::testkit::LogCapture& capture, const std::string& level,
            const std::string& part) {
    for (const auto& line : capture.lines())
        if (line.level == level && line.message.find(part) != std::string::npos) return true;
    return false;
}

class OutboxTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        mail::set_outbox_enabled(true);
    }
    void TearDown() override {
        mail::wait_for_outbox_recovery();
        mail::set_outbox_enabled(true);
        EngineTest::TearDown();
    }

    // The account "Work" (alice) with its Sent and Drafts folders, through the settings.
    void use_folders(const std::string& sent, const std::string& drafts,
                     bool save_sent_copies = true) {
        Json folders = Json::object();
        folders["save_sent_copies"] = save_sent_copies;
        folders["sent"] = sent;
        folders["drafts"] = drafts;
        Json accounts = Json::array();
        accounts.push_back(account_record("Work", Mailstack::alice, folders));
        set_settings(Json::object(), accounts);
        mail::reset_accounts();
    }
};

TEST_F(OutboxTest, AnEntryIsPendingThenDeliveredThenGone) {
    const std::string message = composed(unique("Journal"));
    {
        OutboxSend entry("Work", std::string("Sent"), message);
        const fs::path pending = mail::outbox_dir() / (entry.id() + ".pending");
        EXPECT_EQ(outbox_files(), std::vector<std::string>{pending.filename().string()});
        EXPECT_EQ(mode_of(mail::outbox_dir()), 0700u);
        EXPECT_EQ(mode_of(pending), 0600u);
        // a send's own entry is not recovery's to take
        EXPECT_TRUE(mail::read_outbox_entries("Work").empty());

        entry.mark_delivered();
        EXPECT_EQ(outbox_files(), std::vector<std::string>{entry.id() + ".delivered"});
        entry.remove();
        EXPECT_TRUE(outbox_files().empty());
    }

    // Left by killed sends: read back oldest first, byte for byte, for their account only.
    const std::string first = left_entry("Work", std::string("Sent"), message, true);
    const std::string second = left_entry("Work", std::nullopt, message + "x", false);
    const std::string other = left_entry("Home", std::string("Sent"), message, false);
    const auto entries = mail::read_outbox_entries("Work");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, first);
    EXPECT_TRUE(entries[0].delivered);
    EXPECT_EQ(entries[0].account, "Work");
    EXPECT_EQ(entries[0].sent_folder, std::optional<std::string>("Sent"));
    EXPECT_EQ(entries[0].message, message);
    EXPECT_EQ(entries[1].id, second);
    EXPECT_FALSE(entries[1].delivered);
    EXPECT_EQ(entries[1].sent_folder, std::nullopt);
    EXPECT_EQ(entries[1].message, message + "x");
    EXPECT_EQ(outbox_files().size(), 3u);  // reading changes nothing

    // Sends started within one millisecond still come back in the order they were made.
    std::vector<std::string> made;
    for (int i = 0; i < 20; ++i) made.push_back(left_entry("Burst", std::nullopt, message, false));
    std::vector<std::string> read;
    for (const auto& entry : mail::read_outbox_entries("Burst")) read.push_back(entry.id);
    EXPECT_EQ(read, made);
}

TEST_F(OutboxTest, UnreadableEntriesAreSetAsideAndTheRestRead) {
    const std::string message = composed(unique("Readable"));
    const std::string good = left_entry("Work", std::string("Sent"), message, true);
    struct Row {
        const char* name;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"1-empty.pending", ""},
        {"2-no-header-line.pending", "just some bytes"},
        {"3-not-json.delivered", "{account: Work\r\nFrom: a@b\r\n"},
        {"4-cut-short.delivered", R"({"account":"Work","sent_folder":"Sent","size":5000})"
                                  "\nFrom: a@b\r\n"},
        {"5-wrong-types.pending", R"({"account":7,"sent_folder":null,"size":3})"
                                  "\nabc"},
        {"6-no-account.pending", R"({"sent_folder":null,"size":3})"
                                 "\nabc"},
    };
    for (const auto& row : rows) {
        std::ofstream out(mail::outbox_dir() / row.name, std::ios::binary);
        out << row.bytes;
    }
    // a write a kill cut short, too young to be cleared: never read
    { std::ofstream(mail::outbox_dir() / ".9.pending.tmp-abcdef") << "partial"; }

    orvelle::testkit::LogCapture capture;
    const auto entries = mail::read_outbox_entries("Work");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, good);
    EXPECT_EQ(entries[0].message, message);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(fs::exists(mail::outbox_dir() / (std::string(row.name) + ".corrupt")));
        EXPECT_TRUE(logged(capture, "WARNING",
                           std::string("Outbox entry ") + row.name + " cannot be read"));
    }
    EXPECT_TRUE(fs::exists(mail::outbox_dir() / ".9.pending.tmp-abcdef"));
    // set aside once, not again
    EXPECT_EQ(mail::read_outbox_entries("Work").size(), 1u);
    EXPECT_EQ(outbox_files().size(), rows.size() + 2);
}

TEST_F(OutboxTest, RecoveryOnAccountCreationFinishesEachInterruptedSendOnce) {
    struct Row {
        const char* name;
        bool delivered;
        bool save_sent_copies;
        bool copy_on_server;  // the killed send filed its copy just before the end
        std::size_t in_sent;
        std::size_t in_drafts;
    };
    const Row rows[] = {
        {"delivered: its Sent copy is filed", true, true, false, 1, 0},
        {"delivered, its copy already on the server: not filed twice", true, true, true, 1, 0},
        {"delivered with Sent copies off: nothing to file", true, false, false, 0, 0},
        {"never confirmed by the SMTP server: kept in Drafts as not sent", false, true, false, 0,
         1},
        {"never confirmed, already in Drafts: not filed twice", false, true, true, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Admin alice;
        const std::string sent = make_folder(alice, "Sent", 0);
        const std::string drafts = make_folder(alice, "Drafts", 0);
        use_folders(sent, drafts, row.save_sent_copies);
        const std::string subject = unique("Interrupted");
        const std::string message = composed(subject);
        if (row.copy_on_server) alice->append(row.delivered ? sent : drafts, message, {});
        left_entry("Work", row.save_sent_copies ? std::optional<std::string>(sent) : std::nullopt,
                   message, row.delivered);

        orvelle::testkit::LogCapture capture;
        mail::get_account("Work");  // creates the account, which starts the recovery
        mail::wait_for_outbox_recovery();

        EXPECT_EQ(count_subject(alice, sent, subject), row.in_sent);
        EXPECT_EQ(count_subject(alice, drafts, subject), row.in_drafts);
        EXPECT_EQ(delivered_count(subject), 0u);  // recovery never sends
        EXPECT_TRUE(outbox_files().empty());
        EXPECT_EQ(logged(capture, "WARNING",
                         "stopped before the SMTP server confirmed it: reported as not sent"),
                  !row.delivered);
        EXPECT_EQ(logged(capture, "WARNING", std::string("the Sent copy of an interrupted send (")),
                  row.delivered && row.save_sent_copies);
        EXPECT_EQ(logged(capture, "WARNING", "was already in " + sent),
                  row.delivered && row.copy_on_server);
        const std::string filed = row.delivered ? sent : drafts;
        const auto uids = alice.uids(filed);
        if (!uids.empty() && !row.copy_on_server) {
            EXPECT_THAT(alice.flags(filed, uids.back()), ::testing::Contains("\\Seen"));
        }

        // the next start finds nothing left to do
        mail::reset_accounts();
        mail::get_account("Work");
        mail::wait_for_outbox_recovery();
        EXPECT_EQ(count_subject(alice, sent, subject) + count_subject(alice, drafts, subject),
                  row.in_sent + row.in_drafts);
    }
}

TEST_F(OutboxTest, ASendLeavesNoEntryUnlessItsSentCopyFailed) {
    Admin alice;
    Admin bob(Mailstack::bob);
    const std::string sent = make_folder(alice, "Sent", 0);
    const std::string drafts = make_folder(alice, "Drafts", 0);

    // delivered and filed: nothing left
    use_folders(sent, drafts);
    const std::string ok = unique("Journalled send");
    mail::get_account("Work")->send_email(fields_for(ok));
    EXPECT_EQ(delivered_count(ok), 1u);
    EXPECT_EQ(count_subject(alice, sent, ok), 1u);
    EXPECT_TRUE(outbox_files().empty());

    // refused by the SMTP server: the error reaches the user, nothing is left to finish
    const std::string refused = unique("Refused send");
    EXPECT_THROW(
        mail::get_account("Work")->send_email(fields_for(refused, "reject-rcpt@elsewhere.example")),
        orvelle::smtp::SmtpError);
    EXPECT_TRUE(outbox_files().empty());
    EXPECT_EQ(count_subject(alice, sent, refused) + count_subject(alice, drafts, refused), 0u);

    // delivered, but its Sent folder is missing: the failure reaches the user and the
    // delivered entry stays, so the copy is filed once the folder is there
    const std::string missing = unique("MissingSent");
    use_folders(missing, drafts);
    const std::string orphan = unique("Copy failed");
    EXPECT_THROW(mail::get_account("Work")->send_email(fields_for(orphan)), std::exception);
    EXPECT_EQ(delivered_count(orphan), 1u);
    const auto left = outbox_files();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_THAT(left[0], ::testing::EndsWith(".delivered"));
    alice->create_folder(missing);
    mail::reset_accounts();
    mail::get_account("Work");
    mail::wait_for_outbox_recovery();
    EXPECT_EQ(count_subject(alice, missing, orphan), 1u);
    EXPECT_EQ(count_subject(alice, drafts, orphan), 0u);
    EXPECT_TRUE(outbox_files().empty());
}

TEST_F(OutboxTest, RecoveryLeavesLiveSendsOtherAccountsAndFakeModeAlone) {
    Admin alice;
    const std::string sent = make_folder(alice, "Sent", 0);
    const std::string drafts = make_folder(alice, "Drafts", 0);
    use_folders(sent, drafts);
    auto account = mail::get_account("Work");
    const std::string subject = unique("Live");

    {
        OutboxSend live("Work", sent, composed(subject));  // a send in progress in this process
        left_entry("Home", sent, composed(subject), true);
        EXPECT_EQ(mail::recover_outbox(*account), 0);
        EXPECT_EQ(outbox_files().size(), 2u);
    }
    EXPECT_EQ(count_subject(alice, sent, subject) + count_subject(alice, drafts, subject), 0u);

    // fake mode keeps no journal and finishes none
    mail::set_outbox_enabled(false);
    EXPECT_EQ(mail::recover_outbox(*account), 0);
    EXPECT_EQ(outbox_files().size(), 2u);
    const std::string unjournalled = unique("Unjournalled");
    account->send_email(fields_for(unjournalled));
    EXPECT_EQ(outbox_files().size(), 2u);
    EXPECT_EQ(count_subject(alice, sent, unjournalled), 1u);

    // back on, the entry of the send that was live is finished; Home's stays for Home
    mail::set_outbox_enabled(true);
    EXPECT_EQ(mail::recover_outbox(*account), 1);
    EXPECT_EQ(count_subject(alice, drafts, subject), 1u);
    ASSERT_EQ(outbox_files().size(), 1u);
}

}  // namespace
}  // namespace engine_test
