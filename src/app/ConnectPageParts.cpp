#include "app/ConnectPageParts.h"

#include "platform/UserDefaults.h"

#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace ConnectPageParts {

namespace {

class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine, shown);
        setToolTip(shown == text() ? QString() : text());
    }
};

}  // namespace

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

QLabel* elidingLabel(QWidget* parent, const QString& objectName) {
    auto* label = new ElidingLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QFont historyButtonFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(13);
    return font;
}

}  // namespace ConnectPageParts
