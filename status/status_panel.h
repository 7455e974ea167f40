#pragma once
// The status panel: what the machine, the two services and the database server look like, as
// rows of a caption and a value, and the list of the server's tables.

#include "status/status_rows.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace hl {

// The server's own figures, as the server reports them.
struct ServerStatistics {
  QString state;
  int64_t clients = 0;
  int64_t sessions = 0;
  int64_t databases = 0;
  int64_t openTables = 0;
  int64_t openCursors = 0;
  int64_t memoryUsed = 0;
  int64_t memoryLimit = 0;
  int64_t upTimeSeconds = 0;
};

// What a refresh reads of the services and the database server.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  virtual QString ServiceStatusText(const QString& serviceName) = 0;
  // Names "name@address" of the database servers answering within `waitMs`.
  virtual QStringList ServerNames(int waitMs) = 0;
  virtual bool Connected() = 0;
  // The server's path for an alias; empty when it has none.
  virtual QString AliasPath(const QString& alias) = 0;
  // False when the server answered with a failure (the figures then show as 0); an exception
  // ends the refresh.
  virtual bool Statistics(ServerStatistics& statistics) = 0;
  virtual bool MessagesHandled(int64_t& messages) = 0;
  virtual QStringList TableNames(const QString& alias) = 0;
};

// This machine's network addresses other than loopback; an address text and whether it is IPv4.
struct LocalAddress {
  QString text;
  bool ipv4 = true;
};
QList<LocalAddress> LocalAddresses();

// "127.0.0.1", then ", " and each IPv4 address in the stack's order.
QString LocalAddressesText(const QList<LocalAddress>& addresses);

// The host name of an address by reverse lookup; throws Failure when the lookup fails.
QString ReverseLookup(const QString& address);

// "Up Time: " figure: seconds as hours with 2 decimals in the locale's form.
QString UpTimeHours(int64_t seconds);

class StatusPanel {
 public:
  static constexpr int kDiscoveryWaitMs = 1500;

  // Fills the rows in their order; a failure ends the refresh there and is logged as an error.
  void RefreshStatus(StatusSource& source);
  // StartAndConnect and StopServer start from an empty panel.
  void Clear() { rows = StatusRows(); }

  StatusRows rows;
  QStringList serverNames;
  QStringList tables;
  QString selectedTable;  // empty when none

  // Replaceable for tests of other machines' servers; ReverseLookup by default.
  std::function<QString(const QString&)> reverseLookup = ReverseLookup;
  std::function<QList<LocalAddress>()> localAddresses = LocalAddresses;

 private:
  void RefreshServerRows(StatusSource& source);
  void RefreshTableList(StatusSource& source);
};

}  // namespace hl
