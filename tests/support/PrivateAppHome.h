#pragma once

#include <QProcessEnvironment>
#include <QString>

// The environment for a run of the real application that keeps to itself: its XDG folders and
// home below `base`, and a start-up update check that goes to a closed loopback port, never out
// of the machine (unless the preferences there name an update server already).
QProcessEnvironment privateAppEnvironment(const QString& base, const QString& display);
