/*
 * Builds the controls the session pages share and lays out the receiver header by hand. Each
 * placed header child carries its left-to-right rectangle in a dynamic property, and place()
 * derives the real geometry from it, mirrored where the layout runs right to left. HeaderPlacer
 * applies those rectangles again whenever the header's width or direction changes, so code that
 * moves a child must go through place() and not setGeometry(). The widgets belong to the parent
 * they are given.
 */
#include "session/PageWidgets.h"

#include "core/QuorviGlobal.h"
#include "platform/Window.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"

#include <QFileDialog>
#include <QEvent>
#include <QFrame>
#include <QSplitter>
#include <QStyle>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace PageWidgets {

namespace {

// Holds the unmirrored rectangle. geometry() cannot stand in for it, because in a right-to-left
// header it is already mirrored.
const char* const kLogicalRect = "logicalRect";

// Sets a header child's place, given as for left-to-right; a right-to-left header shows it mirrored.
void place(QWidget* child, const QRect& logical) {
    child->setProperty(kLogicalRect, logical);
    const QWidget* header = child->parentWidget();
    // In a right-to-left header 600 wide, a child at x 120 with width 420 lands at 600 - 120 - 420
    // = 60. The child needs its header as parent before this is called.
    child->setGeometry(QStyle::visualRect(header->layoutDirection(), header->rect(), logical));
}

// Keeps the disconnect button and its caption at the header's trailing edge, and every placed child
// on its side when the width or the layout direction changes.
class HeaderPlacer : public QObject {
public:
    HeaderPlacer(QWidget* header, QWidget* button, QWidget* caption)
        : QObject(header), button_(button), caption_(caption) {
        header->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutDirectionChange) {
            // The cast holds because the filter is installed on the header alone.
            auto* header = static_cast<QWidget*>(watched);
            const int right = header->width();
            button_->setProperty(kLogicalRect, QRect(right - 60, 6, button_->width(), button_->height()));
            // Both are centred on the same line: in a header 600 wide the 40-wide button starts at
            // 540 and the 120-wide caption at 500, so each has its centre at 560.
            caption_->setProperty(kLogicalRect, QRect(right - 100, 48, 120, 16));
            for (QWidget* child : header->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QVariant logical = child->property(kLogicalRect);
                // Children without the property were not placed by hand and are left where they
                // are.
                if (logical.isValid()) place(child, logical.toRect());
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* button_;
    QWidget* caption_;
};

}  // namespace

QIcon icon(const QString& name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(name)); }

QIcon pairedIcon(const QString& normal, const QString& pressed) {
    QIcon i;
    i.addFile(QStringLiteral(":/icons/%1.svg").arg(normal), QSize(), QIcon::Normal, QIcon::Off);
    i.addFile(QStringLiteral(":/icons/%1.svg").arg(pressed), QSize(), QIcon::Active, QIcon::Off);
    i.addFile(QStringLiteral(":/icons/%1.svg").arg(pressed), QSize(), QIcon::Selected, QIcon::Off);
    return i;
}

QToolButton* iconButton(QWidget* parent, const QString& iconName, int side, int iconSide) {
    auto* b = new QToolButton(parent);
    b->setIcon(icon(iconName));
    // A side of 40 with no iconSide gives a 28-pixel image; zero and negative values both choose
    // this default.
    const int inner = iconSide > 0 ? iconSide : side - 12;
    b->setIconSize(QSize(inner, inner));
    b->setFixedSize(side, side);
    b->setAutoRaise(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QLabel* label(QWidget* parent, int pixelSize, const char* color, bool bold) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);  // receiver names are shown as they are, never as markup
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    l->setFont(f);
    AppStyle::roomForRaisedMarks(l);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    return l;
}

QVBoxLayout* pageColumn(QWidget* page, const QString& name) {
    page->setObjectName(name);
    // A child widget does not paint its own background by default, so without this the white
    // palette colour would not show.
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, Qt::white);
    page->setPalette(pal);
    // Installs itself as the page's layout, so the page must not have one yet.
    auto* root = new QVBoxLayout(page);
    root->setContentsMargins(24, 8, 24, 16);
    root->setSpacing(12);
    return root;
}

QFrame* panel(QWidget* parent, const QString& name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
    // The name in the selector keeps the style to this frame. QLabel is a QFrame too, so a bare
    // QFrame rule would also paint the labels inside the panel.
    f->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgb(244, 246, 246); border-radius: 10px; }").arg(name));
    return f;
}

ButtonExpand* settingsButton(QWidget* parent, const QString& name) {
    auto* b = new ButtonExpand(parent);
    b->setObjectName(name);
    b->setIcon(icon(QStringLiteral("ic_settings")));
    b->setIconSize(QSize(28, 28));
    b->setFixedSize(40, 40);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QFileDialog* fileDialog(QWidget* parent, const QString& title, const QString& name) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setObjectName(name);
    // The dialog deletes itself on closing, so callers must not use the pointer after that.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Must come before the splitter is looked up below: only Qt's own dialog has such child
    // widgets. The two sizes add up to the dialog's width, 170 + 590 = 760.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->resize(760, 460);
    if (auto* split = dialog->findChild<QSplitter*>()) split->setSizes({170, 590});
    return dialog;
}

ReceiverHeader receiverHeader(QWidget* parent) {
    ReceiverHeader h;
    h.widget = new QWidget(parent);
    h.widget->setObjectName(QStringLiteral("header"));
    h.widget->setFixedHeight(72);
    h.connectTo = label(h.widget, 13, "#7a7f87");
    place(h.connectTo, QRect(0, 23, 112, 17));
    AppStyle::alignWithLayout(h.connectTo);
    h.name = label(h.widget, 20, "#1f2329", true);
    place(h.name, QRect(120, 12, 420, 28));
    AppStyle::alignWithLayout(h.name);
    h.address = label(h.widget, 13, "#7a7f87");
    place(h.address, QRect(120, 42, 150, 17));
    AppStyle::alignWithLayout(h.address);
    h.signal = new QLabel(h.widget);
    h.signal->setPixmap(icon(QStringLiteral("ic_signal_unknown")).pixmap(16, 16));
    place(h.signal, QRect(276, 42, 16, 17));
    h.disconnect = iconButton(h.widget, QStringLiteral("ic_disconnect"), 40);
    h.disconnectCaption = label(h.widget, 11, "#d64545");
    h.disconnectCaption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The placer is a child of the header and goes with it. It also gives the button and its
    // caption their rectangles, which is why neither gets a place() call here.
    new HeaderPlacer(h.widget, h.disconnect, h.disconnectCaption);
    return h;
}

void placeSignal(QLabel* address, QWidget* signal) {
    const QRect at = address->property(kLogicalRect).toRect();
    const int textWidth = address->fontMetrics().horizontalAdvance(address->text());
    // With the address at x 120 and 150 wide, a 90-pixel text puts the image at 120 + 90 + 8 =
    // 218, and a 200-pixel text is held to 150, giving 278. The image does not follow by itself,
    // so call this again after the address's text or place changes.
    place(signal, QRect(at.left() + qMin(at.width(), textWidth) + 8, at.top(), signal->width(), signal->height()));
}

void showAddressOnly(QLabel* name, QLabel* address) {
    name->hide();
    // Top 23 is the caption's own top. The narrower rectangle replaces the stored one, so
    // placeSignal() counts from it afterwards.
    place(address, QRect(120, 23, 95, 17));
}

QPoint fromMainWindowLowerLeft(const QWidget* placed, QPoint offset) {
    const Window* window = QuorviGlobal::getOnlyWindow();
    if (!window) return offset;
    const QRect frame = window->frameGeometry();
    // The height is read as it is now, so the window should have its final size first; a null one
    // counts as 0.
    const int height = placed ? placed->frameGeometry().height() : 0;
    // QRect::bottom() is one less than top plus height, hence the + 1. A main frame at (100, 50),
    // 600 high, has its lower edge at 650; with offset (20, 30) and a window 200 high the result
    // is (120, 420).
    return QPoint(frame.left() + offset.x(), frame.bottom() + 1 - offset.y() - height);
}

}  // namespace PageWidgets
