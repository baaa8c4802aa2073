/*
 * Routes key, focus and mouse events of a line edit to an operator, choosing the operator's method
 * by the widget's object name, which is read at each event and so has to be set before the field
 * is used. Key and focus events go through QLineEdit first, then to the operator. A press on an
 * unfocused show or search field is kept from QLineEdit and reaches the operator after a short
 * delay. The decision made at the press is held in clickTaken_ and governs the moves, releases and
 * double clicks that follow.
 */
#include "app/TextFieldExpand.h"

#include "platform/Clock.h"
#include "support/Log.h"

#include <QKeyEvent>

namespace {

constexpr qint64 kMouseDownDelayMs = 100;

}  // namespace

TextFieldExpand::TextFieldExpand(QWidget* parent) : QLineEdit(parent) {}

TextFieldExpand::~TextFieldExpand() = default;

// May be null: each handler fetches the operator afresh and skips the call when there is none.
void TextFieldExpand::setTextFieldExpandDelegate(TextFieldExpandOperator* delegate) { delegate_.set(delegate); }
TextFieldExpandOperator* TextFieldExpand::textFieldExpandDelegate() const { return delegate_.get(); }

void TextFieldExpand::becomeFirstResponder() { setFocus(Qt::OtherFocusReason); }

void TextFieldExpand::keyPressEvent(QKeyEvent* event) {
    QVConsole("keyDown ========== ");
    QLineEdit::keyPressEvent(event);
}

void TextFieldExpand::keyReleaseEvent(QKeyEvent* event) {
    QLineEdit::keyReleaseEvent(event);
    // Key_Return is the main key and Key_Enter the keypad's; both submit, and the operator gets
    // kReturnKeyCode for either.
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) return;
    // A held key sends repeated releases as well. Dropping those makes one long press submit once,
    // at the real release.
    if (event->isAutoRepeat()) return;
    TextFieldExpandOperator* d = delegate_.get();
    const QString id = objectName();
    if (id == QLatin1String(kShowDeviceIpOrPinEdit)) {
        QVLogInfo("-- showDeviceIpOrPinEdit enterKeyUp");
        if (d) d->show_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (id == QLatin1String(kSearchDeviceIpOrPinEdit)) {
        QVLogInfo("-- searchDeviceIpOrPinEdit enterKeyUp");
        if (d) d->search_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (id == QLatin1String(kModifyDeviceNameEdit)) {
        QVLogInfo("-- modifyDeviceNameEdit enterKeyUp");
        if (d) d->modifyDeviceName_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (id == QLatin1String(kEnterIpNameEdit)) {
        QVLogInfo("-- enterIpNameEdit enterKeyUp");
        if (d) d->enterPin_EnterKeyIsUpOperator(kReturnKeyCode);
    } else {
        QVLogInfo("-- NSTextField enterKeyUp with identifer error --");
    }
}

void TextFieldExpand::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    TextFieldExpandOperator* d = delegate_.get();
    const QString id = objectName();
    if (id == QLatin1String(kShowDeviceIpOrPinEdit)) {
        QVLogInfo("-- showDeviceIpOrPinEdit becomeFirstResponder");
        if (d) d->show_becomeFirstResponderOperator();
    } else if (id == QLatin1String(kSearchDeviceIpOrPinEdit)) {
        QVLogInfo("-- searchDeviceIpOrPinEdit becomeFirstResponder");
        if (d) d->search_becomeFirstResponderOperator();
    } else if (!id.isEmpty()) {
        // Reached by named fields other than the show and search ones; an unnamed field takes
        // focus without a log line.
        QVLogInfo("-- NSTextField becomeFirstResponder with identifer error --");
    }
}

void TextFieldExpand::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    TextFieldExpandOperator* d = delegate_.get();
    const QString id = objectName();
    if (id == QLatin1String(kShowDeviceIpOrPinEdit)) {
        QVLogInfo("-- showDeviceIpOrPinEdit resignFirstResponder");
        if (d) d->show_resignFirstResponderOperator();
    } else if (id == QLatin1String(kSearchDeviceIpOrPinEdit)) {
        QVLogInfo("-- searchDeviceIpOrPinEdit resignFirstResponder");
        if (d) d->search_resignFirstResponderOperator();
    } else {
        QVLogInfo("-- NSTextField resignFirstResponder with identifer error --");
    }
}

void TextFieldExpand::mousePressEvent(QMouseEvent* event) {
    // A field being edited places the caret itself; otherwise the click goes to the owner.
    // A field whose owner has no click operation takes the click itself, so it never goes dead.
    const QString id = objectName();
    const bool ownerFocuses = id == QLatin1String(kShowDeviceIpOrPinEdit) || id == QLatin1String(kSearchDeviceIpOrPinEdit);
    if (!hasFocus() && !ownerFocuses) QVLogInfo("-- NSTextField mouseDown with identifer error --");
    // Example: an unfocused show field gives false || false, so the operator gets the click; the
    // same field with focus gives true and QLineEdit places the caret.
    clickTaken_ = hasFocus() || !ownerFocuses;
    if (clickTaken_) {
        QLineEdit::mousePressEvent(event);
        return;
    }
    event->accept();
    // Qt's event is valid only during this handler, so the delayed call works on a clone, which
    // the shared pointer in the lambda keeps until then.
    std::shared_ptr<QMouseEvent> press(static_cast<QMouseEvent*>(event->clone()));
    // The operator is looked up when the delay ends, not at the press, so one set or cleared in
    // between is respected.
    Clock::current().singleShot(kMouseDownDelayMs, this, [this, press] { packMouseDownEvent(*press); });
}

void TextFieldExpand::packMouseDownEvent(const QMouseEvent& event) {
    TextFieldExpandOperator* d = delegate_.get();
    const QString id = objectName();
    if (id == QLatin1String(kShowDeviceIpOrPinEdit)) {
        QVLogInfo("-- showDeviceIpOrPinEdit mouseDown");
        if (d) d->show_TextFieldMouseDownOperator(event);
    } else if (id == QLatin1String(kSearchDeviceIpOrPinEdit)) {
        QVLogInfo("-- searchDeviceIpOrPinEdit mouseDown");
        if (d) d->search_TextFieldMouseDownOperator(event);
    } else {
        QVLogInfo("-- NSTextField mouseDown with identifer error --");
    }
}

void TextFieldExpand::mouseReleaseEvent(QMouseEvent* event) {
    // Follows the press, not the present focus: the field may have gained focus since, and
    // QLineEdit would otherwise get a release without its press.
    if (clickTaken_) QLineEdit::mouseReleaseEvent(event);
    else event->accept();
}

void TextFieldExpand::mouseMoveEvent(QMouseEvent* event) {
    if (clickTaken_) QLineEdit::mouseMoveEvent(event);
    else event->accept();
}

void TextFieldExpand::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt delivers the second press of a double click here and not to mousePressEvent, so the first
    // press's decision still holds.
    if (clickTaken_) QLineEdit::mouseDoubleClickEvent(event);
    else event->accept();
}
