#include "session/PageWidgets.h"

#include "app/ButtonExpand.h"

#include <QFileDialog>
#include <QFrame>
#include <QSplitter>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace PageWidgets {

QIcon icon(const QString& name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(name)); }

QToolButton* iconButton(QWidget* parent, const QString& iconName, int side, int iconSide) {
    auto* b = new QToolButton(parent);
    b->setIcon(icon(iconName));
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
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(QLatin1String(color)));
    return l;
}

QVBoxLayout* pageColumn(QWidget* page, const QString& name) {
    page->setObjectName(name);
    page->setAutoFillBackground(true);
    QPalette pal = page->palette();
    pal.setColor(QPalette::Window, Qt::white);
    page->setPalette(pal);
    auto* root = new QVBoxLayout(page);
    root->setContentsMargins(24, 8, 24, 16);
    root->setSpacing(12);
    return root;
}

QFrame* panel(QWidget* parent, const QString& name) {
    auto* f = new QFrame(parent);
    f->setObjectName(name);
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
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->resize(760, 460);
    if (auto* split = dialog->findChild<QSplitter*>()) split->setSizes({170, 590});
    return dialog;
}

}  // namespace PageWidgets
