/*
 * The command's fields live in one static object that SetJsonData merges into; JsonDocument copies
 * it and adds the outcome fields main() owns.
 */
#include "cli/json_output.h"

namespace hlctl {
namespace {

QJsonObject& Data() {
  static QJsonObject data;
  return data;
}

}  // namespace

void SetJsonData(const QJsonObject& fields) {
  for (auto it = fields.begin(); it != fields.end(); ++it) Data().insert(it.key(), it.value());
}

QByteArray JsonDocument(int exitCode, const QStringList& log, const QString& error) {
  QJsonObject document = Data();
  document.insert("ok", exitCode == 0);
  document.insert("exitCode", exitCode);
  document.insert("log", QJsonArray::fromStringList(log));
  // Removing any "error" the command set keeps that name main()'s.
  if (!error.isEmpty()) document.insert("error", error);
  else document.remove("error");
  return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

}  // namespace hlctl
