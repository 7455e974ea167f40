// The firewall check against real nftables: each test makes a network namespace of its own,
// loads a host ruleset there and runs the check inside it. Skipped where namespaces or nftables
// cannot be had.
#include "server/firewall_check.h"

#include "platform/firewall.h"
#include "server/firewall_test_util.h"
#include "testing/service_test_util.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace hl {
namespace {

using hltest::FirewallNamespace;
using hltest::LogCapture;
using hltest::ServiceScope;

const QStringList kInNames{"hlServerTCPIn",    "hlServerUDPIn",  "hlServerGUITCPIn",
                           "hlServerGUIUDPIn", "hlMonitorTCPIn", "hlMonitorUDPIn"};
const QStringList kOutNames{"hlServerTCPOut",    "hlServerUDPOut",  "hlServerGUITCPOut",
                            "hlServerGUIUDPOut", "hlMonitorTCPOut", "hlMonitorUDPOut"};
const QString kPort = "31234";

// The listing line of one of our rules, as the check writes it.
QString OurLine(const QString& base, const QString& suffix) {
  const QString program = base == "hlServer" ? "ffsrvice" : base == "hlMonitor" ? "hlmonitor" : "HLoomServer";
  const QString service = base == "hlServer" ? "FF2Service" : base == "hlMonitor" ? "hlMonitorSvc" : "";
  QString line = base + suffix + " Enabled,Allowed " + suffix + " Ports: " + kPort +
                 " Path: " + ProgramFolder + program;
  if (!service.isEmpty()) line += " Service: " + service;
  return line;
}

// The twelve listing lines in the order they are written.
QStringList OurLines() {
  QStringList lines;
  for (const char* base : {"hlServer", "hlServerGUI", "hlMonitor"})
    for (const char* suffix : {"TCPIn", "TCPOut", "UDPIn", "UDPOut"}) lines << OurLine(base, suffix);
  return lines;
}

QStringList ProfileLines(bool on) {
  return {"Public Firewall Profile is active.",
          on ? "Firewall is ON on public profile." : "Firewall is OFF on public profile."};
}

class FirewallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.SkipReason().empty()) GTEST_SKIP() << ns.SkipReason();
  }

  // Runs the check inside the namespace and returns the lines it logged.
  QStringList Check(bool rewrite, bool list, bool withoutNetAdmin = false) {
    LogCapture log;
    FirewallNamespace::Inside inside(ns);
    if (withoutNetAdmin) {
      hltest::WithoutNetAdmin lowered;
      ok = CheckFirewall(rewrite, list);
    } else {
      ok = CheckFirewall(rewrite, list);
    }
    return log.Take();
  }

  // The rules of one chain, in order.
  std::vector<QJsonObject> Rules(const QString& family, const QString& table, const QString& chain) const {
    std::vector<QJsonObject> rules;
    for (const QJsonValue& item : ns.Ruleset()) {
      const QJsonObject rule = item.toObject().value("rule").toObject();
      if (rule.value("family") == family && rule.value("table") == table && rule.value("chain") == chain)
        rules.push_back(rule);
    }
    return rules;
  }

  // The names in the comments of a chain's rules ("-" for a rule without one).
  QStringList Names(const QString& family, const QString& table, const QString& chain) const {
    QStringList names;
    for (const QJsonObject& rule : Rules(family, table, chain)) {
      const QString comment = rule.value("comment").toString();
      names << (comment.isEmpty() ? "-" : comment.section('|', 0, 0));
    }
    return names;
  }

  qint64 HandleOf(const QString& family, const QString& table, const QString& chain, const QString& name) const {
    for (const QJsonObject& rule : Rules(family, table, chain))
      if (rule.value("comment").toString().section('|', 0, 0) == name) return rule.value("handle").toInteger();
    return -1;
  }

  bool Nft(const std::string& command) const { return hltest::RunShell(ns.Exec() + "nft " + command); }

  // Our table holds each of the twelve rules once, in the chain of its direction.
  void ExpectOurTableComplete() const {
    EXPECT_EQ(Names("inet", "hourloom", "input"), kInNames);
    EXPECT_EQ(Names("inet", "hourloom", "output"), kOutNames);
  }

  ServiceScope scope{ProgramForm::Monitor};
  hltest::ScopedEnv switchedOn{"HOURLOOM_FIREWALL", "on"};
  hltest::ScopedEnv port{"HOURLOOM_PORT", kPort.toStdString()};
  FirewallNamespace ns;
  bool ok = false;
};

TEST_F(FirewallCheckTest, TheButtonOnAnEmptyRulesetCreatesTheTwelveRulesAndListsThem) {
  QStringList expected = ProfileLines(false) << "Firewall Rules:" << OurLines();
  EXPECT_EQ(Check(true, true), expected);
  EXPECT_TRUE(ok);
  EXPECT_EQ(expected.at(3), "hlServerTCPIn Enabled,Allowed TCPIn Ports: " + kPort + " Path: " + ProgramFolder +
                                "ffsrvice Service: FF2Service");
  ExpectOurTableComplete();
  // The comment carries every field. The server's rules open its port; the monitor's let its
  // requests out to that port and only the answers back in.
  EXPECT_EQ(Rules("inet", "hourloom", "input").front().value("comment").toString(),
            "hlServerTCPIn|Hourloom|" + ProgramFolder + "ffsrvice|FF2Service");
  const std::string table = hltest::ReadCommand(ns.Exec() + "nft list table inet hourloom");
  const std::string portText = kPort.toStdString();
  for (const auto& [match, name] : std::vector<std::pair<std::string, std::string>>{
           {"tcp dport " + portText + " accept", "hlServerTCPIn"},
           {"tcp sport " + portText + " accept", "hlServerTCPOut"},
           {"udp dport " + portText + " accept", "hlServerUDPIn"},
           {"tcp sport " + portText + " ct state established accept", "hlServerGUITCPIn"},
           {"tcp dport " + portText + " accept", "hlServerGUITCPOut"},
           {"udp sport " + portText + " @th,64,40 0x484c463221 accept", "hlMonitorUDPIn"},
           {"udp dport " + portText + " accept", "hlMonitorUDPOut"}})
    EXPECT_NE(table.find(match + " comment \"" + name + "|"), std::string::npos) << name << "\n" << table;

  // Pressed again: every rule is rewritten where it stands; nothing is added.
  const QJsonArray before = ns.Ruleset();
  EXPECT_EQ(Check(true, true), expected);
  EXPECT_EQ(ns.Ruleset(), before);
}

TEST_F(FirewallCheckTest, StartUpWritesOnlyWhenTheLastRuleIsMissingFromAChain) {
  const std::string dropAllInput =
      "table inet filter { chain input { type filter hook input priority 0; policy drop; }; }\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool writes;
    bool on;
  };
  const Case cases[] = {
      {"all twelve in place", [] {}, false, false},
      {"only hlMonitorUDPOut missing",
       [&] { ASSERT_TRUE(Nft("delete rule inet hourloom output handle " +
                             std::to_string(HandleOf("inet", "hourloom", "output", "hlMonitorUDPOut")))); },
       true, false},
      {"another rule missing: hlMonitorUDPOut alone decides",
       [&] { ASSERT_TRUE(Nft("delete rule inet hourloom input handle " +
                             std::to_string(HandleOf("inet", "hourloom", "input", "hlServerTCPIn")))); },
       false, false},
      {"a host chain that drops, loaded since", [&] { ASSERT_TRUE(ns.Load(dropAllInput)); }, true, true},
      {"the ruleset flushed since", [&] { ASSERT_TRUE(Nft("flush ruleset")); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Nft("flush ruleset"));
    Check(true, false);
    c.prepare();
    const QJsonArray before = ns.Ruleset();
    EXPECT_EQ(Check(false, false), ProfileLines(c.on));
    EXPECT_TRUE(ok);
    if (!c.writes) {
      EXPECT_EQ(ns.Ruleset(), before);
      continue;
    }
    ExpectOurTableComplete();
    if (c.on) {
      EXPECT_EQ(Names("inet", "filter", "input"), kInNames);
    }
  }
}

TEST_F(FirewallCheckTest, ARuleChangedByHandIsRewrittenInPlaceNotDoubled) {
  ASSERT_TRUE(ns.Load("table inet filter { chain input { type filter hook input priority 0; policy drop; }; }\n"));
  Check(true, false);
  // The same name in another case, another port, another action, another program.
  const qint64 ours = HandleOf("inet", "hourloom", "input", "hlServerTCPIn");
  const qint64 host = HandleOf("inet", "filter", "input", "hlServerTCPIn");
  const std::string changed = " tcp dport 1 drop comment \\\"hlservertcpin|Hourloom|/elsewhere/ffsrvice|\\\"";
  ASSERT_TRUE(Nft("\"replace rule inet hourloom input handle " + std::to_string(ours) + changed + "\""));
  ASSERT_TRUE(Nft("\"replace rule inet filter input handle " + std::to_string(host) + changed + "\""));
  ASSERT_EQ(HandleOf("inet", "filter", "input", "hlservertcpin"), host);

  EXPECT_EQ(Check(true, true), ProfileLines(true) << "Firewall Rules:" << OurLines());
  ExpectOurTableComplete();
  EXPECT_EQ(Names("inet", "filter", "input"), kInNames);
  EXPECT_EQ(HandleOf("inet", "hourloom", "input", "hlServerTCPIn"), ours);
  EXPECT_EQ(HandleOf("inet", "filter", "input", "hlServerTCPIn"), host);
  EXPECT_EQ(Rules("inet", "filter", "input").front().value("comment").toString(),
            "hlServerTCPIn|Hourloom|" + ProgramFolder + "ffsrvice|FF2Service");
}

TEST_F(FirewallCheckTest, HostChainsThatDropGetTheRulesAtTheirHeadAndNothingElseChanges) {
  ASSERT_TRUE(ns.Load(R"(
table inet filter {
  chain input { type filter hook input priority 0; policy drop; ct state established,related accept; tcp dport 22 accept comment "ssh"; }
  chain forward { type filter hook forward priority 0; policy drop; }
  chain output { type filter hook output priority 0; policy accept; tcp dport 25 counter; }
  chain helper { tcp dport 80 drop; }
}
table ip6 strict {
  chain out { type filter hook output priority 5; policy accept; meta l4proto udp reject; }
}
)"));
  const auto foreignInput = Rules("inet", "filter", "input");
  const auto foreignStrict = Rules("ip6", "strict", "out");
  const auto untouched = [&] {
    return std::vector<std::vector<QJsonObject>>{Rules("inet", "filter", "forward"), Rules("inet", "filter", "output"),
                                                 Rules("inet", "filter", "helper")};
  };
  const auto untouchedBefore = untouched();

  // Copies in the host's chains read the same as ours: each rule is listed once.
  EXPECT_EQ(Check(true, true), ProfileLines(true) << "Firewall Rules:" << OurLines());
  ExpectOurTableComplete();
  EXPECT_EQ(Names("inet", "filter", "input"), QStringList(kInNames) << "-" << "ssh");
  EXPECT_EQ(Names("ip6", "strict", "out"), QStringList(kOutNames) << "-");
  // The host's own rules keep their place, handle and content.
  auto input = Rules("inet", "filter", "input");
  EXPECT_EQ(std::vector<QJsonObject>(input.begin() + 6, input.end()), foreignInput);
  auto strict = Rules("ip6", "strict", "out");
  EXPECT_EQ(std::vector<QJsonObject>(strict.begin() + 6, strict.end()), foreignStrict);
  EXPECT_EQ(untouched(), untouchedBefore);

  // Once more: the rules stay where they are, once each.
  const QJsonArray before = ns.Ruleset();
  Check(true, false);
  EXPECT_EQ(ns.Ruleset(), before);
}

TEST_F(FirewallCheckTest, RulesOfTheGroupWithOtherNamesAreListedButLeftAlone) {
  ASSERT_TRUE(ns.Load(R"(
table inet custom {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto sctp accept comment "hlCustomSCTP|Hourloom|/opt/custom/agent|";
    tcp dport { 80, 443 } drop comment "hlWebBlock|Hourloom|/opt/web/server|web";
    udp dport 5000 accept comment "hlOther|Elsewhere|/opt/other|";
  }
}
)"));
  const auto foreign = Rules("inet", "custom", "input");
  EXPECT_EQ(Check(true, true), ProfileLines(true)
                                   << "Firewall Rules:" << OurLines()
                                   << "hlCustomSCTP Enabled,Allowed132In Ports: * Path: /opt/custom/agent"
                                   << "hlWebBlock Enabled,Blocked TCPIn Ports: 80,443 Path: /opt/web/server Service: web");
  auto after = Rules("inet", "custom", "input");
  EXPECT_EQ(std::vector<QJsonObject>(after.begin() + 6, after.end()), foreign);
}

// nft prints a comment between double quotes as it is, so a saved ruleset ("nft list ruleset")
// must load again and mean the same: no quote may end the comment early, and the rest of the
// path must not become rules of the host's chain.
TEST_F(FirewallCheckTest, ASavedRulesetLoadsAgainWhateverTheProgramFolder) {
  ASSERT_TRUE(ns.Load("table inet filter { chain input { type filter hook input priority 0; policy drop; }; }\n"));
  const struct {
    QString folder, shownStart, shownEnd;
  } cases[] = {
      {"/opt/" + QString(120, 'd') + "/bin/", " Path: ...d", "/bin/ffsrvice Service: FF2Service"},
      {"/opt/x\"; accept; #\\a|b\nc/", " Path: /opt/x'; accept; #\\a|b?c/", "/ffsrvice Service: FF2Service"},
  };
  const QString saved = ProgramFolder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    ProgramFolder = c.folder;
    const QStringList lines = Check(true, true);
    ProgramFolder = saved;
    ASSERT_EQ(lines.size(), 15);
    const QString start = "hlServerTCPIn Enabled,Allowed TCPIn Ports: " + kPort + c.shownStart;
    EXPECT_TRUE(lines.at(3).startsWith(start)) << lines.at(3).toStdString();
    EXPECT_TRUE(lines.at(3).endsWith(c.shownEnd)) << lines.at(3).toStdString();
    const std::string savedRules = hltest::ReadCommand(ns.Exec() + "nft list ruleset");
    ASSERT_TRUE(Nft("flush ruleset"));
    EXPECT_TRUE(ns.Load(savedRules)) << savedRules;
    ExpectOurTableComplete();
    EXPECT_EQ(Names("inet", "filter", "input"), kInNames) << savedRules;
  }
}

TEST_F(FirewallCheckTest, FailuresGiveOneLineAndWriteNothing) {
  ASSERT_TRUE(ns.Load("table inet filter { chain input { type filter hook input priority 0; policy drop; }; }\n"));
  QJsonArray before = ns.Ruleset();

  // No right to change the firewall.
  QStringList lines = Check(true, true, true);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines.front().startsWith("Error. FirewallError:nftables: ")) << lines.front().toStdString();
  EXPECT_TRUE(lines.front().contains("Operation not permitted")) << lines.front().toStdString();
  EXPECT_FALSE(ok);
  EXPECT_EQ(ns.Ruleset(), before);

  // Switched off: nothing at all.
  {
    hltest::ScopedEnv off("HOURLOOM_FIREWALL", "Off");
    EXPECT_EQ(Check(true, true), QStringList());
    EXPECT_TRUE(ok);
    EXPECT_EQ(ns.Ruleset(), before);
  }

  // A host firewall of another tool: firewalld would throw our rules away at its next reload, and
  // iptables cannot read its own chains once they hold rules of nftables' own (its listing and
  // its saving fail). The tool is named, with the ports to open.
  const struct {
    const char* ruleset;
    const char* says;
    QString command;
  } managers[] = {
      {"table inet firewalld { chain filter_INPUT { type filter hook input priority 10; "
       "policy accept; reject with icmpx admin-prohibited; }; }\n",
       "Error. Firewall rules not written: firewalld manages", "--add-port=" + kPort + "/tcp --add-port=" + kPort + "/udp"},
      {"table ip filter { chain INPUT { type filter hook input priority 0; policy drop; }; "
       "chain OUTPUT { type filter hook output priority 0; policy accept; }; }\n",
       "Error. Firewall rules not written: iptables manages", "iptables -I INPUT -p udp --dport " + kPort + " -j ACCEPT"},
  };
  for (const auto& m : managers) {
    SCOPED_TRACE(m.says);
    ASSERT_TRUE(Nft("flush ruleset"));
    ASSERT_TRUE(ns.Load(m.ruleset));
    before = ns.Ruleset();
    lines = Check(false, false);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.mid(0, 2), ProfileLines(true));
    EXPECT_TRUE(lines.at(2).startsWith(m.says)) << lines.at(2).toStdString();
    EXPECT_TRUE(lines.at(2).contains(m.command)) << lines.at(2).toStdString();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ns.Ruleset(), before);
  }
}

TEST(NftablesSession, AMissingLibraryIsAFailureWithItsName) {
  try {
    platform::NftablesSession session("libhlmissing.so.1");
    FAIL() << "a session without its library";
  } catch (const platform::FirewallError& e) {
    EXPECT_NE(std::string(e.what()).find("libhlmissing.so.1 cannot be loaded"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace hl
