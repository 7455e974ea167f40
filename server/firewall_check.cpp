#include "server/firewall_check.h"

#include "client/components.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "platform/exe_name.h"
#include "platform/firewall.h"
#include "product/product.h"
#include "protocol/messages.h"

#include <cxxabi.h>
#include <netdb.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <vector>

namespace hl {
namespace {

using platform::FirewallError;

// Values as the firewall interface numbers them.
constexpr int kDirectionIn = 1;
constexpr int kDirectionOut = 2;
constexpr int kProtocolTcp = 6;
constexpr int kProtocolUdp = 17;
constexpr int kProtocolAny = 256;
constexpr int kActionBlock = 0;
constexpr int kActionAllow = 1;

const char* const kOurFamily = "inet";
const char* const kOurTable = "hourloom";
// Longer comments are written by the kernel but refused by nft's own parser, so a ruleset saved
// with "nft list ruleset" would no longer load.
constexpr int kMaxCommentBytes = 128;

// One rule set: four rules named base + suffix for one program. The server's rules open its
// port; the rules of the programs that connect to it let their requests out to that port and the
// answers back in.
struct RuleSetDefinition {
  QString base;
  QString program;
  QString service;
  bool serves;
};

struct RuleSuffix {
  const char* suffix;
  int protocol;
  int direction;
};
constexpr RuleSuffix kSuffixes[] = {
    {"TCPIn", kProtocolTcp, kDirectionIn},
    {"TCPOut", kProtocolTcp, kDirectionOut},
    {"UDPIn", kProtocolUdp, kDirectionIn},
    {"UDPOut", kProtocolUdp, kDirectionOut},
};

std::vector<RuleSetDefinition> RuleSets() {
  auto program = [](const char* name) { return ProgramFolder + QString::fromStdString(platform::ExeFileName(name)); };
  return {
      {"hlServer", program(product::kServerProgram), product::kServerService, true},
      {"hlServerGUI", program(product::kMonitorProgram), QString(), false},
      {"hlMonitor", program(product::kMonitorServiceProgram), product::kMonitorService, false},
  };
}

// The rule written last into the chains of one direction: its presence there says the writing
// went through to the end.
QString LastRuleName(int direction) {
  return RuleSets().back().base + (direction == kDirectionIn ? "UDPIn" : "UDPOut");
}

// ---------------------------------------------------------------------------------------------
// Rule comments: "name|group|program|service". The program path may itself hold "|".

struct RuleComment {
  bool valid = false;
  QString name, group, path, service;
};

RuleComment ParseComment(const QString& comment) {
  RuleComment c;
  const QStringList parts = comment.split('|');
  if (parts.size() < 4 || parts.first().isEmpty()) return c;
  c.valid = true;
  c.name = parts.first();
  c.group = parts.at(1);
  c.service = parts.last();
  c.path = parts.mid(2, parts.size() - 3).join('|');
  return c;
}

// nft prints a comment between double quotes with nothing escaped, and a saved ruleset is read
// back from that text: a double quote in the path would end the comment there and make the rest
// of the path rules of the chain. A control character would split the listing line in the event
// log. Both are shown as other characters; the path in a comment is only ever shown.
QString CommentSafe(QString text) {
  for (QChar& c : text) {
    if (c == '"')
      c = '\'';
    else if (c.category() == QChar::Other_Control)
      c = '?';
  }
  return text;
}

QString MakeComment(const QString& name, const QString& path, const QString& service) {
  const QString head = name + "|" + kFirewallGroup + "|";
  const QString tail = "|" + service;
  QString shownPath = CommentSafe(path);
  // A path too long for the comment keeps its end, which names the program.
  while ((head + shownPath + tail).toUtf8().size() > kMaxCommentBytes && shownPath.size() > 3)
    shownPath = "..." + shownPath.mid(4);
  return head + shownPath + tail;
}

// ---------------------------------------------------------------------------------------------
// Reading rules back.

int ProtocolNumber(const QString& name) {
  static const QMap<QString, int> known{{"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"icmpv6", 58}, {"sctp", 132},
                                        {"dccp", 33}, {"udplite", 136}, {"esp", 50}, {"ah", 51}, {"gre", 47}};
  auto it = known.find(name.toLower());
  if (it != known.end()) return *it;
  if (const protoent* entry = getprotobyname(name.toUtf8().constData())) return entry->p_proto;
  return -1;
}

QString ValueText(const QJsonValue& value) {
  if (value.isDouble()) return QString::number(value.toInteger());
  if (value.isString()) return value.toString();
  if (value.isArray()) {
    QStringList items;
    for (const QJsonValue& item : value.toArray()) items << ValueText(item);
    return items.join(',');
  }
  const QJsonObject object = value.toObject();
  if (object.contains("set")) return ValueText(object.value("set"));
  if (object.contains("range")) {
    const QJsonArray range = object.value("range").toArray();
    return ValueText(range.at(0)) + "-" + ValueText(range.at(1));
  }
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

bool HoldsDropOrReject(const QJsonValue& value) {
  if (value.isArray()) {
    for (const QJsonValue& item : value.toArray())
      if (HoldsDropOrReject(item)) return true;
    return false;
  }
  if (!value.isObject()) return false;
  const QJsonObject object = value.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == "drop" || it.key() == "reject") return true;
    if (HoldsDropOrReject(it.value())) return true;
  }
  return false;
}

struct Chain {
  QString family, table, name;
  QString hook;    // empty for a chain that no hook calls
  QString policy;  // of a base chain
  bool filters = false;  // a base chain that drops or rejects, by policy or by a rule
  bool ours = false;
};

struct Rule {
  QString family, table, chain;
  qint64 handle = 0;
  RuleComment comment;
  // What the rule does, in the firewall interface's terms.
  int action = -1;
  int protocol = kProtocolAny;
  QString ports = "*";
};

QString ChainKey(const QString& family, const QString& table, const QString& name) {
  return family + " " + table + " " + name;
}

bool WritableFamily(const QString& family) { return family == "ip" || family == "ip6" || family == "inet"; }

Rule ReadRule(const QJsonObject& object) {
  Rule rule;
  rule.family = object.value("family").toString();
  rule.table = object.value("table").toString();
  rule.chain = object.value("chain").toString();
  rule.handle = object.value("handle").toInteger();
  rule.comment = ParseComment(object.value("comment").toString());
  QString transport;
  int number = -1;
  for (const QJsonValue& item : object.value("expr").toArray()) {
    const QJsonObject statement = item.toObject();
    if (statement.contains("accept")) rule.action = kActionAllow;
    if (statement.contains("drop") || statement.contains("reject")) rule.action = kActionBlock;
    if (!statement.contains("match")) continue;
    const QJsonObject match = statement.value("match").toObject();
    const QJsonObject left = match.value("left").toObject();
    const QJsonValue right = match.value("right");
    if (left.contains("payload")) {
      const QJsonObject payload = left.value("payload").toObject();
      const QString field = payload.value("field").toString();
      if (field == "dport" || field == "sport") {
        transport = payload.value("protocol").toString();
        rule.ports = ValueText(right);
      } else if (field == "protocol" || field == "nexthdr") {
        number = right.isDouble() ? right.toInt() : ProtocolNumber(right.toString());
      }
    } else if (left.contains("meta") && left.value("meta").toObject().value("key").toString() == "l4proto") {
      number = right.isDouble() ? right.toInt() : ProtocolNumber(right.toString());
    }
  }
  if (number >= 0)
    rule.protocol = number;
  else if (!transport.isEmpty())
    rule.protocol = ProtocolNumber(transport);
  if (rule.protocol < 0) rule.protocol = kProtocolAny;
  return rule;
}

// ---------------------------------------------------------------------------------------------
// The policy: the host's ruleset as read, and the writes gathered until Commit.

class FirewallPolicy {
 public:
  FirewallPolicy() : session_(std::make_unique<platform::NftablesSession>()) { Read(); }

  // Inbound traffic is filtered: a base input chain of the host drops or rejects.
  bool FirewallEnabled() const {
    for (const Chain& chain : chains_)
      if (!chain.ours && chain.filters && chain.hook == "input" && WritableFamily(chain.family)) return true;
    return false;
  }

  bool ManagedByFirewalld() const {
    for (const QString& key : tables_)
      if (key.section(' ', 1) == "firewalld") return true;
    return false;
  }

  // A chain the rules would go into is one of iptables' own. iptables reads back only the rules
  // it wrote itself; once its chain holds others it can neither list nor save the table, and a
  // saved firewall loses the table.
  bool ManagedByIptables() const {
    for (int direction : {kDirectionIn, kDirectionOut})
      for (const QString& key : TargetChains(direction))
        if (const Chain* chain = FindChain(key); chain && IsIptablesChain(*chain)) return true;
    return false;
  }

  // True when a rule of that name is in the chain (names compared without regard to case).
  bool FindFirewallRule(const QString& chainKey, const QString& name) const {
    for (const Rule& rule : rules_)
      if (ChainKey(rule.family, rule.table, rule.chain) == chainKey && IsNamed(rule, name)) return true;
    return false;
  }

  // True when every chain the rules go into holds the rule written there last.
  bool RulesInPlace() const {
    for (int direction : {kDirectionIn, kDirectionOut})
      for (const QString& key : TargetChains(direction))
        if (!FindFirewallRule(key, LastRuleName(direction))) return false;
    return true;
  }

  void AddFirewallRuleSet(const RuleSetDefinition& set) {
    for (const RuleSuffix& s : kSuffixes)
      AddFirewallRule(set.base + s.suffix, set.program, set.service, s.direction, s.protocol, set.serves);
  }

  // Every rule of that name, wherever it is, is changed in place; every chain it belongs in and
  // does not hold it yet gets it: our own chains at their end, the host's at their head.
  void AddFirewallRule(const QString& name, const QString& path, const QString& service, int direction, int protocol,
                       bool serves) {
    const QJsonArray expr = RuleExpression(direction, protocol, serves);
    const QString comment = MakeComment(name, path, service);
    for (const Rule& rule : rules_) {
      if (!WritableFamily(rule.family) || !IsNamed(rule, name)) continue;
      QJsonObject body = RuleBody(rule.family, rule.table, rule.chain, expr, comment);
      body.insert("handle", rule.handle);
      replaces_.append(QJsonObject{{"replace", QJsonObject{{"rule", body}}}});
    }
    for (const QString& key : TargetChains(direction)) {
      if (FindFirewallRule(key, name)) continue;
      const Chain* chain = FindChain(key);
      if (!chain || chain->ours) {
        const QString chainName = direction == kDirectionIn ? "input" : "output";
        appends_.append(QJsonObject{{"add", QJsonObject{{"rule", RuleBody(kOurFamily, kOurTable, chainName, expr, comment)}}}});
      } else {
        headInserts_[key].append(
            QJsonObject{{"insert", QJsonObject{{"rule", RuleBody(chain->family, chain->table, chain->name, expr, comment)}}}});
      }
    }
  }

  // Writes what was gathered in one transaction, then reads the ruleset again.
  void Commit() {
    QJsonArray commands;
    if (!tables_.contains(QString(kOurFamily) + " " + kOurTable))
      commands.append(QJsonObject{{"add", QJsonObject{{"table", QJsonObject{{"family", kOurFamily}, {"name", kOurTable}}}}}});
    for (const char* hook : {"input", "output"}) {
      if (FindChain(ChainKey(kOurFamily, kOurTable, hook))) continue;
      QJsonObject chain{{"family", kOurFamily}, {"table", kOurTable}, {"name", hook}, {"type", "filter"},
                        {"hook", hook},         {"prio", 0},          {"policy", "accept"}};
      commands.append(QJsonObject{{"add", QJsonObject{{"chain", chain}}}});
    }
    for (const QJsonValue& c : replaces_) commands.append(c);
    for (const QJsonValue& c : appends_) commands.append(c);
    // Each insert goes to the head, so the last inserted comes first: insert backwards to keep
    // the rules in the order they were written.
    for (const QJsonArray& inserts : headInserts_)
      for (auto it = inserts.end(); it != inserts.begin();) commands.append(*--it);
    replaces_ = {};
    appends_ = {};
    headInserts_.clear();
    session_->Run(QJsonDocument(QJsonObject{{"nftables", commands}}).toJson(QJsonDocument::Compact).toStdString());
    Read();
  }

  // One line per rule of the group: those of our table first, in the order they were written
  // (handles grow with each rule added to a table), then the others in the ruleset's order; a
  // copy that reads the same as a line given already is not repeated.
  QStringList RuleLines() const {
    std::vector<const Rule*> ordered;
    for (const Rule& rule : rules_)
      if (IsOurTable(rule.family, rule.table)) ordered.push_back(&rule);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Rule* a, const Rule* b) { return a->handle < b->handle; });
    for (const Rule& rule : rules_)
      if (!IsOurTable(rule.family, rule.table)) ordered.push_back(&rule);
    QStringList lines;
    QSet<QString> given;
    for (const Rule* rule : ordered) {
      if (!rule->comment.valid || rule->comment.group != kFirewallGroup) continue;
      const QString line = RuleLine(*rule);
      if (given.contains(line)) continue;
      given.insert(line);
      lines << line;
    }
    return lines;
  }

 private:
  static bool IsOurTable(const QString& family, const QString& table) { return family == kOurFamily && table == kOurTable; }
  // iptables keeps its tables by these names and its own chains at the hooks by these.
  static bool IsIptablesChain(const Chain& chain) {
    static const QStringList tables{"filter", "mangle", "raw", "security"};
    return (chain.family == "ip" || chain.family == "ip6") && tables.contains(chain.table) &&
           (chain.name == "INPUT" || chain.name == "OUTPUT");
  }
  static bool IsNamed(const Rule& rule, const QString& name) {
    return rule.comment.valid && rule.comment.name.compare(name, Qt::CaseInsensitive) == 0;
  }

  const Chain* FindChain(const QString& key) const {
    for (const Chain& chain : chains_)
      if (ChainKey(chain.family, chain.table, chain.name) == key) return &chain;
    return nullptr;
  }

  // Our own chain of that direction, then every host chain at its hook that drops or rejects.
  QStringList TargetChains(int direction) const {
    const QString hook = direction == kDirectionIn ? "input" : "output";
    QStringList keys{ChainKey(kOurFamily, kOurTable, hook)};
    for (const Chain& chain : chains_)
      if (!chain.ours && chain.filters && chain.hook == hook && WritableFamily(chain.family))
        keys << ChainKey(chain.family, chain.table, chain.name);
    return keys;
  }

  // The server: inbound by destination port, outbound by source port. A program that connects to
  // it: outbound by destination port, inbound by source port and only as an answer; a bare
  // inbound match on a source port would let anyone through who sends from that port. Over TCP an
  // answer is what comes on a connection of its own (conntrack's "established"). Over UDP the
  // program asks by broadcast, and the servers answer from their own addresses, which conntrack
  // does not take for answers; the datagram must start as a discovery answer does.
  static QJsonArray RuleExpression(int direction, int protocol, bool serves) {
    const bool in = direction == kDirectionIn;
    const QString field = in == serves ? "dport" : "sport";
    QJsonObject payload{{"protocol", protocol == kProtocolTcp ? "tcp" : "udp"}, {"field", field}};
    QJsonObject match{{"op", "=="}, {"left", QJsonObject{{"payload", payload}}}, {"right", hlclient::DefaultPort()}};
    QJsonArray expr{QJsonObject{{"match", match}}};
    if (in && !serves && protocol == kProtocolTcp) {
      QJsonObject answer{{"op", "in"}, {"left", QJsonObject{{"ct", QJsonObject{{"key", "state"}}}}}, {"right", "established"}};
      expr.append(QJsonObject{{"match", answer}});
    } else if (in && !serves) {
      // The bytes after the 8 of the UDP header, read as one big-endian number.
      const std::string start = hlproto::kDiscoveryReplyPrefix;
      qint64 value = 0;
      for (unsigned char c : start) value = value << 8 | c;
      const QJsonObject raw{{"base", "th"}, {"offset", 64}, {"len", static_cast<int>(8 * start.size())}};
      QJsonObject answer{{"op", "=="}, {"left", QJsonObject{{"payload", raw}}}, {"right", value}};
      expr.append(QJsonObject{{"match", answer}});
    }
    expr.append(QJsonObject{{"accept", QJsonValue::Null}});
    return expr;
  }

  static QJsonObject RuleBody(const QString& family, const QString& table, const QString& chain, const QJsonArray& expr,
                              const QString& comment) {
    return QJsonObject{{"family", family}, {"table", table}, {"chain", chain}, {"expr", expr}, {"comment", comment}};
  }

  QString RuleLine(const Rule& rule) const {
    const Chain* chain = FindChain(ChainKey(rule.family, rule.table, rule.chain));
    const int direction = !chain ? 0 : chain->hook == "input" ? kDirectionIn : chain->hook == "output" ? kDirectionOut : 0;
    // 1. the name
    QString line = rule.comment.name + " ";
    // 2. a rule in the ruleset is always in force
    line += "Enabled";
    // 3. the action
    if (rule.action == kActionAllow)
      line += ",Allowed";
    else if (rule.action == kActionBlock)
      line += ",Blocked";
    // 4. the protocol
    if (rule.protocol == kProtocolTcp)
      line += " TCP";
    else if (rule.protocol == kProtocolUdp)
      line += " UDP";
    else
      line += QString::number(rule.protocol);
    // 5. the direction
    if (direction == kDirectionIn)
      line += "In";
    else if (direction == kDirectionOut)
      line += "Out";
    // 6. to 8.
    line += " Ports: " + rule.ports;
    line += " Path: " + rule.comment.path;
    if (!rule.comment.service.isEmpty()) line += " Service: " + rule.comment.service;
    return line;
  }

  void Read() {
    const std::string output = session_->Run(R"({"nftables": [{"list": {"ruleset": null}}]})");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(output), &error);
    if (document.isNull()) throw FirewallError("The nftables ruleset could not be read: " + error.errorString().toStdString());
    tables_.clear();
    chains_.clear();
    rules_.clear();
    for (const QJsonValue& item : document.object().value("nftables").toArray()) {
      const QJsonObject entry = item.toObject();
      if (entry.contains("table")) {
        const QJsonObject t = entry.value("table").toObject();
        tables_.insert(t.value("family").toString() + " " + t.value("name").toString());
      } else if (entry.contains("chain")) {
        const QJsonObject c = entry.value("chain").toObject();
        Chain chain;
        chain.family = c.value("family").toString();
        chain.table = c.value("table").toString();
        chain.name = c.value("name").toString();
        chain.hook = c.value("hook").toString();
        chain.policy = c.value("policy").toString();
        chain.ours = IsOurTable(chain.family, chain.table);
        chain.filters = !chain.hook.isEmpty() && chain.policy == "drop";
        chains_.push_back(chain);
      } else if (entry.contains("rule")) {
        const QJsonObject r = entry.value("rule").toObject();
        rules_.push_back(ReadRule(r));
        if (HoldsDropOrReject(r.value("expr")))
          for (Chain& chain : chains_)
            if (!chain.hook.isEmpty() &&
                ChainKey(chain.family, chain.table, chain.name) == ChainKey(rules_.back().family, rules_.back().table,
                                                                              rules_.back().chain))
              chain.filters = true;
      }
    }
  }

  std::unique_ptr<platform::NftablesSession> session_;
  QSet<QString> tables_;  // "family name"
  std::vector<Chain> chains_;
  std::vector<Rule> rules_;
  QJsonArray replaces_;
  QJsonArray appends_;
  QMap<QString, QJsonArray> headInserts_;
};

QString ClassName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  QString name = status == 0 && demangled ? QString::fromUtf8(demangled) : QString::fromUtf8(type.name());
  std::free(demangled);
  // Without its namespaces, as a class is named in messages.
  const int colons = name.lastIndexOf("::");
  return colons < 0 ? name : name.mid(colons + 2);
}

QString FirewalldLine() {
  const QString port = QString::number(hlclient::DefaultPort());
  return "Firewall rules not written: firewalld manages this host's firewall and would remove them at its next reload. "
         "Open TCP port " + port + " and UDP port " + port + " with firewalld: firewall-cmd --permanent --add-port=" + port +
         "/tcp --add-port=" + port + "/udp && firewall-cmd --reload";
}

QString IptablesLine() {
  const QString port = QString::number(hlclient::DefaultPort());
  return "Firewall rules not written: iptables manages this host's firewall and could no longer list or save its chains "
         "with them in. Open TCP port " + port + " and UDP port " + port + " with iptables (ip6tables likewise): "
         "iptables -I INPUT -p tcp --dport " + port + " -j ACCEPT && iptables -I INPUT -p udp --dport " + port +
         " -j ACCEPT";
}

}  // namespace

bool FirewallCheckSwitchedOff() {
  const char* value = std::getenv("HOURLOOM_FIREWALL");
  return value && QString::fromLocal8Bit(value).compare("off", Qt::CaseInsensitive) == 0;
}

bool CheckFirewall(bool rewriteAll, bool listRules, FirewallFindings* findings) {
  // 1. Nothing at all where the check is switched off.
  if (FirewallCheckSwitchedOff()) return true;
  bool ok = true;
  try {
    // 2. and 3. The policy: the host's ruleset.
    FirewallPolicy policy;
    // 4. and 5. The ruleset is the one profile, the public one.
    Log("Public Firewall Profile is active.");
    Log(policy.FirewallEnabled() ? "Firewall is ON on public profile." : "Firewall is OFF on public profile.");
    if (findings) findings->enabled = policy.FirewallEnabled();
    // 6. The rules, when asked for or not all in place.
    if (rewriteAll || !policy.RulesInPlace()) {
      if (policy.ManagedByFirewalld() || policy.ManagedByIptables()) {
        Log(policy.ManagedByFirewalld() ? FirewalldLine() : IptablesLine(), true);
        ok = false;
      } else {
        for (const RuleSetDefinition& set : RuleSets()) policy.AddFirewallRuleSet(set);
        policy.Commit();
      }
    }
    // 7. The group's rules.
    if (listRules) {
      Log("Firewall Rules:");
      const QStringList lines = policy.RuleLines();
      for (const QString& line : lines) Log(line);
      if (findings) findings->rules = lines;
    }
  } catch (const std::exception& e) {
    // 8.
    Log(ClassName(typeid(e)) + ":" + QString::fromLocal8Bit(e.what()), true);
    ok = false;
  } catch (...) {
    Log("Exception:Unknown failure of the firewall check.", true);
    ok = false;
  }
  return ok;
}

}  // namespace hl
