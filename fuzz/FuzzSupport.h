#pragma once

// Shared set-up of the fuzz targets: logging off (a line per input would cost more than the
// parsing), and for targets that drive whole objects an application object and a fake clock, so
// no timer runs on its own and nothing waits.

#include "platform/Log.h"
#include "platform/fake/FakeClock.h"

#include <QCoreApplication>
#include <QEvent>

namespace fuzzsupport {

inline const bool kLogsOff = [] {
    qvlog::setLevelFlags(0);
    qvlog::console().set_level(spdlog::level::off);
    return true;
}();

// The application object and the installed fake clock, made on first use.
inline FakeClock& clock() {
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static FakeClock c;
    static const bool installed = (c.install(), true);
    (void)installed;
    return c;
}

// Runs what objects of one input left queued (closes, deferred deletes), so inputs do not pile up.
inline void drainPostedEvents() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace fuzzsupport
