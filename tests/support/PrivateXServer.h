#pragma once

// An X server of a test's own. A program in another network namespace (the application of a
// road) does not see a server's abstract socket and reaches it through its socket file in
// /tmp/.X11-unix, which every namespace shares; so a test's server must hold its display number
// for the whole machine.

#include <QProcess>
#include <QString>

// Starts Xvfb with a screen of this size ("1280x800x24") on a display number that no other X
// server on the machine holds, whatever its network namespace; the display (":N") once its socket
// file leads to it and it answers a client, or empty with the reason in *failure.
QString startXServer(QProcess& xvfb, const QString& screen, QString* failure);

// Runs the test `filter` of this program in a child on an X server of the test's own (1024x768),
// with the variable `childMark` set so that the child's test does its work; fails the calling
// test with the child's output unless that one test passed there. Skips where no server of the
// test's own can be started.
void expectChildPassesOnItsOwnXServer(const QString& filter, const QString& childMark);

// A socket connected to a local display's server: its abstract socket in this network namespace
// first, as xcb looks, then its socket file (only that one when socketFileOnly). -1 when none
// takes the connection.
int connectToDisplay(const QString& display, bool socketFileOnly = false);

// The process of the X server that takes connections on a local display's socket file, 0 when
// none does.
qint64 displayServerPid(const QString& display);
