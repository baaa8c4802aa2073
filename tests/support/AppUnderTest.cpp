/*
 * Runs the application and a fake receiver as separate processes on a private X display, in two
 * network namespaces joined by a veth pair. makeNetwork and startDisplay come first, since the
 * start methods use the namespaces, addresses and display name they store. The tests then follow
 * the receiver through the lines it prints and the application through its windows, log files and
 * captured output. Set-up steps that fail return false and leave the reason in failure_. The
 * destructor stops the processes and then removes the network pieces that were made.
 */
#include "AppUnderTest.h"

#include "OtherApplication.h"
#include "PrivateAppHome.h"
#include "PrivateXServer.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <unistd.h>
#include <xcb/xcb.h>

namespace appundertest {

// True only for a normal exit with code 0 within 20 seconds; a program that cannot start, crashes
// or runs too long gives false. On a timeout the QProcess destructor kills the program.
bool run(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A failed program and one that printed nothing both give an empty string, so callers cannot tell
// them apart.
QString outputOf(const QString& program, const QStringList& args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Keys not in values keep what the file already holds. The changes are on disk once prefs is
// destroyed at return, so call this before the application starts reading them.
void writePreferences(const QString& home, const QVariantMap& values) {
    QSettings prefs(home + QStringLiteral("/config/Quorvi/Quorvi.conf"), QSettings::IniFormat);
    for (auto it = values.begin(); it != values.end(); ++it) prefs.setValue(it.key(), it.value());
}

QString storedClientName(const QString& home) {
    // Read from a copy under a name of its own: the toolkit keeps what it read of a settings file
    // for the process and reads the file again only when its size or time changed, and a read
    // racing the application's rewrite kept an old value for good while the file held the new.
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("Quorvi.conf"));
    if (!QFile::copy(home + QStringLiteral("/config/Quorvi/Quorvi.conf"), copy)) return {};
    return QSettings(copy, QSettings::IniFormat).value(QStringLiteral("QuorviMacClientName")).toString();
}

// Uses the last two fields of a dotted IPv4 address: 5 and 2 give 5 * 256 + 2 = 1282, and so
// 998717. The largest pair, 255 and 255, gives 934464, so the result keeps six digits for any
// valid address.
QString sixDigitPin(const QString& address) {
    const QStringList fields = address.split('.');
    return QString::number(999999 - (fields.value(2).toInt() * 256 + fields.value(3).toInt()));
}

}  // namespace appundertest

using appundertest::readFile;
using appundertest::run;

AppUnderTest::AppUnderTest(QString appExecutable, QString receiverRunner)
    : appExecutable_(std::move(appExecutable)), receiverRunner_(std::move(receiverRunner)) {}

// The application and receiver stop before the X server, so neither loses its display or network
// while shutting down. They must also be gone before the namespaces are deleted, because a
// namespace lives on while a process is inside it. Each process gets 10 seconds to end by itself
// before it is killed.
AppUnderTest::~AppUnderTest() {
    for (QProcess* p : {&app, &receiver, &xvfb}) {
        if (p->state() == QProcess::NotRunning) continue;
        p->terminate();
        if (!p->waitForFinished(10000)) {
            p->kill();
            p->waitForFinished(5000);
        }
    }
    // Deleting a namespace takes its end of the veth pair, and with it the other end.
    if (!appNs_.isEmpty()) run("ip", {"netns", "delete", appNs_});
    if (!peerNs_.isEmpty()) run("ip", {"netns", "delete", peerNs_});
    // A pair that never reached its namespaces is still here.
    if (linkMade_ && run("sh", {"-c", "ip link show " + appIf_ + " >/dev/null 2>&1"})) run("ip", {"link", "delete", appIf_});
}

// Returns false so that a caller can record the reason and leave in one statement; a later failure
// replaces the earlier text.
bool AppUnderTest::fail(const QString& why) {
    failure_ = why;
    return false;
}

// The process id keeps names apart between concurrent runs and picks the third address field: id
// 12345 gives 12345 % 250 = 95.
bool AppUnderTest::makeNetwork(const Places& places) {
    const QString tag = QString::number(::getpid());
    const QString subnet = QStringLiteral("10.%1.%2.").arg(places.subnet).arg(::getpid() % 250);
    appAddress_ = subnet + "1";
    peerAddress_ = subnet + "2";
    // Interface names are at most 15 characters.
    appIf_ = places.interfaces + "a" + tag;
    // With a one-letter side mark and a process id of up to seven digits, places.interfaces may
    // have at most seven characters.
    peerIf_ = places.interfaces + "p" + tag;
    const QString appNs = places.name + "-app-" + tag;
    const QString peerNs = places.name + "-peer-" + tag;
    if (!run("ip", {"netns", "add", appNs})) return fail("cannot make the network namespace " + appNs);
    // Stored only after the command succeeded, so the destructor never deletes a namespace this
    // object did not make. The same holds for peerNs_ and linkMade_ below.
    appNs_ = appNs;
    if (!run("ip", {"netns", "add", peerNs})) return fail("cannot make the network namespace " + peerNs);
    peerNs_ = peerNs;
    if (!run("ip", {"link", "add", appIf_, "type", "veth", "peer", "name", peerIf_})) return fail("cannot make the veth pair");
    linkMade_ = true;
    if (!run("ip", {"link", "set", appIf_, "netns", appNs_}) || !run("ip", {"link", "set", peerIf_, "netns", peerNs_}))
        return fail("cannot move the veth pair into the namespaces");
    // Addresses are set after the move because an interface loses its addresses when it changes
    // namespace. Loopback starts down in a new namespace and is brought up too. The "+" lets ip
    // derive the broadcast address from the /24 prefix.
    for (const auto& [ns, dev, address] : {std::tuple{appNs_, appIf_, appAddress_}, std::tuple{peerNs_, peerIf_, peerAddress_}}) {
        if (!run("ip", {"-n", ns, "link", "set", "lo", "up"}) ||
            !run("ip", {"-n", ns, "addr", "add", address + "/24", "broadcast", "+", "dev", dev}) ||
            !run("ip", {"-n", ns, "link", "set", dev, "up"}))
            return fail("cannot set up the namespace " + ns);
    }
    // The application takes the interface of the default route as its network.
    if (!run("ip", {"-n", appNs_, "route", "add", "default", "via", peerAddress_})) return fail("no default route");
    return true;
}

bool AppUnderTest::startDisplay(const QString& screen) {
    display_ = startXServer(xvfb, screen, &failure_);
    return !display_.isEmpty();
}

// Returns without waiting for the receiver to be ready; startReceiverAndWait does that.
void AppUnderTest::startReceiver(const QString& receiverName, const QStringList& options) {
    receiver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    receiver.start("ip", QStringList{"netns", "exec", peerNs_, receiverRunner_, peerAddress_, receiverName} + options);
}

// Each poll goes through receiverSaid, which takes in new output before looking for the line.
bool AppUnderTest::startReceiverAndWait(const QString& receiverName) {
    startReceiver(receiverName);
    return waitUntil([&] { return receiverSaid("ready"); }, 20000) || fail("the fake receiver did not start");
}

// Entries in extra replace those of the private environment with the same name. Both output
// channels go to one file, which appOutput reads, and each start empties that file first.
void AppUnderTest::startApp(const QProcessEnvironment& extra) {
    QProcessEnvironment env = privateAppEnvironment(home_.path(), display_);
    env.insert(extra);
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.setStandardOutputFile(appOutputPath());
    // `ip netns exec` runs the program in its own place: the process is the application.
    app.start("ip", {"netns", "exec", appNs_, appExecutable_});
}

// Takes complete lines only; a half-written one stays buffered for the next call. The lines are
// kept for the receiver's whole life, so the questions below also cover what was said earlier.
void AppUnderTest::readReceiver() {
    while (receiver.canReadLine()) receiverLines << QString::fromUtf8(receiver.readLine()).trimmed();
}

bool AppUnderTest::receiverSaid(const QString& line) {
    readReceiver();
    return receiverLines.contains(line);
}

int AppUnderTest::receiverSaidCount(const QString& line) {
    readReceiver();
    return int(receiverLines.count(line));
}

// Searches from the newest line back, so after "frames 3" and "frames 12" asking for "frames"
// gives 12. The added space keeps a longer word with the same beginning from matching. Without a
// matching line the result is 0.
qint64 AppUnderTest::receiverCount(const QString& what) {
    readReceiver();
    for (qsizetype i = receiverLines.size() - 1; i >= 0; --i)
        if (receiverLines[i].startsWith(what + ' ')) return receiverLines[i].section(' ', 1).toLongLong();
    return 0;
}

bool AppUnderTest::click(const QRect& where) const { return clickOnScreen(display_, where.center()); }

// The 0 passed to xcb_intern_atom has the server create the atom if it does not exist yet, so
// XCB_ATOM_NONE here means the request failed.
quint32 appundertest::atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// Lists the viewable children of the root window from bottom to top, the order in which the server
// reports them.
QList<quint32> AppUnderTest::shownWindows() const {
    QList<quint32> shown;
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
        for (int i = 0; tree && i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* a =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            // The reply is null when a window vanished after the tree was read. Override-redirect
            // windows, such as menus and tooltips, are left out.
            if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) shown << children[i];
            free(a);
        }
        free(tree);
    }
    // Needed even after a failed connect, since xcb_connect returns an object to release in either
    // case.
    xcb_disconnect(c);
    return shown;
}

// The position is relative to the parent, so it is a screen position for the top-level windows
// from shownWindows. A window that is gone gives a null rectangle.
QRect AppUnderTest::windowRect(quint32 window) const {
    QRect rect;
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    if (!xcb_connection_has_error(c)) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        if (g) rect = QRect(g->x, g->y, g->width, g->height);
        free(g);
    }
    xcb_disconnect(c);
    return rect;
}

// Asks the application to close the window, as a window manager would, so its own close handling
// runs. True means the request was sent, not that the window has closed.
bool AppUnderTest::closeWindow(quint32 window) const {
    xcb_connection_t* c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
    bool sent = false;
    if (!xcb_connection_has_error(c)) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = appundertest::atom(c, "WM_PROTOCOLS");
        event.data.data32[0] = appundertest::atom(c, "WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        sent = event.type != XCB_ATOM_NONE && event.data.data32[0] != XCB_ATOM_NONE;
        if (sent) {
            // With an empty event mask the server delivers the event to the client that created
            // the window.
            xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
            // Requests wait in a local buffer, so without the flush the event could be lost at the
            // disconnect.
            sent = xcb_flush(c) > 0;
        }
    }
    xcb_disconnect(c);
    return sent;
}

// Joins the log files in the order the directory iterator finds them, which need not be the order
// of time.
QString AppUnderTest::appLog() const {
    QString all;
    QDirIterator it(home_.path() + "/state", {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) all += QString::fromUtf8(readFile(it.next()));
    return all;
}

// Counts bytes, not characters, so the cut may fall inside a multi-byte character and garble the
// first one.
QString AppUnderTest::appOutput(qsizetype lastBytes) const {
    return QString::fromUtf8(readFile(appOutputPath()).right(lastBytes));
}
