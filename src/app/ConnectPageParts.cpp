/*
 * Builds and styles the widgets that the connect pages place in their layouts: the address row,
 * labels, buttons, the three-column list table and its cells. Widgets built without a parent and
 * the returned layouts belong to nobody until the caller installs them. Colours go mostly through
 * palettes, so a plain widget also needs its background fill switched on. A receiver's name is
 * kept whole in its label's "fullText" property, and a shared event filter cuts the visible text
 * again on each resize.
 */
#include "app/ConnectPageParts.h"

#include "core/LanguageManager.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"
#include "ui/DeviceInformationCellView.h"
#include "ui/FlatButton.h"
#include "ui/TableRowView.h"
#include "ui/TextFieldExpand.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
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
    // The base class paints first, so the lines lie over the cell's background and selection
    // colour. The separator rectangles are computed from the cell's size alone, hence the shift to
    // the cell's corner; save and restore keep that shift from reaching the next cell, which uses
    // the same painter.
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
    // Created on first use and never deleted, so the filter outlives the labels it is installed
    // on.
    static NameElider& shared() {
        static NameElider* elider = new NameElider;
        return *elider;
    }
    // Works from the stored full name, not from the label's text, which may already be cut;
    // otherwise a widened label could never regain its missing letters. The tooltip carries the
    // full name only while it is cut and is emptied once it fits. A width of 0 is treated as 1.
    static void apply(QLabel* label) {
        const QString full = label->property("fullText").toString();
        const QString shown = label->fontMetrics().elidedText(full, Qt::ElideRight, std::max(label->width(), 1));
        if (label->text() != shown) label->setText(shown);
        label->setToolTip(shown == full ? QString() : full);
    }

protected:
    // The label already has its new width when the resize event arrives. Returning false lets the
    // label handle the event as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize)
            if (auto* label = qobject_cast<QLabel*>(watched)) apply(label);
        return false;
    }
};

}  // namespace

// A bare name is enough: "ic_connect_arrow" becomes ":/icons/ic_connect_arrow.svg" in the
// resources.
QIcon icon(const QString& name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(name)); }

void makeWhite(QWidget* page) {
    QPalette p = page->palette();
    p.setColor(QPalette::Window, Qt::white);
    page->setPalette(p);
    page->setAutoFillBackground(true);
}

// Plain text format shows markup characters in a name or message literally, where QLabel would
// otherwise guess at rich text.
QLabel* plainLabel(QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The widgets are children of the page, but the returned layout has no parent yet and must be
// added to the page's own. The empty-input tip is not in that layout, so the caller places it
// separately.
AddressRow addressRow(QWidget* page, const QString& fieldName, const QString& lineName, const QString& buttonName,
                      const QString& tipName) {
    AddressRow row{};
    row.field = new TextFieldExpand(page);
    row.field->setObjectName(fieldName);
    row.field->setFrame(false);
    row.field->setFixedSize(260, 30);
    QFont fieldFont = row.field->font();
    fieldFont.setPointSizeF(14);
    row.field->setFont(fieldFont);
    QPalette black = row.field->palette();
    black.setColor(QPalette::Text, Qt::black);
    black.setColor(QPalette::Base, Qt::white);
    row.field->setPalette(black);

    row.line = new QWidget(page);
    row.line->setObjectName(lineName);
    // The line is 40 pixels wider than the 260-pixel field, which the column centres, so it
    // reaches 20 pixels past the field on each side.
    row.line->setFixedSize(300, 1);
    row.line->setAutoFillBackground(true);
    QPalette grey = row.line->palette();
    grey.setColor(QPalette::Window, QColor(200, 204, 206));
    row.line->setPalette(grey);

    row.button = new ButtonExpand(page);
    row.button->setObjectName(buttonName);
    row.button->setIconSize(QSize(30, 30));
    // The arrow points the way the text runs: mirrored in right-to-left languages.
    ButtonExpand* go = row.button;
    // The lambda captures the button pointer and not the local row, so it stays usable after this
    // function returns.
    AppStyle::followLayoutDirection(go, [go] {
        const QIcon arrow = icon(QStringLiteral("ic_connect_arrow"));
        if (go->layoutDirection() == Qt::LeftToRight) {
            go->setIcon(arrow);
            return;
        }
        // Mirroring needs a bitmap, so the arrow is drawn at twice the icon size (60 by 60 for 30
        // by 30) to stay sharp on dense screens, then flipped horizontally only.
        const QImage drawn = arrow.pixmap(go->iconSize() * 2).toImage();
        go->setIcon(QIcon(QPixmap::fromImage(drawn.mirrored(true, false))));
    });
    row.button->setFixedSize(34, 34);

    row.emptyTip = plainLabel(page, tipName);
    QPalette red = row.emptyTip->palette();
    red.setColor(QPalette::WindowText, noNetworkTitleColor());
    row.emptyTip->setPalette(red);
    row.emptyTip->setAlignment(Qt::AlignCenter);
    // An explicitly hidden child stays hidden when the page is shown, until someone shows it.
    row.emptyTip->hide();

    auto* layout = new QHBoxLayout;
    layout->setSpacing(8);
    layout->addStretch();
    auto* fieldColumn = new QVBoxLayout;
    fieldColumn->setSpacing(2);
    fieldColumn->addWidget(row.field);
    fieldColumn->addWidget(row.line);
    layout->addLayout(fieldColumn);
    layout->addWidget(row.button, 0, Qt::AlignVCenter);
    layout->addStretch();
    row.layout = layout;
    return row;
}

QLabel* titleLabel(QWidget* parent, const QString& objectName, double pointSize) {
    QLabel* label = plainLabel(parent, objectName);
    QFont font = label->font();
    font.setPointSizeF(pointSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

QToolButton* iconButton(QWidget* parent, const QString& objectName, const QString& iconName) {
    auto* button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(icon(iconName));
    button->setIconSize(QSize(22, 22));
    button->setAutoRaise(true);
    return button;
}

QBoxLayout* networkLine(QWidget* networkIcon, QLabel* line) {
    QPalette grey = line->palette();
    grey.setColor(QPalette::WindowText, QColor(96, 96, 96));
    line->setPalette(grey);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addStretch();
    row->addWidget(networkIcon);
    row->addWidget(line);
    row->addStretch();
    return row;
}

// The table must already have its three columns, since each gets its own resize mode: the first
// takes the remaining width, the other two keep the widths given.
void styleListTable(QTableWidget* table, double rowHeight, int secondColumnWidth, int thirdColumnWidth) {
    table->horizontalHeader()->hide();
    table->verticalHeader()->hide();
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Lowering the minimum keeps the style's own limit from enlarging small rows. The height is
    // rounded up, so 43.5 gives 44 and no content is clipped.
    table->verticalHeader()->setMinimumSectionSize(1);
    table->verticalHeader()->setDefaultSectionSize(int(std::ceil(rowHeight)));
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table->setColumnWidth(1, secondColumnWidth);
    table->setColumnWidth(2, thirdColumnWidth);
    // The table does not take ownership of a delegate set on it; making it the parent gets the
    // delegate deleted with the table.
    table->setItemDelegate(new RowSeparatorDelegate(table));
    table->setStyleSheet("QTableWidget { background: transparent; }"
                         "QTableWidget::item:selected { background: rgb(234,242,250); }");
}

// Also serves to refresh an existing cell. The property must be set before the name is cut,
// because the cutting reads it; no resize is needed for the new name to appear.
void fillDeviceInformation(DeviceInformationCellView* cell, const QString& name, const QString& address) {
    cell->deviceName->setProperty("fullText", name);
    NameElider::apply(cell->deviceName);
    cell->deviceIp->setText(address);
}

DeviceInformationCellView* deviceInformationCell(const QString& name, const QString& address) {
    auto* cell = new DeviceInformationCellView;
    cell->setObjectName("deviceInformationCellView");
    cell->setContentsMargins(12, 0, 4, 0);
    // With the horizontal size hint ignored, a long name cannot widen the cell, and the cut text
    // does not feed back into the width it was cut to.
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
    // The title is looked up once, so a cell that outlives a language change must be given it
    // again.
    cell->connectButton->setTitle(QVLocalized("ShowDevice_ConnectButton"));
    return cell;
}

QPushButton* historyButton(QWidget* parent, const QString& objectName) {
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setFlat(true);
    QPalette link = button->palette();
    link.setColor(QPalette::ButtonText, linkColor());
    button->setPalette(link);
    QFont font = button->font();
    font.setPointSizeF(13);
    button->setFont(font);
    // The style sheet sets no text colour, which leaves the link colour from the palette in
    // effect.
    button->setStyleSheet("QPushButton { border: none; padding: 2px 0px; }");
    return button;
}

}  // namespace ConnectPageParts
