/*
 * Turns a line edit's key, focus and mouse events into calls on its owner. Key releases and focus
 * changes go to QLineEdit first, then to one helper that picks the owner's operation by the
 * field's object name. A press on an unfocused connect field skips QLineEdit and reaches the owner
 * after a delay. The choice made at the press is kept in clickTaken_, and the later events of the
 * gesture follow it.
 */
#include "ui/TextFieldExpand.h"

#include "platform/Clock.h"
#include "platform/Log.h"

#include <QKeyEvent>
#include <functional>
#include <utility>

namespace {

constexpr qint64 kMouseDownDelayMs = 100;

}  // namespace

TextFieldExpand::TextFieldExpand(QWidget* parent) : QLineEdit(parent) {}

TextFieldExpand::~TextFieldExpand() = default;

void TextFieldExpand::setTextFieldExpandDelegate(TextFieldExpandOperator* delegate) { delegate_.set(delegate); }
TextFieldExpandOperator* TextFieldExpand::textFieldExpandDelegate() const { return delegate_.get(); }

void TextFieldExpand::becomeFirstResponder() {
    // When the focus arrives during this call, hasFocus() is true below and the flag stays clear.
    // Otherwise the flag is left for focusInEvent to act on.
    setFocus(Qt::OtherFocusReason);
    // What was there is offered for replacing: what the user types first takes its place.
    selectAll();
    // The window's activation, when it comes later, may pass the focus around first.
    selectWhenFocused_ = !hasFocus();
}

// pressed_ has already noted the key here, since an event filter runs before the widget's own
// handler.
void TextFieldExpand::keyPressEvent(QKeyEvent* event) {
    QVConsole("keyDown ========== ");
    QLineEdit::keyPressEvent(event);
}

namespace {

// One field identifier, its log line and the owner's operation for one kind of report.
struct Route {
    const char* identifier;
    const char* logLine;
    // Called only while route() runs, so a lambda may capture by reference, as packMouseDownEvent
    // does with its event.
    std::function<void(TextFieldExpandOperator&)> call;
};

// Sends a report to the owner's operation chosen by the field's identifier; an identifier
// without a route logs otherLine (when given).
void route(const QString& id, TextFieldExpandOperator* owner, std::initializer_list<Route> routes,
           const char* otherLine) {
    // The first match ends the search. Its line is logged even when there is no owner to call.
    for (const Route& r : routes) {
        if (id != QLatin1String(r.identifier)) continue;
        QVLogInfo("{}", r.logLine);
        if (owner) r.call(*owner);
        return;
    }
    if (otherLine) QVLogInfo("{}", otherLine);
}

}  // namespace

void TextFieldExpand::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    // Asked for every key, before the test for Return: asking also removes the key from pressed_,
    // and other keys would stay noted there if they left earlier.
    if (!pressed_.released(*event)) return;
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return;
    // The repeats of a held key pass released() while the key stays noted, so without this line
    // the owner would hear of one press many times.
    if (event->isAutoRepeat()) return;
    route(objectName(), delegate_.get(),
          {{kShowDeviceIpOrPinEdit, "-- showDeviceIpOrPinEdit enterKeyUp",
            [](TextFieldExpandOperator& d) { d.show_EnterKeyIsUpOperator(kReturnKeyCode); }},
           {kSearchDeviceIpOrPinEdit, "-- searchDeviceIpOrPinEdit enterKeyUp",
            [](TextFieldExpandOperator& d) { d.search_EnterKeyIsUpOperator(kReturnKeyCode); }},
           {kModifyDeviceNameEdit, "-- modifyDeviceNameEdit enterKeyUp",
            [](TextFieldExpandOperator& d) { d.modifyDeviceName_EnterKeyIsUpOperator(kReturnKeyCode); }},
           {kEnterIpNameEdit, "-- enterIpNameEdit enterKeyUp",
            [](TextFieldExpandOperator& d) { d.enterPin_EnterKeyIsUpOperator(kReturnKeyCode); }}},
          "-- NSTextField enterKeyUp with identifer error --");
}

void TextFieldExpand::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Reading the flag also clears it, so only the first focus after becomeFirstResponder selects
    // the text here.
    if (std::exchange(selectWhenFocused_, false)) selectAll();
    // Only the two connect fields report focus. Another name logs the last line, and a field
    // without a name logs nothing.
    route(objectName(), delegate_.get(),
          {{kShowDeviceIpOrPinEdit, "-- showDeviceIpOrPinEdit becomeFirstResponder",
            [](TextFieldExpandOperator& d) { d.show_becomeFirstResponderOperator(); }},
           {kSearchDeviceIpOrPinEdit, "-- searchDeviceIpOrPinEdit becomeFirstResponder",
            [](TextFieldExpandOperator& d) { d.search_becomeFirstResponderOperator(); }}},
          objectName().isEmpty() ? nullptr : "-- NSTextField becomeFirstResponder with identifer error --");
}

void TextFieldExpand::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    route(objectName(), delegate_.get(),
          {{kShowDeviceIpOrPinEdit, "-- showDeviceIpOrPinEdit resignFirstResponder",
            [](TextFieldExpandOperator& d) { d.show_resignFirstResponderOperator(); }},
           {kSearchDeviceIpOrPinEdit, "-- searchDeviceIpOrPinEdit resignFirstResponder",
            [](TextFieldExpandOperator& d) { d.search_resignFirstResponderOperator(); }}},
          "-- NSTextField resignFirstResponder with identifer error --");
}

// Runs when the delay ends and looks the owner up then, so a delegate changed or cleared since the
// press is respected.
void TextFieldExpand::packMouseDownEvent(const QMouseEvent& event) {
    route(objectName(), delegate_.get(),
          {{kShowDeviceIpOrPinEdit, "-- showDeviceIpOrPinEdit mouseDown",
            [&event](TextFieldExpandOperator& d) { d.show_TextFieldMouseDownOperator(event); }},
           {kSearchDeviceIpOrPinEdit, "-- searchDeviceIpOrPinEdit mouseDown",
            [&event](TextFieldExpandOperator& d) { d.search_TextFieldMouseDownOperator(event); }}},
          "-- NSTextField mouseDown with identifer error --");
}

void TextFieldExpand::mousePressEvent(QMouseEvent* event) {
    // A field being edited places the caret itself; otherwise the click goes to the owner.
    // A field whose owner has no click operation takes the click itself, so it never goes dead.
    const QString id = objectName();
    // These must be the names packMouseDownEvent has routes for: a name listed here alone would
    // have its click neither taken by the field nor reported.
    const bool ownerFocuses = id == QLatin1String(kShowDeviceIpOrPinEdit) || id == QLatin1String(kSearchDeviceIpOrPinEdit);
    if (!hasFocus() && !ownerFocuses) QVLogInfo("-- NSTextField mouseDown with identifer error --");
    // Settled once per press, as the focus may change before the release. An unfocused
    // showDeviceIpOrPinEdit gives false; the same field with focus, or any field of another name,
    // gives true.
    clickTaken_ = hasFocus() || !ownerFocuses;
    if (clickTaken_) {
        QLineEdit::mousePressEvent(event);
        return;
    }
    event->accept();
    // Qt's event does not outlive its delivery, so the delayed call works on a clone, which the
    // shared pointer frees with the last copy of the lambda.
    std::shared_ptr<QMouseEvent> press(static_cast<QMouseEvent*>(event->clone()));
    Clock::current().singleShot(kMouseDownDelayMs, this, [this, press] { packMouseDownEvent(*press); });
}

void TextFieldExpand::mouseReleaseEvent(QMouseEvent* event) {
    if (clickTaken_) QLineEdit::mouseReleaseEvent(event);
    else event->accept();
}

void TextFieldExpand::mouseMoveEvent(QMouseEvent* event) {
    if (clickTaken_) QLineEdit::mouseMoveEvent(event);
    else event->accept();
}

void TextFieldExpand::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt sends the second press of a double click here, not to mousePressEvent, so the first
    // press's choice still holds even if the owner has focused the field meanwhile.
    if (clickTaken_) QLineEdit::mouseDoubleClickEvent(event);
    else event->accept();
}
