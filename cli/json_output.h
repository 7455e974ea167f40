#pragma once
// The one JSON writer of hloomctl: commands build their document with Qt's JSON classes and print
// it here (UTF-8, indented, one document per command).

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <iostream>
#include <string>

namespace hlctl {

inline QString JsonString(const std::string& text) { return QString::fromStdString(text); }

inline void PrintJson(const QJsonObject& document) {
  std::cout << QJsonDocument(document).toJson(QJsonDocument::Indented).toStdString() << std::flush;
}

}  // namespace hlctl
