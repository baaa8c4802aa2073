/*
 * Filters what is typed or pasted into a line edit and offers matching history entries in a
 * completer popup. An accepted edit is kept in tmpEditVal_, and a refused one is undone by writing
 * that value back. The history is loaded by the first click after the owner has reported the
 * focus, and typing then filters that loaded copy. showSuggestions() puts the list in both shown_
 * and the model, so a picked row leads back to its entry.
 */
#include "app/AddressField.h"

#include "core/QuorviGlobal.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEvent>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStandardItemModel>
#include <algorithm>

AddressField::AddressField(QLineEdit* field, QWidget* emptyTip, std::function<bool()> connecting, QObject* parent)
    : QObject(parent),
      field_(field),
      emptyTip_(emptyTip),
      connecting_(std::move(connecting)),
      completer_(new QCompleter(this)),
      model_(new QStandardItemModel(this)) {
    completer_->setModel(model_);
    // We filter ourselves; the completer only shows the list and reports the pick.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    // With setWidget() instead of the field's own setCompleter(), the popup opens only when
    // complete() is called, and a pick does not write into the field by itself.
    completer_->setWidget(field);
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this, [this](const QModelIndex& index) {
        const int row = index.data(Qt::UserRole).toInt();
        if (row >= 0 && row < shown_.size()) emit suggestionPicked(shown_.at(row));
    });
    // textEdited is not emitted by setText(), so the corrections made in controlTextDidChange() do
    // not call it again.
    connect(field, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    field->installEventFilter(this);
}

QLineEdit* AddressField::field() const { return qobject_cast<QLineEdit*>(field_.data()); }

void AddressField::setFieldText(const QString& text) {
    if (QLineEdit* f = field(); f && f->text() != text) f->setText(text);
}

void AddressField::clear() {
    setFieldText(QString());
    // The accepted text must go too, or the next refused edit would bring the old address back.
    tmpEditVal_ = QString("");
}

void AddressField::controlTextDidChange() {
    QLineEdit* edit = field();
    if (!edit) return;
    // No typing while a connection is being made.
    if (connecting_ && connecting_()) {
        setFieldText(tmpEditVal_);
        return;
    }
    if (emptyTip_ && !emptyTip_->isHidden()) emptyTip_->hide();
    const QString text = edit->text();
    if (QuorviGlobal::removeChinese(text)) {
        if (text.size() > kMaxLength) setFieldText(text.left(kMaxLength));
        // Read back from the field, not from text, so the stored value is the cut one: of 20
        // characters, the first 15.
        tmpEditVal_ = edit->text();
    } else {
        setFieldText(tmpEditVal_);
    }
    // An emptied field offers the whole history; typing narrows it to the matching addresses.
    const QString now = edit->text();
    showSuggestions(now.isEmpty() ? fiveConnectedIP_ : suggestionsFor(now));
}

void AddressField::mouseDown() {
    if (!isEditFirstResponser_) return;
    QList<ConnectByIpDeviceList> rows = QuorviGlobal::realm_selectAll_connectByIp();
    // Newest first; the stable sort leaves entries with equal times in the order the store gave
    // them.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.timeInterval > b.timeInterval; });
    fiveConnectedIP_.clear();
    for (const auto& r : rows) fiveConnectedIP_ << DeviceInformation::initDeviceIP(r.deviceIp, r.deviceName);
    showSuggestions(fiveConnectedIP_);
    isEditFirstResponser_ = false;
}

void AddressField::fieldClicked() {
    // Focus comes first because mouseDown() does nothing until the owner has answered it with
    // becomeFirstResponder().
    if (QLineEdit* edit = field()) edit->setFocus(Qt::MouseFocusReason);
    mouseDown();
}

void AddressField::resignFirstResponder() {
    isEditFirstResponser_ = false;
    if (QLineEdit* edit = field(); edit && !edit->text().isEmpty() && emptyTip_) emptyTip_->hide();
}

QList<DeviceInformation> AddressField::suggestionsFor(const QString& text) const {
    QList<DeviceInformation> out;
    if (text.isEmpty()) return out;
    // Addresses are collected with their repeats, so an address stored twice is found twice and
    // brings both entries each time, four rows in all.
    QStringList matching;
    for (const auto& item : fiveConnectedIP_)
        if (item.deviceIP.startsWith(text)) matching << item.deviceIP;
    // Each matching address brings every entry with that address (a repeated one, repeatedly).
    for (const QString& address : matching)
        for (const auto& item : fiveConnectedIP_)
            if (item.deviceIP == address) out << item;
    return out;
}

QString AddressField::suggestionTitle(const DeviceInformation& item) {
    if (item.deviceName != " " && !item.deviceName.isEmpty()) return QString("%1  (%2)").arg(item.deviceIP, item.deviceName);
    return item.deviceIP;
}

void AddressField::showSuggestions(const QList<DeviceInformation>& items) {
    shown_ = items;
    model_->clear();
    for (int i = 0; i < items.size(); ++i) {
        auto* row = new QStandardItem(suggestionTitle(items.at(i)));
        row->setData(i, Qt::UserRole);
        row->setEditable(false);
        model_->appendRow(row);
    }
    if (QLineEdit* edit = field(); items.isEmpty() || !edit || !edit->isVisible()) {
        closeSuggestions();
        return;
    }
    completer_->complete();
}

void AddressField::closeSuggestions() {
    if (completer_->popup()) completer_->popup()->hide();
}

bool AddressField::suggestionsVisible() const { return completer_->popup() && completer_->popup()->isVisible(); }

bool AddressField::eventFilter(QObject* watched, QEvent* event) {
    // A paste longer than the field's room is cut to fit instead of being refused whole.
    if (watched == field_ && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
        if (QLineEdit* edit = field(); edit && !edit->isReadOnly()) {
            // Selected text is about to be replaced, so it counts as room: 12 characters with 4
            // selected leave 15 - (12 - 4) = 7. A negative room is raised to 0 because left()
            // returns the whole text for a negative length.
            const qsizetype room = kMaxLength - (edit->text().size() - edit->selectedText().size());
            const QString pasted = QGuiApplication::clipboard()->text().left(std::max<qsizetype>(room, 0));
            if (!pasted.isEmpty()) edit->insert(pasted);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
