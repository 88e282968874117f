// The FTP client against a scripted peer, for what only the exact wire shows: the login
// order, accepted codes, reply framing, PWD quoting, the reconnect rule and the commands
// around a stopped transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/test_support.hpp"
#include "remote/ftp_client.hpp"
#include "remote/ftp_fake_server.inc"
#include "remote/ftp_listing.hpp"
#include "remote/ftp_ops.hpp"

namespace qv {
namespace {

using test::FakeFtp;
using test::FakePeer;
using Lines = std::vector<std::string>;

Spec spec_for(int port, std::string user = "", Proto proto = Proto::Ftp) {
  Spec s;
  s.proto = proto;
  s.host = " 127.0.0.1 ";
  s.port = static_cast<std::uint16_t>(port);
  s.user = std::move(user);
  return s;
}

void greet_and_login(FakePeer& p) {
  p.send("220 Fake ready\r\n");
  p.login();
}

std::shared_ptr<FtpConn> open_conn(FakeFtp& f, std::string user = "", std::string password = "") {
  auto c = ftp_connect_task(spec_for(f.port, std::move(user)), Secret(password));
  if (!c.ok()) {
    ADD_FAILURE() << c.error();
    return nullptr;
  }
  return std::shared_ptr<FtpConn>(std::move(c.value()));
}

// The lines after the anonymous login of the first connection.
Lines after_login(FakeFtp& f) {
  const Lines all = f.log();
  return all.size() > 5 ? Lines(all.begin() + 5, all.end()) : Lines{};
}

// Short waits, so a stalled peer costs the tests little.
struct ShortIdle {
  long saved = ftp_timeouts().idle_ms.load();
  explicit ShortIdle(long ms) { ftp_timeouts().idle_ms = ms; }
  ~ShortIdle() { ftp_timeouts().idle_ms = saved; }
};

TEST(FtpLogin, AnonymousNamedAndRefused) {
  {
    FakeFtp f({[](FakePeer& p) {
      greet_and_login(p);
      p.expect("257 \"/pub\" is the current folder");
    }});
    auto c = open_conn(f, "", "ignored-password");
    ASSERT_TRUE(c);
    EXPECT_EQ(*ftp_home_task(c), "/pub");
    EXPECT_EQ(f.log(), (Lines{"#", "USER anonymous", "PASS guestlogin0@", "TYPE I", "OPTS UTF8 ON", "PWD"}));
  }
  {
    // USER answered 230 needs no PASS; a refused OPTS still leaves a usable connection.
    FakeFtp f({[](FakePeer& p) {
      p.send("220 hi\r\n");
      p.expect("230 Come in");
      p.expect("200 Binary");
      p.expect("502 No options");
      p.expect("257 \"/\"");
    }});
    auto c = open_conn(f, "ann", "pw");
    ASSERT_TRUE(c);
    EXPECT_EQ(*ftp_home_task(c), "/");
    EXPECT_EQ(f.log(), (Lines{"#", "USER ann", "TYPE I", "OPTS UTF8 ON", "PWD"}));
  }
  {
    // An empty password still gets its PASS line.
    FakeFtp f({[](FakePeer& p) {
      p.send("220 hi\r\n");
      p.login();
    }});
    ASSERT_TRUE(open_conn(f, "bob", ""));
    EXPECT_EQ(f.log()[2], "PASS ");
  }
  struct Refusal {
    std::string user_reply, pass_reply;
  };
  for (const Refusal& r : {Refusal{"530 No such user", ""}, Refusal{"331 Password", "530 Login incorrect"}}) {
    FakeFtp f({[&](FakePeer& p) {
      p.send("220 hi\r\n");
      p.expect(r.user_reply);
      if (!r.pass_reply.empty()) p.expect(r.pass_reply);
    }});
    auto c = ftp_connect_task(spec_for(f.port, "ann"), Secret("s3cret-pw"));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Wrong user name or password");
  }
}

TEST(FtpLogin, GreetingAndReplyFraming) {
  const std::string host = " 127.0.0.1 ";
  struct Case {
    std::string greeting;
    std::string want;  // empty: the login goes on and succeeds
  };
  const std::string big = "220-" + std::string(kFtpReplyCap, 'x') + "\r\n220 end\r\n";
  const Case cases[] = {
      {"421-Too many users\r\n421 Try later\r\n", "Cannot connect to " + host + ": 421-Too many users\r\n421 Try later"},
      {"220-Welcome\r\n220-more\r\n 220 not the end\r\n220 Ready\r\n", ""},
      {"220-Welcome\r\n221 Bye instead\r\n", "Cannot connect to " + host + ": 220-Welcome\r\n221 Bye instead"},
      {"22\r\n", "Cannot connect to " + host + ": Response contains an invalid syntax"},
      {"2x0 hi\r\n", "Cannot connect to " + host + ": Response contains an invalid syntax"},
      {"220 only LF\n", ""},
      {"", "Cannot connect to " + host + ": Connection error: connection closed before the response"},
      {"220-half\r\n", "Cannot connect to " + host + ": Connection error: connection closed during multiline response"},
      {big, "Cannot connect to " + host + ": Connection error: the server sent a reply larger than 262144 bytes"},
  };
  for (const Case& c : cases) {
    FakeFtp f({[&](FakePeer& p) {
      p.send(c.greeting);
      if (c.want.empty()) p.login();
    }});
    auto r = ftp_connect_task(spec_for(f.port), std::nullopt);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.want) << c.greeting.substr(0, 40);
  }
}

TEST(FtpLogin, AuthTlsRefusedSendsNothingMore) {
  FakeFtp f({[](FakePeer& p) {
    p.send("220 hi\r\n");
    p.expect("500 AUTH not understood");
    std::string l;
    p.line(l);  // logged if the client sent anything more
  }});
  auto r = ftp_connect_task(spec_for(f.port, "", Proto::Ftps), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "TLS: 500 AUTH not understood");
  EXPECT_EQ(f.log(), (Lines{"#", "AUTH TLS"}));
}

TEST(FtpLogin, UnreachableAndUnknownHosts) {
  int port;
  {
    FakeFtp f({});
    port = f.port;
  }
  auto r = ftp_connect_task(spec_for(port), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Cannot connect to  127.0.0.1 : Connection error: Connection refused");
  Spec s = spec_for(21);
  s.host = "no-such-host.invalid";
  auto n = ftp_connect_task(s, std::nullopt);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().rfind("Cannot find no-such-host.invalid: ", 0), 0u) << n.error();
}

TEST(FtpHome, QuotingOfPwd) {
  struct Case {
    std::string reply, want;
    bool ok;
  };
  const Case cases[] = {
      {"257 \"/home/ann\" is your home", "/home/ann", true},
      {"257 \"/a\"\"b\" is \"quoted\" here", "/a\"\"b\" is \"quoted", true},
      {"257 \" spaced \"", " spaced ", true},
      {"257 no quotes at all", "257 no quotes at all", false},
      {"257 one \" only", "257 one \" only", false},
      {"250 \"/x\"", "250 \"/x\"", false},
  };
  for (const Case& c : cases) {
    FakeFtp f({[&](FakePeer& p) {
      greet_and_login(p);
      p.expect(c.reply);
    }});
    auto conn = open_conn(f);
    ASSERT_TRUE(conn);
    auto h = ftp_home_task(conn);
    EXPECT_EQ(h.ok(), c.ok) << c.reply;
    EXPECT_EQ(h.ok() ? *h : h.error(), c.want);
  }
}

TEST(FtpRetry, OneReconnectionOnlyForConnectionFailures) {
  {
    // The server dropped the idle connection: one new login, the rename sent again whole.
    FakeFtp f({[](FakePeer& p) {
                 greet_and_login(p);
                 std::string l;
                 p.line(l);  // RNFR, then the connection closes
               },
               [](FakePeer& p) {
                 greet_and_login(p);
                 p.expect("350 Ready");
                 p.expect("250 Renamed");
               }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    EXPECT_TRUE(ftp_rename_task(c, "/a", "/b").ok());
    const Lines want = {"#", "USER anonymous", "PASS guestlogin0@", "TYPE I", "OPTS UTF8 ON", "RNFR /a",
                        "#", "USER anonymous", "PASS guestlogin0@", "TYPE I", "OPTS UTF8 ON", "RNFR /a", "RNTO /b"};
    EXPECT_EQ(f.log(), want);
  }
  {
    // A refusal never reconnects; RNFR refused sends no RNTO; MKD takes 257 and 200.
    FakeFtp f({[](FakePeer& p) {
      greet_and_login(p);
      p.expect("550 Permission denied");
      p.expect("550 No such file");
      p.expect("350 Ready");
      p.expect("553 Bad name");
      p.expect("257 \"/d\" created");
      p.expect("200 ok");
    }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    EXPECT_EQ(ftp_mkdir_task(c, "/d").error(), "550 Permission denied");
    EXPECT_EQ(ftp_rename_task(c, "/a", "/b").error(), "550 No such file");
    EXPECT_EQ(ftp_rename_task(c, "/a", "/b").error(), "553 Bad name");
    EXPECT_TRUE(ftp_mkdir_task(c, "/d").ok());
    EXPECT_TRUE(ftp_mkdir_task(c, "/e").ok());
    const Lines tail = after_login(f);
    EXPECT_EQ(tail, (Lines{"MKD /d", "RNFR /a", "RNFR /a", "RNTO /b", "MKD /d", "MKD /e"}));
  }
  {
    // The repeated attempt fails again: its own text, and no third attempt. Each session hangs
    // up once it has read the command, so the client always sees the close and never a reset
    // for a command left unread.
    const auto hang_up = [](FakePeer& p) {
      greet_and_login(p);
      std::string command;
      p.line(command);
    };
    FakeFtp f({hang_up, hang_up});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    EXPECT_EQ(ftp_mkdir_task(c, "/d").error(), "Connection error: connection closed before the response");
  }
  {
    // The server is gone by the time of the reconnection.
    FakeFtp f({[](FakePeer& p) { greet_and_login(p); }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto r = ftp_mkdir_task(c, "/d");
    EXPECT_EQ(r.error(), "Cannot connect to  127.0.0.1 : Connection error: Connection refused");
  }
}

TEST(FtpRetry, StalledReplyEndsAfterTheIdleLimit) {
  ShortIdle idle(300);
  FakeFtp f({[](FakePeer& p) {
               greet_and_login(p);
               std::string l;
               p.line(l);
               std::this_thread::sleep_for(std::chrono::milliseconds(450));
             },
             [](FakePeer& p) {
               greet_and_login(p);
               p.expect("257 made");
             }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ftp_mkdir_task(c, "/slow").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(f.log().back(), "MKD /slow");
}

TEST(FtpListing, MlsdFallbackAndForeignPassiveAddress) {
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    p.pasv("10,9,8,7");  // an address elsewhere: only its port is used
    p.expect("500 MLSD not understood");
    p.pasv("10,9,8,7");
    p.expect("150 Here it comes");
    p.data_send("total 1\r\n-rw-r--r-- 1 a b 3 Mar 05 2021 one\r\n");
    p.send("226 Done\r\n");
    p.pasv();
    p.expect("150 Here it comes");
    p.data_send("drwxr-xr-x 1 a b 3 Mar 05 2021 sub\r\n");
    p.send("226 Done\r\n");
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  auto a = ftp_list_task(c, "/pub");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].name, "one");
  EXPECT_FALSE(c->use_mlsd.load());
  auto b = ftp_stat_task(c, {"x", "sub"});
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->has_value());
  EXPECT_TRUE((*b)->is_dir);
  const Lines tail = after_login(f);
  EXPECT_EQ(tail, (Lines{"PASV", "MLSD /pub", "PASV", "LIST /pub", "PASV", "LIST /x"}));
}

TEST(FtpListing, TemporaryMlsdFailureKeepsMlsd) {
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    p.pasv();
    p.expect("450 Busy, try later");
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  EXPECT_EQ(ftp_list_task(c, "/").error(), "450 Busy, try later");
  EXPECT_TRUE(c->use_mlsd.load());
}

TEST(FtpRemove, OrderOfListingsAndDeletes) {
  // /d holds the files a and b: the look-up lists "/", the folder is listed once, each
  // entry is removed from that listing, the folder last.
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    p.pasv();
    p.expect("150 ok");
    p.data_send("type=dir; d\r\ntype=file; other\r\n");
    p.send("226 Done\r\n");
    p.pasv();
    p.expect("150 ok");
    p.data_send("type=file;size=1; a\r\ntype=link; b\r\n");
    p.send("226 Done\r\n");
    p.expect("250 gone");
    p.expect("250 gone");
    p.expect("250 removed");
    p.pasv();
    p.expect("150 ok");
    p.data_send("type=file; other\r\n");
    p.send("226 Done\r\n");
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  EXPECT_TRUE(ftp_remove_task(c, "/d").ok());
  EXPECT_EQ(ftp_remove_task(c, "/missing").error(), "No such file or folder");
  const Lines tail = after_login(f);
  EXPECT_EQ(tail, (Lines{"PASV", "MLSD /", "PASV", "MLSD /d", "DELE /d/a", "DELE /d/b", "RMD /d", "PASV", "MLSD /"}));
}

TEST(FtpTransfers, StoppedTransfersOnTheWire) {
  auto null_counts = [] { return BoundedQueue<std::uint64_t>::make(16); };
  {
    // A cancel before the first block: STOR, ABOR, NOOP, DELE and "Cancelled".
    FakeFtp f({[](FakePeer& p) {
      greet_and_login(p);
      p.pasv();
      p.expect("150 Send it");
      p.expect("226 Aborted");
      p.expect("200 NOOP ok");
      p.expect("250 Deleted");
    }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    test::TempHome home;
    test::write_file(home.sub("up.bin"), "data");
    auto cancel = std::make_shared<OpFlag>();
    cancel->set(true);
    auto [tx, rx] = null_counts();
    EXPECT_EQ(ftp_upload_task(c, home.sub("up.bin"), "/up.bin", cancel, 0, tx).error(), "Cancelled");
    const Lines tail = after_login(f);
    EXPECT_EQ(tail, (Lines{"PASV", "STOR /up.bin", "ABOR", "NOOP", "DELE /up.bin"}));
  }
  {
    // Limit 0: RETR then ABOR at once; 426 then 226 is a good abort, so NOOP follows.
    FakeFtp f({[](FakePeer& p) {
      greet_and_login(p);
      p.pasv();
      p.expect("150 Sending");
      std::string l;
      p.line(l);
      p.send("426 Connection closed; transfer aborted\r\n226 Abort ok\r\n");
      p.expect("200 NOOP ok");
    }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    auto [tx, rx] = BoundedQueue<Bytes>::make(2);
    EXPECT_TRUE(ftp_download_task(c, "/f", 0, std::make_shared<OpFlag>(), tx).ok());
    const Lines tail = after_login(f);
    EXPECT_EQ(tail, (Lines{"PASV", "RETR /f", "ABOR", "NOOP"}));
  }
  {
    // An abort answered 225 failed: a new login instead of NOOP.
    FakeFtp f({[](FakePeer& p) {
                 greet_and_login(p);
                 p.pasv();
                 p.expect("150 Sending");
                 p.expect("225 No transfer to abort");
               },
               [](FakePeer& p) { greet_and_login(p); }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    auto [tx, rx] = BoundedQueue<Bytes>::make(2);
    EXPECT_TRUE(ftp_download_task(c, "/f", 0, std::make_shared<OpFlag>(), tx).ok());
    const Lines log = f.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "#"), 2);
    EXPECT_EQ(std::count(log.begin(), log.end(), "NOOP"), 0);
  }
  {
    // A finished upload with a time sends MFMT; its refusal does not fail the upload.
    FakeFtp f({[](FakePeer& p) {
      greet_and_login(p);
      p.pasv();
      p.expect("150 Send it");
      EXPECT_EQ(p.data_receive(), std::string(300000, 'z'));
      p.send("226 Stored\r\n");
      p.expect("500 MFMT not understood");
    }});
    auto c = open_conn(f);
    ASSERT_TRUE(c);
    test::TempHome home;
    test::write_file(home.sub("up.bin"), std::string(300000, 'z'));
    auto [tx, rx] = null_counts();
    EXPECT_TRUE(ftp_upload_task(c, home.sub("up.bin"), "/up.bin", std::make_shared<OpFlag>(), 1700000000, tx).ok());
    tx.close();
    std::vector<std::uint64_t> counts;
    while (auto n = rx.recv()) counts.push_back(*n);
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{262144, 300000 - 262144}));
    EXPECT_EQ(f.log().back(), "MFMT 20231114221320 /up.bin");
  }
}

TEST(FtpTransfers, MissingLocalFileSendsNothing) {
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    std::string l;
    p.line(l);
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  auto [tx, rx] = BoundedQueue<std::uint64_t>::make(1);
  auto r = ftp_upload_task(c, "/nonexistent/file", "/x", std::make_shared<OpFlag>(), 0, tx);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(f.log().size(), 5u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(FtpMends, CancelStopsAStalledDownload) {
  ShortIdle idle(20000);
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    p.pasv();
    p.expect("150 Sending");
    int c = ::accept(p.data_listener, nullptr, nullptr);
    ::send(c, "0123456789", 10, MSG_NOSIGNAL);  // then nothing more
    std::string l;
    p.line(l);  // ABOR
    ::close(c);
    p.send("226 Aborted\r\n");
    p.expect("200 NOOP ok");
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  auto cancel = std::make_shared<OpFlag>();
  auto [tx, rx] = BoundedQueue<Bytes>::make(2);
  std::thread later([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->set(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ftp_download_task(c, "/f", std::nullopt, cancel, tx).error(), "Cancelled");
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // The block it was filling is not handed on.
  tx.close();
  EXPECT_FALSE(rx.recv());
  EXPECT_EQ(after_login(f), (Lines{"PASV", "RETR /f", "ABOR", "NOOP"}));
}

TEST(FtpMends, ListingCapAndRemovalDepth) {
  // A listing larger than its cap ends with the cap's text, and the connection goes on.
  FakeFtp f({[](FakePeer& p) {
    greet_and_login(p);
    p.pasv();
    p.expect("150 ok");
    p.data_send(std::string(100, 'x'));
    p.send("226 Done\r\n");
    p.expect("257 made");
  }});
  auto c = open_conn(f);
  ASSERT_TRUE(c);
  {
    std::lock_guard lock(c->mu);
    auto r = c->control->retrieve_all("LIST /", 50, "too large");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ftp_error_text(r.failure()), "too large");
  }
  EXPECT_TRUE(ftp_mkdir_task(c, "/m").ok());

  // A server whose every folder holds one more folder: the removal stops at the limit.
  FakeFtp deep({[](FakePeer& p) {
    greet_and_login(p);
    std::string l;
    while (p.line(l)) {
      if (l == "PASV") {
        // pasv() reads its own line; answer the one already read.
        p.buf = "PASV\r\n" + p.buf;
        p.pasv();
      } else {
        p.send("150 ok\r\n");
        p.data_send("type=dir; d\r\n");
        p.send("226 Done\r\n");
      }
    }
  }});
  auto d = open_conn(deep);
  ASSERT_TRUE(d);
  EXPECT_EQ(ftp_remove_task(d, "/d").error(), "The folder tree is too deep to remove (more than 256 levels)");
  const Lines log = deep.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("MLSD", 0) == 0; }), 257);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("RMD", 0) == 0; }), 0);
}

TEST(FtpMends, NoPasswordInAnyText) {
  // A password with a line break is refused before it is sent, in words that do not hold it.
  FakeFtp f({[](FakePeer& p) {
    p.send("220 hi\r\n");
    p.expect("331 Password");
    std::string l;
    p.line(l);
  }});
  auto r = ftp_connect_task(spec_for(f.port, "ann"), Secret("top\r\nsecret"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Connection error: FTP command must not contain CR or LF");
  for (const auto& l : f.log()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace qv
