// The submission against a small SMTP server of the test's own on the loopback interface. It
// speaks just enough SMTP (EHLO, AUTH PLAIN, MAIL, RCPT, DATA, QUIT; never STARTTLS) and keeps
// the transcript.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/sender/sender.hpp"

namespace velmo::sender {
namespace {

// Also the AUTH PLAIN user name: the credentials must decode to NUL, kFrom, NUL, kPassword, and
// MAIL FROM carries kFrom in angle brackets.
constexpr std::string_view kFrom = "no-reply@example.com";
// Searched for in every captured log to show the sender never writes it out.
constexpr std::string_view kPassword = "s3cret-smtp-password";

// The defaults give a server that lists AUTH PLAIN and accepts every recipient; tests override
// fields with designated initializers.
struct serverOptions {
  // Parsed with inet_pton for AF_INET, so it must be an IPv4 literal.
  std::string address = "127.0.0.1";
  bool offer_auth = true;
  // The reply to RCPT TO; 250 accepts.
  std::string rcpt_reply = "250 ok";
};

// Serves exactly one session: the constructor binds an ephemeral port and starts a thread that
// accepts one client. Commands() and Data() join that thread, so they return only after the client
// sends QUIT or closes, or after 10 seconds with no client.
class fakeSMTPServer {
 public:
  explicit fakeSMTPServer(serverOptions opts) : opts_(std::move(opts)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, opts_.address.c_str(), &addr.sin_addr);
    // Only bind and listen success are recorded; tests assert bound() before using port(). A
    // backlog of 1 is enough for the one client.
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // sin_port was left at zero, so the kernel picked a free port, read back by getsockname.
    port_ = ntohs(addr.sin_port);
    // Started last, once listener_ is set, because serveOne reads it.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~fakeSMTPServer() {
    // Joining before close keeps the thread from using a closed listener; with no client this
    // waits for the poll timeout.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  bool bound() const { return bound_; }
  int port() const { return port_; }
  // Waits for the session to end, then returns the command lines the client sent.
  const std::vector<std::string>& Commands() {
    // Joining also makes the thread's writes to commands_ visible to the test thread.
    if (thread_.joinable()) thread_.join();
    return commands_;
  }
  // The message data as received, before the dot terminator.
  const std::string& Data() {
    if (thread_.joinable()) thread_.join();
    return data_;
  }

 private:
  // A small state machine. in_data sends lines to data_ instead of commands_, so message lines are
  // never taken as commands. awaiting_credentials makes the line after a bare "AUTH PLAIN" count
  // as credentials.
  void serveOne() {
    pollfd p{listener_, POLLIN, 0};
    // Guards only against a client that never comes; the tests do not depend on it.
    if (::poll(&p, 1, 10000) != 1) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    send(fd, "220 fake ESMTP\r\n");
    std::string line;
    bool in_data = false;
    bool awaiting_credentials = false;
    while (readLine(fd, line)) {
      if (in_data) {
        // A lone "." ends the data. Dot-stuffed lines such as "..hidden" are kept as received, not
        // unstuffed, so the test sees the wire form.
        if (line == ".") {
          in_data = false;
          send(fd, "250 queued\r\n");
        } else {
          // Each line gets its CRLF back, so data_ matches the bytes sent without the terminator.
          data_ += line + "\r\n";
        }
        continue;
      }
      commands_.push_back(line);
      if (awaiting_credentials) {
        awaiting_credentials = false;
        // The credentials are answered 235 without being checked; the test decodes them from
        // commands_ itself.
        send(fd, "235 ok\r\n");
      } else if (line.starts_with("EHLO")) {
        // The multi-line EHLO form: "250-" continues and "250 " ends the reply.
        send(fd, opts_.offer_auth ? "250-fake\r\n250 AUTH PLAIN\r\n" : "250 fake\r\n");
      } else if (line == "AUTH PLAIN") {
        awaiting_credentials = true;
        send(fd, "334 \r\n");
      } else if (line.starts_with("AUTH PLAIN ")) {
        // The initial-response form is accepted as well; the test reads credentials from either
        // form.
        send(fd, "235 ok\r\n");
      } else if (line.starts_with("MAIL FROM:")) {
        send(fd, "250 ok\r\n");
      } else if (line.starts_with("RCPT TO:")) {
        // Sent for every RCPT, so a 4xx or 5xx option fails each recipient.
        send(fd, opts_.rcpt_reply + "\r\n");
      } else if (line == "DATA") {
        in_data = true;
        send(fd, "354 go ahead\r\n");
      } else if (line == "QUIT") {
        send(fd, "221 bye\r\n");
        break;
      } else {
        // Everything else, STARTTLS included, gets 502, so a sender that needs TLS finds it
        // refused.
        send(fd, "502 not implemented\r\n");
      }
    }
    ::close(fd);
  }

  // One CRLF-terminated line without its CRLF; false at the end of the stream. A bare LF inside
  // the data shows up as part of a line, so the test can see it.
  bool readLine(int fd, std::string& line) {
    // Input is buffered across recv calls, since one chunk may hold several lines or part of one.
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // Close or error ends the session; a partial line left in buffer_ is dropped.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  static void send(int fd, const std::string& text) {
    (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  serverOptions opts_;
  int listener_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::thread thread_;
  std::string buffer_;
  std::vector<std::string> commands_;  // written by the server thread until it ends
  std::string data_;
};

// One kRecipient property per address in the given order, then the subject: to({"a", "b"}) gives
// recipient a, recipient b, subject Welcome.
std::vector<MessageProperty> to(std::initializer_list<std::string> recipients,
                                std::string subject = "Welcome") {
  std::vector<MessageProperty> props;
  for (const auto& r : recipients) props.push_back({std::string(kRecipient), r});
  props.push_back({std::string(kSubject), std::move(subject)});
  return props;
}

// Matches by prefix, so "DATA" is found as a command line on its own.
bool contains(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// With the default empty password the sender is given no credentials.
SMTPOptions options(std::string host, int port, TLSMode tls, std::string password = "") {
  return {.from = std::string(kFrom),
          .host = std::move(host),
          .port = port,
          .password = std::move(password),
          .user_agent = "Velmo Auth",
          .tls = tls,
          .ca_file = ""};
}

TEST(SMTPPlainTextTest, SubmitsToLocalServerWithPlainAuth) {
  fakeSMTPServer server({});
  ASSERT_TRUE(server.bound());
  auto sender =
      NewSMTPPlainText(options("127.0.0.1", server.port(), TLSMode::kNone, std::string(kPassword)));
  logs::LogCapture logs;
  // Bare LFs and a line starting with a dot check the conversion to CRLF and the dot stuffing.
  const std::string body = "Hello there\n.hidden line\nsecond-body-line";

  Status s = sender->Send(Context(), body, to({"ann@example.com", "bob@example.com"}));
  ASSERT_TRUE(s.ok()) << s.text();

  const auto& cmds = server.Commands();
  std::string credentials;
  // The credentials may come as the line after "AUTH PLAIN" or inline after "AUTH PLAIN " (11
  // characters); the last one seen wins.
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (cmds[i] == "AUTH PLAIN" && i + 1 < cmds.size()) credentials = cmds[i + 1];
    if (cmds[i].starts_with("AUTH PLAIN ")) credentials = cmds[i].substr(11);
  }
  // value_or("") turns a failed decode into a plain mismatch.
  EXPECT_EQ(
      Base64Decode(credentials).value_or(""),
      std::string("\0", 1) + std::string(kFrom) + std::string("\0", 1) + std::string(kPassword));
  EXPECT_TRUE(contains(cmds, "MAIL FROM:<no-reply@example.com>"));
  EXPECT_TRUE(contains(cmds, "RCPT TO:<ann@example.com>"));
  EXPECT_TRUE(contains(cmds, "RCPT TO:<bob@example.com>"));

  const std::string& data = server.Data();
  EXPECT_NE(data.find("To: ann@example.com,bob@example.com\r\n"), std::string::npos);
  EXPECT_NE(data.find("Subject: Welcome\r\n"), std::string::npos);
  // Line ends are CRLF on the wire, and a line starting with a dot reaches the server stuffed.
  EXPECT_NE(data.find("Hello there\r\n..hidden line\r\nsecond-body-line\r\n"), std::string::npos);
  for (size_t at = data.find('\n'); at != std::string::npos; at = data.find('\n', at + 1)) {
    // Every LF in the data must follow a CR.
    ASSERT_EQ(data[at - 1], '\r') << "bare line feed at " << at;
  }

  // The exact order of log messages for a successful send.
  EXPECT_EQ(logs.Messages(),
            (std::vector<std::string>{"Sending message", "Sending", "Sent email"}));
  std::string all = logs.All();
  EXPECT_NE(all.find("\"to\":[\"ann@example.com\",\"bob@example.com\"]"), std::string::npos);
  EXPECT_NE(all.find("\"has_attachments\":false"), std::string::npos);
  // The body must not reach the logs; only the recipients and the attachment flag are checked for.
  EXPECT_EQ(all.find("second-body-line"), std::string::npos);
  EXPECT_EQ(all.find(kPassword), std::string::npos);
}

TEST(SMTPPlainTextTest, RefusesBeforeConnecting) {
  // log_lines is the exact number of lines logged: none for a missing recipient, two for each
  // header-value refusal.
  struct Case {
    std::string name;
    std::vector<MessageProperty> props;
    const Error* want;
    size_t log_lines;
  };
  const Case cases[] = {
      {"no recipient", {{"subject", "Hi"}, {"other", "x"}}, &ErrNoRecipient, 0},
      {"line break in recipient", to({"ann@example.com\r\nRCPT TO:<eve@example.com>"}),
       &ErrHeaderValue, 2},
      {"quote in attachment name",
       {{"recipient", "ann@example.com"}, {"attachment", "a\".txt:aGk="}},
       &ErrHeaderValue,
       2},
  };
  // Nothing listens on this port: a connection attempt would fail with ErrSubmit instead.
  auto sender = NewSMTPPlainText(options("127.0.0.1", 1, TLSMode::kNone, std::string(kPassword)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    Status s = sender->Send(Context(), "body", c.props);
    EXPECT_TRUE(Is(s, *c.want)) << s.text();
    EXPECT_EQ(logs.Lines().size(), c.log_lines);
  }
}

TEST(SMTPPlainTextTest, RequiredTLSIsNeverSkipped) {
  // The server offers no STARTTLS, as when an attacker strips it from the greeting: neither the
  // password nor the message may follow, whatever the host.
  struct Case {
    std::string host;
    std::string password;
  };
  const Case cases[] = {{"127.0.0.1", std::string(kPassword)},
                        {"127.0.0.1", ""},
                        {"localhost", std::string(kPassword)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.password.empty() ? " without password" : " with password"));
    // Each case needs a fresh server, because one serves a single session.
    fakeSMTPServer server({});
    ASSERT_TRUE(server.bound());
    auto sender = NewSMTPPlainText(options(c.host, server.port(), TLSMode::kStartTLS, c.password));
    logs::LogCapture logs;

    Status s = sender->Send(Context(), "body", to({"ann@example.com"}));
    // ErrSubmit is expected for every host, loopback included.
    EXPECT_TRUE(Is(s, ErrSubmit)) << s.text();
    // Commands() joins the server thread, so the whole session is in view here.
    for (const auto& cmd : server.Commands()) {
      EXPECT_FALSE(cmd.starts_with("AUTH")) << cmd;
      EXPECT_FALSE(cmd.starts_with("MAIL")) << cmd;
    }
    EXPECT_EQ(logs.All().find(kPassword), std::string::npos);
  }
}

TEST(SMTPPlainTextTest, RefusedRecipientIsFinalOnlyFor5xx) {
  struct Case {
    std::string reply;
    const Error* want;
  };
  // A 5xx reply to RCPT is final (ErrRejected); a 4xx reply is temporary (ErrSubmit); in neither
  // case is DATA sent.
  const Case cases[] = {{"550 no such user", &ErrRejected},
                        {"451 try again later", &ErrSubmit},
                        {"452 mailbox full", &ErrSubmit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Without offered AUTH and without a password, the session goes from EHLO straight to MAIL.
    fakeSMTPServer server({.offer_auth = false, .rcpt_reply = c.reply});
    ASSERT_TRUE(server.bound());
    auto sender = NewSMTPPlainText(options("localhost", server.port(), TLSMode::kNone));
    logs::LogCapture logs;

    Status s = sender->Send(Context(), "body", to({"ghost@example.com"}));
    EXPECT_TRUE(Is(s, *c.want)) << s.text();
    EXPECT_FALSE(contains(server.Commands(), "DATA"));
    EXPECT_EQ(logs.Messages().back(), "Failed sending email");
  }
}

// A refused connection counts as temporary, the same error as a 4xx reply.
TEST(SMTPPlainTextTest, NoConnectionIsTemporary) {
  // Nothing listens on port 1.
  auto sender = NewSMTPPlainText(options("127.0.0.1", 1, TLSMode::kNone));
  Status s = sender->Send(Context(), "body", to({"ann@example.com"}));
  EXPECT_TRUE(Is(s, ErrSubmit)) << s.text();
}

TEST(TLSModeTest, ExplicitOrByHost) {
  struct Case {
    std::string text;
    std::string host;
    std::optional<TLSMode> want;
  };
  // With empty text the host decides: loopback names and addresses give kNone, and anything else
  // gives kStartTLS, even "localhost.example.com". Explicit texts are lowercase only, so
  // "STARTTLS" is refused.
  const Case cases[] = {
      {"", "localhost", TLSMode::kNone},
      {"", "127.0.0.1", TLSMode::kNone},
      {"", "127.9.8.7", TLSMode::kNone},
      {"", "::1", TLSMode::kNone},
      {"", "mail.example.com", TLSMode::kStartTLS},
      {"", "10.0.0.5", TLSMode::kStartTLS},
      {"", "128.0.0.1", TLSMode::kStartTLS},
      {"", "localhost.example.com", TLSMode::kStartTLS},
      {"none", "mail.example.com", TLSMode::kNone},
      {"tls", "localhost", TLSMode::kImplicit},
      {"starttls", "localhost", TLSMode::kStartTLS},
      {"STARTTLS", "localhost", std::nullopt},
      {"ssl", "mail.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' for " + c.host);
    Result<TLSMode> got = ParseTLSMode(c.text, c.host);
    if (!c.want) {
      EXPECT_TRUE(Is(got, ErrTLSMode));
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, *c.want);
    // A round trip: the text for each mode must parse back to that mode even for a non-loopback
    // host, so that text is never empty.
    EXPECT_EQ(ParseTLSMode(TLSModeText(*got), "mail.example.com").value(), *c.want);
  }
}

}  // namespace
}  // namespace velmo::sender
