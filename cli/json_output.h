#pragma once
// The one JSON writer of hloomctl: a command builds its data with Qt's JSON classes and hands it to
// SetJsonData; main() writes the whole document once the command has run (UTF-8, indented, one
// document per run; see command.h).

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <string>

namespace hlctl {

inline QString JsonString(const std::string& text) { return QString::fromStdString(text); }

// Adds `fields` to the command's document (a field of the same name is replaced). The names
// "ok", "exitCode", "log" and "error" belong to main().
void SetJsonData(const QJsonObject& fields);

// The document of a run: the command's data and its outcome. `error` is left out when empty.
QByteArray JsonDocument(int exitCode, const QStringList& log, const QString& error);

}  // namespace hlctl
