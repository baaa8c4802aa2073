#include "app/ConnectPageParts.h"

#include "platform/UserDefaults.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace ConnectPageParts {

QString downloadPageUrl() {
    const QString url = UserDefaults::standard().stringForKey("QuorviDownloadPageUrl");
    return url.isEmpty() ? QStringLiteral("https://quorvi.org/download") : url;
}

QIcon icon(const QString& name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(name)); }

void makeWhite(QWidget* page) {
    QPalette p = page->palette();
    p.setColor(QPalette::Window, Qt::white);
    page->setPalette(p);
    page->setAutoFillBackground(true);
}

QLabel* plainLabel(QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace ConnectPageParts
