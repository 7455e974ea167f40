#pragma once
// The firewall check: reports in the event log whether the host's firewall filters inbound
// traffic, and writes twelve allow rules (TCP and UDP, in and out) for the database server, the
// monitor program and the monitor service, all in the rule group "Hourloom".
//
// The firewall is the kernel's nftables, reached through platform/firewall.h. Its ruleset is the
// one profile of this host, reported as the public profile. Every base chain at a hook sees each
// packet, so an accept in a table of our own does not undo a drop in the host's own chains. The
// rules are therefore kept in our table `inet hourloom` and also put at the head of every host
// chain at the input or output hook that drops or rejects (by policy or by a rule). Rules are
// found again only by the name in their comment ("name|group|program|service"); nothing else in
// any chain or table is changed or removed. nftables cannot tell programs apart on input, so the
// rules match the port of the database server (HOURLOOM_PORT, else 29420), used for TCP and for
// discovery over UDP: the server's rules open that port (inbound by destination port, outbound by
// source port); the rules of the monitor program and the monitor service let their requests out
// to it (by destination port) and its answers back in (by source port: over TCP only on
// connections they opened, over UDP only datagrams that start as a discovery answer, which comes
// from the server's own address and not from the broadcast address asked). The program and
// service are named in the comment.
//
// Where firewalld manages the host, it rewrites the ruleset on every reload; where a chain the
// rules would go into is one of iptables' own, iptables could no longer list or save it with our
// rules in. In both cases the check writes nothing and says which ports to open with that tool.
//
// HOURLOOM_FIREWALL=off makes the check do nothing at all (tests, and hosts whose firewall is
// looked after by other means).

#include <QString>
#include <QStringList>

namespace hl {

inline constexpr const char* kFirewallGroup = "Hourloom";

// What the check found, for a caller that shows it other than as log lines.
struct FirewallFindings {
  bool enabled = false;  // the host's firewall filters inbound traffic
  QStringList rules;     // the group's rules as listed, when they were
};

// At start-up (both false): logs the profile lines and writes the rules only when they are not
// all in place. From "Check Firewall" (both true): rewrites every rule and lists the group's
// rules under "Firewall Rules:". Any failure ends the check with the single error line
// class name + ":" + message. Never throws. Returns false when it logged an error line.
// `findings`, when given, gets what the log lines said.
bool CheckFirewall(bool rewriteAll, bool listRules, FirewallFindings* findings = nullptr);

// True when HOURLOOM_FIREWALL is "off" (any case).
bool FirewallCheckSwitchedOff();

}  // namespace hl
