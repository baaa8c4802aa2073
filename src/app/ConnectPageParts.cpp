#include "app/ConnectPageParts.h"

#include "app/DeviceInformationCellView.h"
#include "app/FlatButton.h"
#include "app/TableRowView.h"
#include "core/LanguageManager.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <cmath>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace ConnectPageParts {

namespace {

// Paints the list rows' separator lines (those of TableRowView) under every cell.
class RowSeparatorDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyledItemDelegate::paint(painter, option, index);
        const TableRowView row(index.row());
        painter->save();
        painter->translate(option.rect.topLeft());
        for (const QRectF& line : row.separatorRects(QSizeF(option.rect.size()))) painter->fillRect(line, TableRowView::separatorColor());
        painter->restore();
    }
};

// Cuts a receiver name to its label's width whenever the label is resized.
class NameElider : public QObject {
public:
    static NameElider& shared() {
        static NameElider* elider = new NameElider;
        return *elider;
    }
    static void apply(QLabel* label) {
        const QString full = label->property("fullText").toString();
        const QString shown = label->fontMetrics().elidedText(full, Qt::ElideRight, std::max(label->width(), 1));
        if (label->text() != shown) label->setText(shown);
        label->setToolTip(shown == full ? QString() : full);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            if (auto* label = qobject_cast<QLabel*>(watched)) apply(label);
        return false;
    }
};

}  // namespace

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

void styleListTable(QTableWidget* table, double rowHeight, int secondColumnWidth, int thirdColumnWidth) {
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setMinimumSectionSize(1);
    table->verticalHeader()->setDefaultSectionSize(int(std::ceil(rowHeight)));
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table->setColumnWidth(1, secondColumnWidth);
    table->setColumnWidth(2, thirdColumnWidth);
    table->setItemDelegate(new RowSeparatorDelegate(table));
    table->setStyleSheet("QTableWidget { background: transparent; }"
                         "QTableWidget::item:selected { background: rgb(234,242,250); }");
}

void fillDeviceInformation(DeviceInformationCellView* cell, const QString& name, const QString& address) {
    cell->deviceName->setProperty("fullText", name);
    NameElider::apply(cell->deviceName);
    cell->deviceIp->setText(address);
}

DeviceInformationCellView* deviceInformationCell(const QString& name, const QString& address) {
    auto* cell = new DeviceInformationCellView;
    cell->setObjectName("deviceInformationCellView");
    cell->setContentsMargins(12, 0, 4, 0);
    cell->deviceName->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    cell->deviceName->installEventFilter(&NameElider::shared());
    fillDeviceInformation(cell, name, address);
    return cell;
}

QLabel* textCell(const QString& objectName, const QString& text) {
    QLabel* label = plainLabel(nullptr, objectName);
    QPalette grey = label->palette();
    grey.setColor(QPalette::WindowText, QColor(110, 110, 110));
    label->setPalette(grey);
    label->setContentsMargins(8, 0, 8, 0);
    label->setText(text);
    return label;
}

ConnectCellView* connectCell() {
    auto* cell = new ConnectCellView;
    cell->setObjectName("connectCellView");
    cell->connectButton->setTitle(QVLocalized("ShowDevice_ConnectButton"));
    return cell;
}

QFont historyButtonFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(13);
    return font;
}

}  // namespace ConnectPageParts
