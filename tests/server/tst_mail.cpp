// Verification mails through a real SMTP server (a local sink): STARTTLS or implicit TLS, with a
// login whose password never stands on the command line; retried while the server is away; never
// sent in the clear or to a server whose certificate is not trusted.
#include "fixture.h"
#include "smtpmailer.h"
#include "smtpsink.h"

#include <cstdlib>
#include <fstream>

namespace
{

struct Registration {
    std::string pendingId;
    std::string email;
};

Registration registerUser(const TestApi& api, const std::string& name)
{
    const std::string email = name + "@example.org";
    const Reply reply =
        api.post("/api/auth/register",
                 {{"username", name}, {"email", email}, {"password", "correct horse " + name}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return {reply.body.value("pending_id", ""), email};
}

std::filesystem::path writePassword(const std::filesystem::path& folder, const std::string& text)
{
    const auto file = folder / "smtp-password";
    std::ofstream(file) << text << "\n";
    return file;
}

} // namespace

class Mail : public ::testing::Test
{
protected:
    std::filesystem::path data() const { return dir.path() / "data"; }

    TempDir dir;
    TestCertificate certificate{dir.path()};
};

TEST_F(Mail, StartTlsWithLoginDeliversTheCodeAndNothingElseKeepsIt)
{
    SmtpSink sink(dir.path() / "inbox", certificate, {false, false, "mailer", "s3cret pass"});
    ServerProcess server(data(),
                         {"--smtp", "smtp://127.0.0.1:" + std::to_string(sink.port()),
                          "--smtp-user", "mailer", "--smtp-password-file",
                          writePassword(dir.path(), "s3cret pass").string(), "--smtp-ca",
                          certificate.cert.string(), "--mail-from", "accounts@example.org"});
    TestApi api(server.port());
    const Registration registration = registerUser(api, "alice");

    const auto mail = sink.waitForMessage();
    ASSERT_TRUE(mail) << server.stderrText();
    EXPECT_NE(mail->find("X-Sink-From: accounts@example.org\r\n"), std::string::npos) << *mail;
    EXPECT_NE(mail->find("X-Sink-To: alice@example.org\r\n"), std::string::npos);
    EXPECT_NE(mail->find("X-Sink-Login: mailer\r\n"), std::string::npos);
    EXPECT_NE(mail->find("From: KestruneAI <accounts@example.org>\r\n"), std::string::npos);
    const std::string code = codeInMail(*mail);
    ASSERT_EQ(code.size(), 6u);
    const Reply verified =
        api.post("/api/auth/verify", {{"pending_id", registration.pendingId}, {"code", code}});
    EXPECT_EQ(verified.status, 200) << verified.raw;

    // The code went to the mail server only: no outbox file, no console or log line has it.
    EXPECT_FALSE(std::filesystem::exists(data() / "outbox"));
    for (const auto& line : server.stdoutLines())
        EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(server.stderrText().find(code), std::string::npos);
    EXPECT_NE(server.firstLine().find("listening"), std::string::npos);
}

TEST_F(Mail, ImplicitTlsWithThePasswordFromTheEnvironment)
{
    SmtpSink sink(dir.path() / "inbox", certificate, {true, false, "mailer", "from-env"});
    setenv("KESTRUNE_SMTP_PASSWORD", "from-env", 1);
    ServerProcess server(data(), {"--smtp", "smtps://127.0.0.1:" + std::to_string(sink.port()),
                                  "--smtp-user", "mailer", "--smtp-ca", certificate.cert.string()});
    unsetenv("KESTRUNE_SMTP_PASSWORD");
    registerUser(TestApi(server.port()), "bob");
    const auto mail = sink.waitForMessage();
    ASSERT_TRUE(mail) << server.stderrText();
    EXPECT_NE(mail->find("X-Sink-Login: mailer\r\n"), std::string::npos);
    EXPECT_NE(mail->find("X-Sink-From: no-reply@kestrune.local\r\n"), std::string::npos);
    EXPECT_EQ(codeInMail(*mail).size(), 6u);
}

TEST_F(Mail, RetriedUntilTheMailServerComesUp)
{
    const int port = unusedPort();
    ServerProcess server(data(), {"--smtp", "smtp://127.0.0.1:" + std::to_string(port), "--smtp-ca",
                                  certificate.cert.string()});
    // The sign-up does not wait for the mail: it is queued and answered at once.
    registerUser(TestApi(server.port()), "carol");
    SmtpSink sink(dir.path() / "inbox", certificate, {false, false, {}, {}, port});
    const auto mail = sink.waitForMessage();
    ASSERT_TRUE(mail) << server.stderrText();
    EXPECT_NE(mail->find("X-Sink-To: carol@example.org\r\n"), std::string::npos);
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST_F(Mail, NeverInTheClearNorToAnUntrustedServerNorWithAWrongPassword)
{
    kestrune::SmtpSettings settings;
    settings.from = "accounts@example.org";
    settings.user = "mailer";
    settings.password = "right";
    settings.caFile = certificate.cert.string();
    settings.attemptTimeout = std::chrono::seconds(10);
    const std::string message = "Subject: test\r\n\r\nhello\r\n";
    {
        SmtpSink sink(dir.path() / "clear", certificate, {false, true, "mailer", "right"});
        settings.url = "smtp://127.0.0.1:" + std::to_string(sink.port());
        kestrune::SmtpMailer mailer(settings, 0);
        EXPECT_NE(mailer.trySend("dave@example.org", message), "");
        EXPECT_TRUE(sink.messages().empty());
    }
    SmtpSink sink(dir.path() / "tls", certificate, {false, false, "mailer", "right"});
    settings.url = "smtp://127.0.0.1:" + std::to_string(sink.port());
    {
        kestrune::SmtpMailer mailer(settings, 0);
        EXPECT_EQ(mailer.trySend("dave@example.org", message), "");
        EXPECT_EQ(sink.messages().size(), 1u);
    }
    settings.password = "wrong";
    {
        kestrune::SmtpMailer mailer(settings, 0);
        EXPECT_NE(mailer.trySend("dave@example.org", message), "");
    }
    settings.password = "right";
    settings.caFile.clear(); // the system's certificates do not know the sink's
    {
        kestrune::SmtpMailer mailer(settings, 0);
        EXPECT_NE(mailer.trySend("dave@example.org", message), "");
    }
    EXPECT_EQ(sink.messages().size(), 1u);
}

TEST(ServerCommandLine, MailSettingsThatCannotWorkAreRefused)
{
    TempDir dir;
    const std::string data = (dir.path() / "data").string();
    const auto refused = [&](std::vector<std::string> args, const std::string& says) {
        // Were the settings taken, the server would stop at once: that file never exists.
        args.insert(args.begin(), {"--data", data, "--listen", "127.0.0.1:0", "--stop-when-missing",
                                   data + "/never"});
        const CommandResult result = runServerCommand(args);
        EXPECT_EQ(result.exitCode, 2) << result.out;
        EXPECT_NE(result.out.find(says), std::string::npos) << result.out;
    };
    refused({"--smtp", "smtp://mailer:secret@127.0.0.1:25"}, "takes no user or password");
    refused({"--smtp", "http://127.0.0.1:25"}, "--smtp expects");
    refused({"--smtp", "smtp://"}, "names no host");
    refused({"--smtp", "smtp://127.0.0.1:25", "--smtp-user", "mailer"}, "needs a password");
    refused({"--smtp-user", "mailer"}, "need --smtp");
    refused({"--mail-from", "not an address"}, "--mail-from expects");
}
