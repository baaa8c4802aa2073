#pragma once

// The small controls the session pages share: image buttons and plain-text labels in the
// pages' own look.

#include <QIcon>
#include <QString>

class ButtonExpand;
class QFileDialog;
class QFrame;
class QLabel;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace PageWidgets {

// An icon of the application's resources, by its file's base name.
QIcon icon(const QString& name);
// An image button's icon whose pressed look is a second image (both by base name).
QIcon pairedIcon(const QString& normal, const QString& pressed);
// A square image button; iconSide defaults to the side less a 6-point margin all round.
QToolButton* iconButton(QWidget* parent, const QString& iconName, int side, int iconSide = 0);
// A label that shows its text as it is (never as markup), in a pixel size and colour.
QLabel* label(QWidget* parent, int pixelSize, const char* color, bool bold = false);

// Gives a page its name and white background; returns its top-level column.
QVBoxLayout* pageColumn(QWidget* page, const QString& name);
// The page's light grey, rounded panel of the given object name.
QFrame* panel(QWidget* parent, const QString& name);
// Where a window goes whose lower-left corner lies offset (x to the right, y upwards) from the
// lower-left corner of the main window's frame: the top-left point to move it to. Without a main
// window the offset counts from the screen's top-left corner.
QPoint fromMainWindowLowerLeft(const QWidget* placed, QPoint offset);
// The page's settings (gear) button; the object name chooses the owner's operation.
ButtonExpand* settingsButton(QWidget* parent, const QString& name);

// The session's file dialogs (open or save): Qt's own dialog at a size where the folder list
// and the sidebar read whole, over parent (modal to it), deleted when closed.
QFileDialog* fileDialog(QWidget* parent, const QString& title, const QString& name);

// The header of the connected and the casting page, placed by hand so that it stands at the
// same place on both: the caption before the receiver's name, the name, the address with the
// signal image after it, and the disconnect button with its caption, kept at the right edge.
struct ReceiverHeader {
    QWidget* widget = nullptr;
    QLabel* connectTo = nullptr;
    QLabel* name = nullptr;
    QLabel* address = nullptr;
    QLabel* signal = nullptr;
    QToolButton* disconnect = nullptr;
    QLabel* disconnectCaption = nullptr;
};
ReceiverHeader receiverHeader(QWidget* parent);
// Puts the signal image just after the address's text.
void placeSignal(QLabel* address, QWidget* signal);
// A typed address without a receiver name: the address alone, level with the caption.
void showAddressOnly(QLabel* name, QLabel* address);

}  // namespace PageWidgets
