#pragma once

#include "core/Device.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QCompleter;
class QLineEdit;
class QStandardItemModel;
class QWidget;

// The address/PIN field of the device-list page and of the start page: its editing rules and
// the address suggestions from the connect-by-address history (a completer over our own model).
class AddressField : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 15;

    // emptyTip is the tip shown when a connect is asked with an empty field; connecting tells
    // whether the connecting window is up (typing is refused then).
    AddressField(QLineEdit* field, QWidget* emptyTip, std::function<bool()> connecting, QObject* parent = nullptr);

    // Every edit of the field (controlTextDidChange).
    void controlTextDidChange();
    // The field gained the focus (the field's owner reports it).
    void becomeFirstResponder() { isEditFirstResponser_ = true; }
    // The click that gave the focus: offers the whole history, once per focusing.
    void mouseDown();
    // A click in the field reported by the field: it takes the focus, then offers the history.
    void fieldClicked();
    // The field lost the focus.
    void resignFirstResponder();

    // The suggestions for text: every entry whose address begins with it, an address listed as
    // often as it occurs; nothing for the empty text.
    QList<DeviceInformation> suggestionsFor(const QString& text) const;
    // "address  (name)", or the address alone when the name is empty or one blank.
    static QString suggestionTitle(const DeviceInformation& item);

    // Shows items as the suggestion list, or closes it when there are none.
    void showSuggestions(const QList<DeviceInformation>& items);
    void closeSuggestions();
    bool suggestionsVisible() const;
    QCompleter* completer() const { return completer_; }

    // The last accepted text; the field is emptied by the pages through clear().
    QString tmpEditVal() const { return tmpEditVal_; }
    void clear();
    // The address history last loaded, newest first.
    const QList<DeviceInformation>& fiveConnectedIP() const { return fiveConnectedIP_; }
    bool isEditFirstResponser() const { return isEditFirstResponser_; }

signals:
    void suggestionPicked(const DeviceInformation& item);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setFieldText(const QString& text);
    // The field while it is still a line edit (not once its destruction has begun).
    QLineEdit* field() const;

    QPointer<QObject> field_;
    QPointer<QWidget> emptyTip_;
    std::function<bool()> connecting_;
    QCompleter* completer_;
    QStandardItemModel* model_;
    QList<DeviceInformation> shown_;
    QList<DeviceInformation> fiveConnectedIP_;
    QString tmpEditVal_;
    bool isEditFirstResponser_ = false;
};
