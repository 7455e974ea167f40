/*
 * Fills the status panel: machine facts and both services' status texts, then local addresses and
 * discovered servers split into this PC's and conflicting ones. When connected it also adds
 * folders, figures and the table list. RefreshStatus sets the order and logs any failure; the
 * helpers read a StatusSource. A connected refresh also sets the shared DataFolder and
 * BackupFolder.
 */
#include "status/status_panel.h"

#include "core/busy_gate.h"
#include "core/dates.h"
#include "core/event_log.h"
#include "core/shared_state.h"
#include "product/product.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>

namespace hl {
namespace {

constexpr int kMaxAddressLength = 100;

QString Num(int64_t value) { return QString::number(value); }

}  // namespace

QList<LocalAddress> LocalAddresses() {
  QList<LocalAddress> addresses;
  for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
    if (address.isLoopback()) continue;
    QHostAddress plain(address);
    // Dropping the scope id lets an IPv6 address compare equal to a discovered address text.
    plain.setScopeId(QString());
    addresses.append({plain.toString(), address.protocol() == QAbstractSocket::IPv4Protocol});
  }
  return addresses;
}

QString LocalAddressesText(const QList<LocalAddress>& addresses) {
  QString text = "127.0.0.1";
  for (const LocalAddress& address : addresses)
    if (address.ipv4) text += ", " + address.text;
  return text;
}

QString ReverseLookup(const QString& address) {
  QHostInfo info = QHostInfo::fromName(address);
  if (info.error() != QHostInfo::NoError) throw Failure("Reverse lookup of " + address + " failed. " + info.errorString());
  return info.hostName();
}

// 5400 s gives 1.5, shown as "1.50".
QString UpTimeHours(int64_t seconds) { return FixedText(seconds / 3600.0, 2); }

void StatusPanel::RefreshStatus(StatusSource& source) {
  BusySection busy;
  try {
    // Cleared first so a failure before discovery leaves no names from the last refresh.
    serverNames.clear();
    rows.SetValue("Windows Version", WindowsVersionText);
    rows.SetValue("Computer Name", QHostInfo::localHostName());
    rows.SetValue("Server Service", source.ServiceStatusText(product::kServerService));
    rows.SetValue("Monitor Service", source.ServiceStatusText(product::kMonitorService));
    RefreshServerRows(source);
  } catch (const std::exception& e) {
    LogToMainWindow(QString::fromStdString(e.what()), true);
  }
}

void StatusPanel::RefreshServerRows(StatusSource& source) {
  const QList<LocalAddress> local = localAddresses();
  const QString localText = LocalAddressesText(local);
  rows.SetValue("Local IP Addresses", localText);

  serverNames = source.ServerNames(kDiscoveryWaitMs);
  QStringList onThisPc;
  QStringList conflicts;
  QString address = localText;
  for (const QString& name : serverNames) {
    // Text after '@' is capped at 100 characters; address is not reset per name, so a name without
    // '@' reuses the previous address, or the local addresses text for the first.
    int at = name.indexOf(QLatin1Char('@'));
    if (at >= 0) address = name.mid(at + 1, kMaxAddressLength);
    QString entry = name + " (" + reverseLookup(address) + ")";
    // Loopback answers come from this machine too.
    bool isLocal = QHostAddress(address).isLoopback();
    for (const LocalAddress& mine : local) isLocal = isLocal || mine.text == address;
    (isLocal ? onThisPc : conflicts).append(entry);
  }
  if (!onThisPc.isEmpty()) rows.SetValue("Server running on this PC", onThisPc.join(", "));

  if (source.Connected()) {
    // The shared folders end in the separator, however the server holds the alias.
    DataFolder = AddBackslash(source.AliasPath("current"));
    BackupFolder = AddBackslash(source.AliasPath("backup"));
    rows.SetValue("Data folder", DataFolder);
    rows.SetValue("Backup folder", BackupFolder);
    rows.SetValue("Next backup time", FormatIfDated("c", NextBackup));

    ServerStatistics stats;
    // On false the figures fall back to zeros and an empty state.
    if (!source.Statistics(stats)) stats = ServerStatistics();
    rows.SetValue("Server Status", stats.state + ", Clients: " + Num(stats.clients) + ", Sessions: " +
                                       Num(stats.sessions) + ", Databases: " + Num(stats.databases) +
                                       ", Open tables: " + Num(stats.openTables) + ", Open cursors: " +
                                       Num(stats.openCursors));
    rows.SetValue("Memory", "Used: " + Num(stats.memoryUsed) + ", Max: " + Num(stats.memoryLimit));
    int64_t messages = 0;
    if (!source.MessagesHandled(messages)) messages = 0;
    rows.SetValue("Activity", "Messages: " + Num(messages) + ", Up Time: " + UpTimeHours(stats.upTimeSeconds) + " hours");
    RefreshTableList(source);
  }

  if (!conflicts.isEmpty()) {
    QString list = conflicts.join(", ");
    rows.SetValue("ERROR: Uninstall conflicting servers", list);
    // Logged only when the last log view line does not already mention conflicting servers, so
    // refreshes do not repeat it.
    if (!LastLogViewLine().contains("conflicting servers")) LogToMainWindow("Uninstall conflicting servers: " + list, true);
  }
}

void StatusPanel::RefreshTableList(StatusSource& source) {
  QString remembered = selectedTable;
  tables.clear();
  selectedTable.clear();
  tables = source.TableNames("Current");
  if (tables.isEmpty()) return;
  // Keeps the earlier choice while it still exists, otherwise the first table; an empty list
  // leaves no selection.
  selectedTable = tables.contains(remembered) ? remembered : tables.first();
}

}  // namespace hl
