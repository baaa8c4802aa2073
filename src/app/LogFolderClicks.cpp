/*
 * Turns presses into a running count by comparing each with the one before in time and place, and
 * opens the log folder once the count is high enough.
 */
#include "app/LogFolderClicks.h"

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/Paths.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QStyleHints>
#include <QUrl>

int LogFolderClicks::press(const QPoint& position) {
    const qint64 now = Clock::current().monotonicMs();
    const int distance = QApplication::styleHints()->startDragDistance();
    // Both limits are inclusive and measured from the previous press, not the first, so a long run
    // may drift slowly across the page.
    const bool continues = count_ > 0 && now - lastMs_ <= QApplication::doubleClickInterval() &&
                           (position - last_).manhattanLength() <= distance;
    count_ = continues ? count_ + 1 : 1;
    lastMs_ = now;
    last_ = position;
    return count_;
}

bool LogFolderClicks::mouseDown(QMouseEvent* event) {
    if (press(event->position().toPoint()) < kClicksToOpen) return false;
    openLogFolder();
    return true;
}

void LogFolderClicks::openLogFolder() {
    const QString folder = Paths::logsDir();
    Paths::ensureDir(folder);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) QVLogWarn("the file manager did not open {}", folder);
}
