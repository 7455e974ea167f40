// hloomctl tables [--alias NAME] [--json]: the table names of an alias of the database server.
// hloomctl view TABLE [--alias NAME] [--start N] [--count N] [--json]: a table's raw rows.
//
// Both connect to the server on this computer (hlclient::LocalServerName(), HOURLOOM_PORT) with
// the client components and read only; the alias is "Current" unless another is named.
#include "cli/command.h"
#include "cli/json_output.h"
#include "cli/terminal.h"
#include "client/local_server.h"
#include "server/server_control.h"

#include <iostream>
#include <limits>
#include <memory>

namespace {

constexpr const char* kClient = "ctlClient";
constexpr const char* kSession = "ctlSession";

// The components of one read-only connection, opened in the usual order.
struct Connection {
  Connection() : c({kClient, kSession, "", ""}, hl::ServerConnection::kClientTimeOutMs) { c.Connect(); }
  hlclient::LocalServerComponents c;
  hlclient::Session& session = c.session;
};

hlctl::CommandRegistrar tables([](CLI::App& app) {
  auto* alias = new std::string("Current");
  auto* cmd = app.add_subcommand("tables", "List the tables of an alias of the database server");
  cmd->add_option("--alias", *alias, "Server alias (default Current)");
  hlctl::OfferJson(cmd, "Print the alias and its table names as JSON");
  cmd->callback([alias] {
    try {
      Connection c;
      std::vector<std::string> names;
      c.session.GetTableNames(*alias, names);
      if (hlctl::JsonOutput()) {
        QJsonArray list;
        for (const auto& name : names) list.append(hlctl::JsonString(name));
        hlctl::SetJsonData({{"alias", hlctl::JsonString(*alias)}, {"tables", list}});
        return;
      }
      for (const auto& name : names) std::cout << hlctl::Printable(name) << '\n';
    } catch (const hlclient::ClientError& e) {
      hlctl::Fail(e.what());
    }
  });
});

hlctl::CommandRegistrar view([](CLI::App& app) {
  struct Options {
    std::string table;
    std::string alias = "Current";
    int64_t start = 0;
    int count = 100;
  };
  auto* o = new Options;
  auto* cmd = app.add_subcommand("view", "Print the raw rows of a table (read only)");
  cmd->add_option("table", o->table, "Table name")->required();
  cmd->add_option("--alias", o->alias, "Server alias (default Current)");
  // Ranges of the options' own types, so that a refusal names a bound a person can read.
  cmd->add_option("--start", o->start, "First row, from 0")
      ->check(CLI::Range(int64_t{0}, std::numeric_limits<int64_t>::max()));
  cmd->add_option("--count", o->count, "Rows to print (default 100)")
      ->check(CLI::Range(0, std::numeric_limits<int>::max()));
  hlctl::OfferJson(cmd, "Print the table's record count, fields and rows as JSON");
  cmd->callback([o] {
    try {
      Connection c;
      hlclient::Table table;
      table.SetSessionName(kSession);
      table.SetDatabaseName(o->alias);
      table.SetTableName(o->table);
      table.SetReadOnly(true);
      table.Open();
      auto fields = table.FieldNames();
      auto rows = table.ReadRows(o->start, o->count);
      if (hlctl::JsonOutput()) {
        using hlctl::JsonString;
        QJsonArray fieldList;
        auto types = table.FieldTypeNames();
        for (size_t i = 0; i < fields.size(); ++i)
          fieldList.append(QJsonObject{{"name", JsonString(fields[i])}, {"type", JsonString(types[i])}});
        QJsonArray rowList;
        for (const auto& row : rows) {
          QJsonArray values;
          for (const auto& value : row.values) values.append(JsonString(value));
          rowList.append(values);
        }
        hlctl::SetJsonData(QJsonObject{{"table", JsonString(o->table)},
                                     {"records", static_cast<qint64>(table.RecordCount())},
                                     {"fields", fieldList},
                                     {"rows", rowList}});
      } else {
        std::cout << hlctl::Printable(o->table) << " Raw Data (read only)\n";
        for (size_t i = 0; i < fields.size(); ++i) std::cout << (i ? "\t" : "") << hlctl::Printable(fields[i]);
        std::cout << '\n';
        for (const auto& row : rows) {
          for (size_t i = 0; i < row.values.size(); ++i) std::cout << (i ? "\t" : "") << hlctl::Printable(row.values[i]);
          std::cout << '\n';
        }
      }
    } catch (const hlclient::ClientError& e) {
      hlctl::Fail(e.what());
    }
  });
});

}  // namespace
