/*
 * Plays a user's input to a widget inside the process and saves pictures of widgets. Each event
 * lives on the stack and goes through sendEvent, so its handlers have run by the time the helper
 * returns, with no event loop needed. Positions are in the widget's own coordinates.
 */
#include "support/WidgetEvents.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>

namespace WidgetEvents {

namespace {

void sendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
    const QPointF local(pos);
    QMouseEvent e(type, local, local, w->mapToGlobal(local), button, held, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

}  // namespace

void press(QWidget* w, QPoint pos, Qt::MouseButton button) { sendMouse(w, QEvent::MouseButtonPress, pos, button, button); }

// The held buttons are those left after the event, so the released one is no longer among them.
void release(QWidget* w, QPoint pos, Qt::MouseButton button) {
    sendMouse(w, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

// A move has no button of its own; the held left one makes it a drag.
void drag(QWidget* w, QPoint pos) { sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton); }

void enter(QWidget* w, QPoint pos) {
    const QPointF local(pos);
    QEnterEvent e(local, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

// For a 100x30 widget the centre is (49, 14).
void click(QWidget* w) {
    const QPoint c = w->rect().center();
    press(w, c);
    release(w, c);
}

void keyPress(QWidget* w, int key, const QString& text) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &e);
}

void keyRelease(QWidget* w, int key, const QString& text) {
    QKeyEvent e(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &e);
}

// Returns the picture's path, or an empty string when the folder or the file cannot be written. A
// hidden widget is shown and stays so.
QString savePicture(QWidget* w, const QString& name) {
    // Tests run from <build>/tests; the pictures go beside them.
    QDir dir(QCoreApplication::applicationDirPath());
    if (!dir.mkpath(QStringLiteral("pictures")) || !dir.cd(QStringLiteral("pictures"))) return QString();
    if (!w->isVisible()) w->show();
    QApplication::processEvents();
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    const QPixmap pixmap = w->grab();
    return pixmap.save(path, "PNG") ? path : QString();
}

}  // namespace WidgetEvents
