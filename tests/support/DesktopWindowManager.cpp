#include "DesktopWindowManager.h"

#include "AppUnderTest.h"
#include "PrivateBus.h"
#include "TestSupport.h"
#include "platform/linux/XcbReply.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QStandardPaths>
#include <algorithm>
#include <csignal>
#include <functional>
#include <xcb/xcb.h>

namespace {

// A connection for one question, closed at the end of its scope.
class Connection {
public:
    explicit Connection(const QString& display) : c_(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {}
    ~Connection() { xcb_disconnect(c_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    xcb_connection_t* get() const { return xcb_connection_has_error(c_) ? nullptr : c_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

private:
    xcb_connection_t* c_;
};

// The first 32-bit value of a window's property; -1 without one.
qint64 cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    XcbReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return -1;
    return *static_cast<const quint32*>(xcb_get_property_value(r.get()));
}

// ICCCM's WM_STATE of a window: 1 normal, 3 iconic; -1 for a window no manager gave a state.
qint64 wmState(xcb_connection_t* c, xcb_window_t window) {
    return cardinal(c, window, appundertest::atom(c, "WM_STATE"));
}

// Calls visit for each window below parent, depth first, bottom first.
void eachWindowBelow(xcb_connection_t* c, xcb_window_t parent, const std::function<void(xcb_window_t)>& visit) {
    XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
    if (!tree) return;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        visit(children[i]);
        eachWindowBelow(c, children[i], visit);
    }
}

// The first of WM_CLASS's two strings.
QByteArray instanceName(xcb_connection_t* c, xcb_window_t window) {
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr));
    if (!r || r->format != 8) return {};
    const QByteArray both(static_cast<const char*>(xcb_get_property_value(r.get())), xcb_get_property_value_length(r.get()));
    return both.left(both.indexOf('\0'));
}

bool viewable(xcb_connection_t* c, xcb_window_t window) {
    XcbReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
}

}  // namespace

DesktopWindowManager::DesktopWindowManager(QString program) : program_(std::move(program)) {}

void DesktopWindowManager::hold(bool held) {
    if (process_.state() == QProcess::Running) ::kill(pid_t(process_.processId()), held ? SIGSTOP : SIGCONT);
}

DesktopWindowManager::~DesktopWindowManager() {
    if (process_.state() != QProcess::NotRunning) {
        // A held manager would not end on the request.
        hold(false);
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

bool DesktopWindowManager::fail(const QString& why) {
    failure_ = why;
    return false;
}

bool DesktopWindowManager::start(const QString& display, const QProcessEnvironment& extra) {
    const QString path = QStandardPaths::findExecutable(program_);
    if (path.isEmpty()) return fail(program_ + " is not installed (scripts/bootstrap.sh installs it)");
    if (!home_.isValid()) return fail(QStringLiteral("no folder for its home"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"home", "config", "data", "cache", "state", "runtime"}) QDir(home_.path()).mkpath(folder);
    QFile::setPermissions(home_.path() + "/runtime", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert("HOME", home_.path() + "/home");
    env.insert("XDG_CONFIG_HOME", home_.path() + "/config");
    env.insert("XDG_DATA_HOME", home_.path() + "/data");
    env.insert("XDG_CACHE_HOME", home_.path() + "/cache");
    env.insert("XDG_STATE_HOME", home_.path() + "/state");
    env.insert("XDG_RUNTIME_DIR", home_.path() + "/runtime");
    env.insert("DISPLAY", display);
    // No accessibility bus is started for it.
    env.insert("NO_AT_BRIDGE", "1");
    // A compositing manager draws with the software renderer: without its threads, whose placement
    // on the processors stalled on a loaded machine.
    env.insert("LP_NUM_THREADS", "0");
    // xfwm4 reads its settings from xfconfd, which the bus starts; without one it ends.
    bus_ = std::make_unique<PrivateBus>();
    if (bus_->address().isEmpty()) return fail(QStringLiteral("dbus-daemon did not start"));
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    env.insert(extra);
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(home_.path() + "/output.txt");
    process_.start(path, {});
    if (!process_.waitForStarted(10000)) return fail(program_ + " did not start");
    // It manages the screen once it names its own window on the root (EWMH), after it took the
    // root's redirection. Asked on one connection: a connection for each question kept the
    // server busy with them while the manager started.
    Connection c(display);
    if (!c.get()) return fail(QStringLiteral("cannot reach the X server at ") + display);
    const xcb_atom_t checkAtom = appundertest::atom(c.get(), "_NET_SUPPORTING_WM_CHECK");
    const bool managing = waitUntil(
        [&] {
            if (process_.state() == QProcess::NotRunning) return true;
            if (!c.get()) return false;
            const qint64 check = cardinal(c.get(), c.root(), checkAtom);
            if (check <= 0) return false;
            XcbReply<xcb_get_geometry_reply_t> alive(
                xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), xcb_window_t(check)), nullptr));
            return bool(alive);
        },
        30000);
    // Some (openbox) name their window before they handle the windows that are mapped: one that
    // is mapped then may stay hidden.
    probe_ = std::make_unique<desktop::ManagerProbe>(display);
    QDeadlineTimer deadline(30000);
    while (managing && process_.state() != QProcess::NotRunning && !probe_->caughtUp(2000))
        if (deadline.hasExpired()) return fail(program_ + " shows no window");
    if (process_.state() == QProcess::NotRunning) return fail(program_ + " ended: " + output());
    return managing || fail(program_ + " did not take the screen; it wrote: " + output());
}

QString DesktopWindowManager::output() const {
    QFile out(home_.path() + "/output.txt");
    return out.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(out.readAll().right(2000)) : QString();
}

namespace desktop {

QList<quint32> shownClients(const QString& display, const QByteArray& program) {
    QList<quint32> shown;
    Connection c(display);
    if (!c.get()) return shown;
    eachWindowBelow(c.get(), c.root(), [&](xcb_window_t w) {
        if (wmState(c.get(), w) == 1 && viewable(c.get(), w) && (program.isEmpty() || instanceName(c.get(), w) == program))
            shown << w;
    });
    return shown;
}

QRect clientRect(const QString& display, quint32 window) {
    Connection c(display);
    if (!c.get()) return {};
    XcbReply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c.get(), xcb_get_geometry(c.get(), window), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
        c.get(), xcb_translate_coordinates(c.get(), window, c.root(), 0, 0), nullptr));
    return g && at ? QRect(at->dst_x, at->dst_y, g->width, g->height) : QRect();
}

quint32 focusedClient(const QString& display) {
    Connection c(display);
    if (!c.get()) return 0;
    XcbReply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    if (!f || f->focus <= XCB_INPUT_FOCUS_POINTER_ROOT) return 0;
    // The client is the focus window or the nearest one above it with a state (a manager may
    // focus a window inside the client); else one inside it (or the frame holding it).
    for (xcb_window_t w = f->focus; w && w != c.root();) {
        if (wmState(c.get(), w) >= 0) return w;
        XcbReply<xcb_query_tree_reply_t> t(xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), w), nullptr));
        w = t ? t->parent : 0;
    }
    quint32 inside = 0;
    eachWindowBelow(c.get(), f->focus, [&](xcb_window_t w) {
        if (!inside && wmState(c.get(), w) >= 0) inside = w;
    });
    return inside;
}

bool skipsTaskbar(const QString& display, quint32 window) {
    Connection c(display);
    if (!c.get()) return false;
    XcbReply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        c.get(), xcb_get_property(c.get(), 0, window, appundertest::atom(c.get(), "_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64),
        nullptr));
    if (!r || r->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
    const auto* end = atoms + xcb_get_property_value_length(r.get()) / 4;
    return std::find(atoms, end, appundertest::atom(c.get(), "_NET_WM_STATE_SKIP_TASKBAR")) != end;
}

bool iconified(const QString& display, quint32 window) {
    Connection c(display);
    if (!c.get() || wmState(c.get(), window) != 3) return false;
    // A manager may tell the state before it unmaps the window: until then a map of the client's
    // own does nothing, and the icon the manager goes on to make stays.
    XcbReply<xcb_get_window_attributes_reply_t> a(
        xcb_get_window_attributes_reply(c.get(), xcb_get_window_attributes(c.get(), window), nullptr));
    return a && a->map_state != XCB_MAP_STATE_VIEWABLE;
}

namespace {

// A client message about window to the window manager, as EWMH and ICCCM have clients ask.
void askManager(const QString& display, quint32 window, const char* type, quint32 first) {
    Connection c(display);
    if (!c.get()) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = appundertest::atom(c.get(), type);
    event.data.data32[0] = first;
    xcb_send_event(c.get(), 0, c.root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    // A connection closed at once may take its last request with it on a busy server: the
    // answer to a question shows the request was read.
    XcbReply<xcb_get_input_focus_reply_t> read(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
}

}  // namespace

void iconify(const QString& display, quint32 window) { askManager(display, window, "WM_CHANGE_STATE", 3 /* IconicState */); }

void activate(const QString& display, quint32 window) {
    askManager(display, window, "_NET_ACTIVE_WINDOW", 2 /* from a taskbar: the user's own choice */);
}

ManagerProbe::ManagerProbe(const QString& display) : c_(xcb_connect(display.toLocal8Bit().constData(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const quint32 zero = 0;
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, appundertest::atom(c_, "_NET_WM_USER_TIME"),
                        XCB_ATOM_CARDINAL, 32, 1, &zero);
    xcb_flush(c_);
}

ManagerProbe::~ManagerProbe() { xcb_disconnect(c_); }

bool ManagerProbe::caughtUp(int timeoutMs, bool applicationHears) {
    if (!window_) return false;
    const auto wait = [&](const std::function<bool()>& pred) {
        return applicationHears ? waitUntil(pred, timeoutMs) : waitWithoutEvents(pred, timeoutMs);
    };
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    const bool shown = wait([&] { return wmState(c_, window_) == 1 && viewable(c_, window_); });
    // Withdrawn as ICCCM has it: the unmap and its synthetic notice.
    xcb_unmap_window(c_, window_);
    xcb_unmap_notify_event_t notice{};
    notice.response_type = XCB_UNMAP_NOTIFY;
    notice.event = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    notice.window = window_;
    xcb_send_event(c_, 0, notice.event, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&notice));
    xcb_flush(c_);
    wait([&] { return wmState(c_, window_) != 1; });
    return shown;
}

}  // namespace desktop
