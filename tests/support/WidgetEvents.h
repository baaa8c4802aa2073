#pragma once

#include <QString>
#include <QWidget>
#include <Qt>

class QPoint;

// Input for offscreen widget tests, delivered straight to a widget as the window system would.
namespace WidgetEvents {

void press(QWidget* w, QPoint pos, Qt::MouseButton button = Qt::LeftButton);
void release(QWidget* w, QPoint pos, Qt::MouseButton button = Qt::LeftButton);
// A move while the button is held (dragging).
void drag(QWidget* w, QPoint pos);
void enter(QWidget* w, QPoint pos);
void leave(QWidget* w);
// Press and release at the widget's centre.
void click(QWidget* w);
void keyPress(QWidget* w, int key, const QString& text = QString());
void keyRelease(QWidget* w, int key, const QString& text = QString());

// Draws w (laid out and shown offscreen) into <build folder>/pictures/<name>.png; returns the
// path, empty when saving failed.
QString savePicture(QWidget* w, const QString& name);

}  // namespace WidgetEvents
