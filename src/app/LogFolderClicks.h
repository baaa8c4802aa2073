#pragma once

#include <QPoint>
#include <QtGlobal>

class QMouseEvent;

// Counts the clicks of one run on a page (each following the previous within the double-click
// interval, near the same spot) and opens the log folder in the desktop's file manager at the
// tenth. Times come from the injectable clock.
class LogFolderClicks {
public:
    static constexpr int kClicksToOpen = 10;

    // One press on the page; the click count it makes (1 for a click that starts a new run).
    int press(const QPoint& position);
    // A press (press()), and the log folder opened when it makes 10 or more; true when opened.
    bool mouseDown(QMouseEvent* event);

    // Opens the log folder (created first when missing) in the file manager.
    static void openLogFolder();

private:
    int count_ = 0;
    qint64 lastMs_ = 0;
    QPoint last_;
};
