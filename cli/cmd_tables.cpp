// hloomctl tables [--alias NAME]: the table names of an alias of the database server.
// hloomctl view TABLE [--alias NAME] [--start N] [--count N] [--json]: a table's raw rows.
//
// Both connect to the server on this computer (hlclient::LocalServerName(), HOURLOOM_PORT) with
// the client components and read only; the alias is "Current" unless another is named.
#include "cli/command.h"
#include "client/local_server.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace {

constexpr const char* kClient = "ctlClient";
constexpr const char* kSession = "ctlSession";

// The components of one read-only connection, opened in the usual order.
struct Connection {
  Connection() : c({kClient, kSession, "", ""}, 5000) { c.Connect(); }
  hlclient::LocalServerComponents c;
  hlclient::Session& session = c.session;
};

std::string JsonText(const std::string& s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out << '\\' << c;
    else if (c < 0x20) out << "\\u00" << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    else out << c;
  }
  out << '"';
  return out.str();
}

hlctl::CommandRegistrar tables([](CLI::App& app) {
  auto* alias = new std::string("Current");
  auto* cmd = app.add_subcommand("tables", "List the tables of an alias of the database server");
  cmd->add_option("--alias", *alias, "Server alias (default Current)");
  cmd->callback([alias] {
    try {
      Connection c;
      std::vector<std::string> names;
      c.session.GetTableNames(*alias, names);
      for (const auto& name : names) std::cout << name << '\n';
    } catch (const hlclient::ClientError& e) {
      std::cerr << e.what() << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
    }
  });
});

hlctl::CommandRegistrar view([](CLI::App& app) {
  struct Options {
    std::string table;
    std::string alias = "Current";
    int64_t start = 0;
    int count = 100;
    bool json = false;
  };
  auto* o = new Options;
  auto* cmd = app.add_subcommand("view", "Print the raw rows of a table (read only)");
  cmd->add_option("table", o->table, "Table name")->required();
  cmd->add_option("--alias", o->alias, "Server alias (default Current)");
  cmd->add_option("--start", o->start, "First row, from 0")->check(CLI::NonNegativeNumber);
  cmd->add_option("--count", o->count, "Rows to print (default 100)")->check(CLI::NonNegativeNumber);
  cmd->add_flag("--json", o->json, "Print JSON");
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
      if (o->json) {
        std::cout << "{\"table\":" << JsonText(o->table) << ",\"records\":" << table.RecordCount() << ",\"fields\":[";
        auto types = table.FieldTypeNames();
        for (size_t i = 0; i < fields.size(); ++i)
          std::cout << (i ? "," : "") << "{\"name\":" << JsonText(fields[i]) << ",\"type\":" << JsonText(types[i]) << "}";
        std::cout << "],\"rows\":[";
        for (size_t r = 0; r < rows.size(); ++r) {
          std::cout << (r ? "," : "") << "[";
          for (size_t i = 0; i < rows[r].values.size(); ++i) std::cout << (i ? "," : "") << JsonText(rows[r].values[i]);
          std::cout << "]";
        }
        std::cout << "]}\n";
      } else {
        std::cout << o->table << " Raw Data (read only)\n";
        for (size_t i = 0; i < fields.size(); ++i) std::cout << (i ? "\t" : "") << fields[i];
        std::cout << '\n';
        for (const auto& row : rows) {
          for (size_t i = 0; i < row.values.size(); ++i) std::cout << (i ? "\t" : "") << row.values[i];
          std::cout << '\n';
        }
      }
    } catch (const hlclient::ClientError& e) {
      std::cerr << e.what() << std::endl;
      hlctl::CommandResult() = hlctl::kFailed;
    }
  });
});

}  // namespace
