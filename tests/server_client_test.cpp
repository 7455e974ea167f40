// The client components against a real ffsrvice process: connecting, aliases, statistics,
// discovery, lost connections, bad input on the wire and in names.

#include "client/components.h"
#include "protocol/frame.h"
#include "protocol/messages.h"
#include "protocol/requests.h"
#include "tests/server_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <memory>

namespace {

using hlclient::ClientError;
using hltest::ServerProcess;

using ServerClientTest = hltest::ServerFixture;

TEST_F(ServerClientTest, ConnectsInOrderAndAnswersTheProbe) {
  EXPECT_FALSE(session_.Active());
  hlff2::DateTime t;
  EXPECT_NE(session_.GetServerDateTime(t), 0) << "an inactive session cannot probe";
  Connect();
  EXPECT_TRUE(client_.Active());
  EXPECT_TRUE(session_.Active());
  EXPECT_TRUE(engine_.Active());
  auto before = std::chrono::system_clock::now();
  ASSERT_EQ(session_.GetServerDateTime(t), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_LT(std::abs(t.msSinceEpoch - ms), 60'000);

  // Opening a session opens its client on the way.
  hlclient::Client second;
  second.SetClientName("Second");
  second.SetServerEngine(&engine_);
  hlclient::Session s2;
  s2.SetClientName("SECOND");
  s2.SetSessionName("s2");
  s2.Open();
  EXPECT_TRUE(second.Active());
}

TEST_F(ServerClientTest, WrongServerNameAndDisabledTransportAreRefused) {
  transport_.SetServerName("OtherServer@127.0.0.1");
  EXPECT_THROW(client_.Open(), ClientError) << "transport not enabled yet";
  transport_.SetEnabled(true);
  try {
    client_.Open();
    FAIL() << "another server's name was accepted";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("OtherServer"), std::string::npos) << e.what();
  }
  transport_.SetServerName("hourloomserver@127.0.0.1");  // server names match without case
  EXPECT_NO_THROW(client_.Open());
  transport_.SetEnabled(false);
  EXPECT_FALSE(client_.Active()) << "disabling the transport ends its connections";
}

TEST_F(ServerClientTest, AliasesMatchWithoutCaseAndSurviveARestart) {
  Connect();
  std::string folder = data_.path() + "/";
  EXPECT_FALSE(session_.IsAlias("Backup"));
  EXPECT_EQ(session_.GetAliasPath("Backup"), "");
  session_.AddAlias("Backup", folder);
  EXPECT_TRUE(session_.IsAlias("backup"));
  EXPECT_TRUE(session_.IsAlias("BACKUP"));
  EXPECT_EQ(session_.GetAliasPath("backup"), folder);
  EXPECT_THROW(session_.AddAlias("BACKUP", folder), ClientError) << "same name in another case";

  std::string other = data_ / "other/";
  session_.ModifyAlias("backup", "Backup", other);
  EXPECT_EQ(session_.GetAliasPath("Backup"), other);
  EXPECT_THROW(session_.ModifyAlias("nosuch", "nosuch", other), ClientError);

  // Paths up to 255 characters; longer ones and relative ones are refused with a message.
  std::string longest = data_.path() + "/";
  longest += std::string(255 - longest.size(), 'p');
  EXPECT_NO_THROW(session_.AddAlias("Long", longest));
  EXPECT_EQ(session_.GetAliasPath("long"), longest);
  try {
    session_.AddAlias("TooLong", longest + "p");
    FAIL();
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("255"), std::string::npos) << e.what();
  }
  EXPECT_THROW(session_.AddAlias("Relative", "data/here"), ClientError);
  session_.AddAlias("Gone", data_ / "gone/");
  session_.DeleteAlias("GONE");
  EXPECT_FALSE(session_.IsAlias("gone"));
  EXPECT_THROW(session_.DeleteAlias("gone"), ClientError);

  // Restart the server on the same state folder: the aliases are still there.
  server_->Stop();
  server_ = std::make_unique<ServerProcess>(port_, state_.path());
  hlff2::DateTime t;
  EXPECT_NE(session_.GetServerDateTime(t), 0) << "the old connection ended with the old server";
  EXPECT_FALSE(session_.Active());
  session_.Open();
  EXPECT_EQ(session_.GetAliasPath("BACKUP"), other);
  std::vector<std::string> names{"stale"};
  session_.GetAliasNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Backup", "Long"}));
}

// Aliases name folders inside the server's data roots only (here the test's data folder, from the
// settings file the fixture writes), however the path gets out: by name, through "..", or through
// a symbolic link, also one that is swapped in after the alias was added.
TEST_F(ServerClientTest, AliasesOutsideTheDataRootsAreRefusedAndNeverSaved) {
  namespace fs = std::filesystem;
  hltest::TempDir outside;  // a folder of tables the server must not reach
  hltest::WriteFile(outside / "secret.ff2", std::string(8192, 'x'));
  fs::create_directories(data_ / "inside");
  fs::create_symlink(outside.path(), data_ / "way-out");
  Connect();
  session_.AddAlias("Current", data_ / "inside");
  session_.AddAlias("Up", data_ / "inside/../inside/.");  // ".." that stays inside is fine

  const std::string refusals[] = {
      outside.path(),
      "/",
      data_ / "..",
      data_ / "inside/../../" + fs::path(outside.path()).filename().string(),
      data_ / "way-out",
      data_ / "way-out/deeper",
  };
  for (const std::string& path : refusals) {
    try {
      session_.AddAlias("Out", path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const ClientError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("outside the server's data roots ("), std::string::npos) << path << ": " << message;
      EXPECT_NE(message.find(data_.path() + ")"), std::string::npos) << path << ": " << message;
    }
    EXPECT_THROW(session_.ModifyAlias("Current", "Current", path), ClientError) << path;
  }
  // ".." after a folder that does not exist cannot be resolved; taken as text it would hide the
  // link behind it.
  EXPECT_THROW(session_.AddAlias("Out", data_ / "nope/../way-out"), ClientError);
  EXPECT_THROW(session_.AddAlias("Out", data_ / "nope/../way-out/deeper"), ClientError);
  EXPECT_FALSE(session_.IsAlias("Out"));
  EXPECT_EQ(session_.GetAliasPath("Current"), data_ / "inside");
  EXPECT_EQ(hltest::ReadFile(state_ / "aliases.txt").find("way-out"), std::string::npos);
  EXPECT_EQ(hltest::ReadFile(state_ / "aliases.txt").find(outside.path()), std::string::npos);

  // A folder swapped for a link after the alias was added: the alias can no longer be used.
  fs::remove(data_ / "inside");
  fs::create_symlink(outside.path(), data_ / "inside");
  std::vector<std::string> tables;
  try {
    session_.GetTableNames("Current", tables);
    ADD_FAILURE() << "tables listed through a link out of the data roots";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("outside the server's data roots"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(tables.empty());
  hlclient::Database db;
  db.SetSessionName("aSession");
  db.SetDatabaseName("db");
  db.SetAliasName("Current");
  EXPECT_THROW(db.Open(), ClientError);

  // An alias the state file holds (written by an older server, or by hand) that leads out is left
  // out when the server starts.
  server_->Stop();
  hltest::WriteFile(state_ / "aliases.txt", "Old\t" + outside.path() + "\nCurrent\t" + data_.path() + "\n");
  server_ = std::make_unique<ServerProcess>(port_, state_.path());
  hlff2::DateTime t;
  EXPECT_NE(session_.GetServerDateTime(t), 0) << "the old connection ended with the old server";
  session_.Open();
  EXPECT_FALSE(session_.IsAlias("Old"));
  EXPECT_EQ(session_.GetAliasPath("Current"), data_.path());
}

// The alias list is saved through a new file every time: a link in the place of that file, put
// there by someone who may write in the state folder, is replaced, not written through.
TEST_F(ServerClientTest, SavingAliasesWritesThroughNoLink) {
  hltest::TempDir elsewhere;
  const std::string target = elsewhere / "precious";
  hltest::WriteFile(target, "kept\n");
  std::filesystem::create_symlink(target, state_ / "aliases.txt.tmp");
  Connect();
  session_.AddAlias("Current", data_.path());
  EXPECT_EQ(hltest::ReadFile(target), "kept\n");
  EXPECT_EQ(hltest::ReadFile(state_ / "aliases.txt"), "Current\t" + data_.path() + "\n");
}

// Started as root, the server takes data roots only from a settings file that no one but root can
// change: the state folder belongs to the service account, which must not widen what root serves.
TEST_F(ServerClientTest, ARootServerTakesDataRootsOnlyFromASettingsFileOnlyRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a server running as root distrusts its settings file";
  const std::string settings = state_ / "ffsrvice.ini";
  hltest::TempDir more;
  struct Case {
    uid_t owner;
    mode_t mode;
    bool taken;
  } cases[] = {{65534, 0644, false}, {0, 0664, false}, {0, 0646, false}, {0, 0644, true}};
  for (const Case& c : cases) {
    server_->Stop();
    hltest::WriteFile(settings, "[Server]\nDataRoots=" + more.path() + "\n");
    ASSERT_EQ(::chown(settings.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(settings.c_str(), c.mode), 0);
    server_ = std::make_unique<ServerProcess>(port_, state_.path());
    if (!client_.Active()) {
      Connect();
    } else {
      hlff2::DateTime t;
      EXPECT_NE(session_.GetServerDateTime(t), 0) << "the old connection ended with the old server";
      session_.Open();
    }
    const std::string what = "owner " + std::to_string(c.owner) + ", mode " + std::to_string(c.mode);
    if (c.taken) {
      EXPECT_NO_THROW(session_.AddAlias("More", more.path())) << what;
    } else {
      EXPECT_THROW(session_.AddAlias("More", more.path()), ClientError) << what;
    }
  }
}

// The address clients connect to is a setting: loopback 127.0.0.1 by default, another address in
// the settings file, and the command line wins over the file.
TEST_F(ServerClientTest, TheListenAddressIsASetting) {
  using hltest::PortAccepts;
  EXPECT_TRUE(PortAccepts(port_, "127.0.0.1"));
  EXPECT_FALSE(PortAccepts(port_, "127.0.0.2")) << "by default only 127.0.0.1";
  server_->Stop();

  hltest::WriteFile(state_ / "ffsrvice.ini", "; where the terminals connect\n[server]\nlistenaddress = 127.0.0.2\n");
  {
    ServerProcess onFile(port_, state_.path(), {}, {}, "127.0.0.2");
    EXPECT_FALSE(PortAccepts(port_, "127.0.0.1"));
  }
  ServerProcess onCommandLine(port_, state_.path(), {"--listen", "127.0.0.1"});
  EXPECT_FALSE(PortAccepts(port_, "127.0.0.2"));
}

TEST_F(ServerClientTest, StatisticsMoveAsClientsConnect) {
  Connect();
  auto first = engine_.GetServerStatistics();
  EXPECT_EQ(first.state, "Started");
  EXPECT_EQ(first.clients, 1u);
  EXPECT_EQ(first.sessions, 1u);
  EXPECT_GT(first.memoryUsed, 0u);
  EXPECT_GT(first.memoryLimit, 0u);
  uint64_t messages = session_.GetCommandHandlerStatistics(0, 0);

  hlclient::Client other;
  other.SetClientName("other");
  other.SetServerEngine(&engine_);
  hlclient::Session otherSession;
  otherSession.SetClientName("Other");
  otherSession.SetSessionName("otherSession");
  otherSession.Open();
  session_.AddAlias("Current", data_.path());
  hlclient::Database db;
  db.SetSessionName("OTHERSESSION");
  db.SetDatabaseName("db");
  db.SetAliasName("current");
  db.Open();

  auto second = engine_.GetServerStatistics();
  EXPECT_EQ(second.clients, 2u);
  EXPECT_EQ(second.sessions, 2u);
  EXPECT_EQ(second.databases, 1u);
  EXPECT_GT(session_.GetCommandHandlerStatistics(0, 0), messages);
  EXPECT_THROW(session_.GetCommandHandlerStatistics(1, 0), ClientError);

  other.Close();
  EXPECT_FALSE(otherSession.Active());
  EXPECT_FALSE(db.Active()) << "a database goes inactive with its client";
  // The server sees the closed connection a moment later.
  hlclient::ServerStatistics third;
  hltest::WaitUntil([&] {
    third = engine_.GetServerStatistics();
    return third.clients == 1;
  });
  EXPECT_EQ(third.clients, 1u);
  EXPECT_EQ(third.sessions, 1u);
  EXPECT_EQ(third.databases, 0u);
}

TEST_F(ServerClientTest, DiscoveryFindsTheServerOnLoopback) {
  // Only that it is found, so one query that hears it is enough.
  auto names = hltest::DiscoverUntilFound([this] { return transport_.GetServerNames(1500); },
                                          {"HourloomServer@127.0.0.1"}, 1);
  EXPECT_NE(std::find(names.begin(), names.end(), "HourloomServer@127.0.0.1"), names.end())
      << "found: " << ::testing::PrintToString(names);

  // A server of another name on another port answers with its own name only on its port.
  int otherPort = hltest::FreePort();
  hltest::TempDir otherState;
  ServerProcess other(otherPort, otherState.path(), {"--name", "SecondServer"});
  auto found = hltest::DiscoverUntilFound(otherPort, {"SecondServer@127.0.0.1"});
  EXPECT_EQ(found, (std::vector<std::string>{"SecondServer@127.0.0.1"}));
}

TEST_F(ServerClientTest, AKilledServerFailsTheNextCallAndRaisesConnectionLost) {
  Connect();
  client_.SetTimeOut(2000);
  server_->Kill();
  try {
    session_.GetAliasPath("Current");
    FAIL() << "a call to a dead server succeeded";
  } catch (const ClientError& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_EQ(lostEvents_, 1);
  EXPECT_FALSE(client_.Active());
  EXPECT_FALSE(session_.Active());
  // The probe reports it with a code, not an exception.
  hlff2::DateTime t;
  EXPECT_NE(session_.GetServerDateTime(t), 0);
  // Opening again fails while no server answers.
  EXPECT_THROW(client_.Open(), ClientError);
  EXPECT_THROW(session_.Open(), ClientError);
  // And works again once the server is back.
  server_ = std::make_unique<ServerProcess>(port_, state_.path());
  session_.Open();
  EXPECT_EQ(session_.GetServerDateTime(t), 0);
}

TEST_F(ServerClientTest, ARetryFlagSetByTheHandlerReconnectsTheClient) {
  Connect();
  client_.OnConnectionLost = [this](hlclient::Client&, bool& retry) {
    ++lostEvents_;
    retry = true;
  };
  server_->Stop();
  server_ = std::make_unique<ServerProcess>(port_, state_.path());
  // The request on the old connection fails all the same; the client is connected again, and
  // its session must be opened anew.
  EXPECT_THROW(session_.IsAlias("Current"), ClientError);
  EXPECT_EQ(lostEvents_, 1);
  EXPECT_TRUE(client_.Active());
  EXPECT_FALSE(session_.Active());
  session_.Open();
  EXPECT_FALSE(session_.IsAlias("Current"));
}

TEST_F(ServerClientTest, AServerThatStopsAnsweringTimesOut) {
  Connect();
  client_.SetTimeOut(500);
  kill(server_->Pid(), SIGSTOP);
  // Wait until the process is really stopped ("T" in its stat line).
  hltest::WaitUntil([&] {
    std::string stat = hltest::ReadFile("/proc/" + std::to_string(server_->Pid()) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
  });
  hlff2::DateTime t;
  EXPECT_EQ(session_.GetServerDateTime(t), 2);
  EXPECT_EQ(lostEvents_, 1);
  EXPECT_FALSE(session_.Active());
  kill(server_->Pid(), SIGCONT);
}

TEST_F(ServerClientTest, GarbageClosesOnlyThatConnection) {
  Connect();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"text", {'G', 'E', 'T', ' ', '/', '\r', '\n', '\r', '\n'}},
      {"oversized frame", {'H', 'L', 'F', '2', 0xff, 0xff, 0xff, 0x7f}},
      // A well-framed request whose body is cut short.
      {"short body", hlproto::EncodeFrame(hlproto::kHello, 1, {1})},
  };
  for (const auto& c : cases) {
    hltest::RawConnection raw(port_);
    ASSERT_TRUE(raw.Connected());
    auto challenge = raw.Receive();
    ASSERT_TRUE(challenge && challenge->kind == hlproto::kChallenge) << c.what;
    raw.Send(c.bytes);
    // At most one error frame, then the end of the connection.
    auto frame = raw.Receive();
    if (frame) {
      EXPECT_EQ(frame->kind, hlproto::kError) << c.what;
      EXPECT_FALSE(raw.Receive()) << c.what << ": the server must close the connection";
    }
    hlff2::DateTime t;
    EXPECT_EQ(session_.GetServerDateTime(t), 0) << c.what << ": other clients must be served";
  }
  hlclient::Client fresh;
  fresh.SetClientName("fresh");
  fresh.SetServerEngine(&engine_);
  EXPECT_NO_THROW(fresh.Open());
}

TEST_F(ServerClientTest, TableNamesThatLeaveTheFolderAreRefused) {
  Connect();
  std::filesystem::create_directories(data_ / "inner");
  session_.AddAlias("Current", data_ / "inner");
  hltest::WriteFile(data_ / "secret.ff2", std::string(8192, 'x'));
  std::filesystem::create_symlink(data_ / "secret.ff2", data_ / "inner/link.ff2");

  hlclient::Database db;
  db.SetSessionName("aSession");
  db.SetDatabaseName("db");
  db.SetAliasName("Current");
  db.Open();
  for (std::string name : {"../secret", "..", "a/b", "a\\b", "/etc/passwd", "x..y"}) {
    hlclient::Table table;
    table.SetSessionName("aSession");
    table.SetDatabaseName("db");
    table.SetTableName(name);
    try {
      table.Open();
      FAIL() << name << " was opened";
    } catch (const ClientError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid table name"), std::string::npos) << name << ": " << e.what();
    }
    EXPECT_THROW(db.PackTable(name), ClientError) << name;
    EXPECT_THROW(db.DeleteTable(name), ClientError) << name;
  }
  hlclient::Table link;
  link.SetSessionName("aSession");
  link.SetDatabaseName("db");
  link.SetTableName("link");
  try {
    link.Open();
    FAIL() << "a link out of the folder was followed";
  } catch (const ClientError& e) {
    EXPECT_NE(std::string(e.what()).find("outside"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::filesystem::exists(data_ / "secret.ff2"));
  EXPECT_THROW(db.DeleteTable("link"), ClientError);
  EXPECT_TRUE(std::filesystem::exists(data_ / "inner/link.ff2"));
}

// Every request kind with random bodies, each on a fresh connection past Hello: the server
// answers or closes that connection, and keeps serving.
TEST_F(ServerClientTest, RandomRequestBodiesNeverStopTheServer) {
  Connect();
  std::mt19937 random(4242);
  int answered = 0, closed = 0;
  for (uint16_t kind = 1; kind <= 50; ++kind) {
    for (int round = 0; round < 6; ++round) {
      hltest::RawConnection raw(port_);
      ASSERT_TRUE(raw.HelloWithOurKey());
      std::vector<uint8_t> body(random() % 40);
      for (auto& b : body) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
      raw.Send(hlproto::EncodeFrame(kind, 2, body));
      auto reply = raw.Reply();
      EXPECT_FALSE(raw.SawBadFrame()) << "kind " << kind;
      (reply ? answered : closed)++;
      if (reply) {
        EXPECT_TRUE(reply->kind == hlproto::kOk || reply->kind == hlproto::kError) << "kind " << kind;
      }
    }
  }
  EXPECT_GT(closed, 0);
  EXPECT_GT(answered, 0);

  // Every request the protocol defines has a handler: a well-formed body is carried out or
  // refused on its merits, never answered as an unknown request.
  for (uint16_t kind = hlproto::kServerDateTime; kind < hlproto::kOk; ++kind) {
    hlproto::VisitRequestType(kind, [&](auto request) {
      hltest::RawConnection raw(port_);
      ASSERT_TRUE(raw.HelloWithOurKey());
      raw.Send(hlproto::EncodeFrame(kind, 2, hlproto::EncodeBody(request)));
      auto reply = raw.Reply();
      ASSERT_TRUE(reply) << hlproto::KindName(kind) << ": connection closed";
      if (reply->kind == hlproto::kError) {
        EXPECT_EQ(hltest::ErrorText(reply).rfind("Unknown request", 0), std::string::npos) << hlproto::KindName(kind);
      }
    });
  }
  hlff2::DateTime t;
  EXPECT_EQ(session_.GetServerDateTime(t), 0);
  EXPECT_EQ(engine_.GetServerStatistics().state, "Started");
}

}  // namespace
