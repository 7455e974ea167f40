/*
 * Builds a modal box with the product caption in bold, a mail link, web and order-page links, the
 * telephone line and an Ok button. Each link opens through ShellOpen after its encoded href is
 * decoded again. Ok closes the box with kOkResult. Enter, Return or the characters 7 and 13 close
 * it with kKeyResult, and every other key is swallowed.
 */
#include "gui/about_box.h"

#include "core/dialogs.h"
#include "product/product.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace hl {

const char* const SupportContacts::kMailbox = "support@hourloom.example";
const char* const SupportContacts::kWebSite = "https://www.hourloom.example/";
const char* const SupportContacts::kOrderPage = "https://www.hourloom.example/order";
const char* const SupportContacts::kTelephone = "Support: +1 555 0100";

THLAboutBox::THLAboutBox(QWidget* owner) : QDialog(owner) {
  setObjectName("THLAboutBox");
  setWindowTitle(QString("About ") + product::kMonitorTitle);
  setModal(true);

  auto* layout = new QVBoxLayout(this);
  auto* version = new QLabel(product::kMonitorCaption, this);
  version->setObjectName("lblVersion");
  QFont bold = version->font();
  bold.setBold(true);
  version->setFont(bold);
  layout->addWidget(version);

  // The subject is the window title, so it reads "About " followed by the monitor title; MakeLink
  // percent-encodes its spaces.
  QString mail = QString("mailto:") + SupportContacts::kMailbox + "?subject=" + windowTitle();
  layout->addWidget(MakeLink(mail, SupportContacts::kMailbox));
  layout->addWidget(MakeLink(SupportContacts::kWebSite, SupportContacts::kWebSite));
  layout->addWidget(MakeLink(SupportContacts::kOrderPage, "Go to secure purchase page"));
  layout->addWidget(new QLabel(SupportContacts::kTelephone, this));

  auto* ok = new QPushButton("&Ok", this);
  ok->setObjectName("btnOk");
  // Not auto-default, so Enter does not click Ok; keyPressEvent handles it and answers kKeyResult.
  ok->setAutoDefault(false);
  connect(ok, &QPushButton::clicked, this, [this] { done(kOkResult); });
  layout->addWidget(ok, 0, Qt::AlignHCenter);
}

QLabel* THLAboutBox::MakeLink(const QString& url, const QString& caption) {
  auto* label = new QLabel(this);
  // The URL is fully percent-encoded and then HTML-escaped, so quotes and ampersands cannot end
  // the href attribute; the caption is escaped as text.
  label->setText("<a href=\"" + QUrl(url).toString(QUrl::FullyEncoded).toHtmlEscaped() + "\">" + caption.toHtmlEscaped() + "</a>");
  label->setTextFormat(Qt::RichText);
  // linkActivated hands back the encoded href, so it is percent-decoded before the shell gets it.
  connect(label, &QLabel::linkActivated, this, [](const QString& link) { ShellOpen(QUrl::fromPercentEncoding(link.toUtf8())); });
  return label;
}

void THLAboutBox::keyPressEvent(QKeyEvent* event) {
  const QString text = event->text();
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Return arrives both as a key code and as character 13; either one closes with kKeyResult.
  if (enter || text == QString(QChar(7)) || text == QString(QChar(13))) {
    done(kKeyResult);
    return;
  }
  // Every other key, Escape included, leaves the box open.
  event->accept();
}

}  // namespace hl
