#pragma once

#include <QString>
#include <QStringList>

// How the status item shows the cast. X11 has no indicator of its own when the screen is shared:
// while a cast runs, or waits in the receiver's waiting room, the item's image and text say where
// the screen goes and whether it is paused. Receivers beyond the connected one that show the
// screen are named on a line of their own. Main thread only.
namespace CastStatusItem {

// Takes over the look of the status item (QuorviGlobal::initStatusItem) from the global hub, now
// and after each change of the casting and paused flags or of the interface language.
void install();

// The names of the receivers that show the screen, the connected one first; empty when no cast
// runs.
QStringList receiverNames();
void setReceiverNames(const QStringList& names);
// The receiver holds this machine in its waiting room.
void setWaitingRoom(bool waiting);

// "Casting to" the receiver of that name (isolated): the item's text, and the notice of a cast
// the receiver started.
QString castingToText(const QString& name);
// "Also shown on" the receivers of those names (each isolated), in the interface language's list
// form: the item's second line, and the casting page's.
QString alsoShownOnText(const QStringList& names);

}  // namespace CastStatusItem
