#pragma once
// The about box: product name and version, support links and telephone, and an Ok button.

#include <QDialog>

class QLabel;

namespace hl {

// Contact details of the maker, shown by the about box.
struct SupportContacts {
  static const char* const kMailbox;
  static const char* const kWebSite;
  static const char* const kOrderPage;
  static const char* const kTelephone;
};

class THLAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit THLAboutBox(QWidget* owner);

  // Modal result of the Ok button.
  static constexpr int kOkResult = 2;
  // Modal result when Enter or character 7 closes the box.
  static constexpr int kKeyResult = 1;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QLabel* MakeLink(const QString& url, const QString& caption);
};

}  // namespace hl
