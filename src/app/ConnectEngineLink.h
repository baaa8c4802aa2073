#pragma once

#include "core/Device.h"

#include <QString>

class DevicesManager;

// What a connect page asks of the connect engine: the entries of an attempt, whether its
// connecting window is up, and the connected page it may have to end.
class ConnectEngineLink {
public:
    virtual ~ConnectEngineLink() = default;

    // A row's Connect button of the device list.
    virtual void connectListRow(const DevicePtr& device) = 0;
    // Return or the connect button beside the address/PIN field, with the field's text.
    virtual void connectTypedText(const QString& text) = 0;
    // An address picked from the field's suggestions.
    virtual void connectSuggestion(const DeviceInformation& item) = 0;
    // The single ".1" receiver of the first discovery reply.
    virtual void connectAutomatically(const DevicePtr& device) = 0;
    // A receiver chosen on the history page, with that page's search.
    virtual void connectFromHistory(const DevicePtr& device, DevicesManager* manager) = 0;

    // Typing is refused while the connecting window is shown.
    virtual bool isConnectingWindowVisible() const = 0;
    // Ends the connection of the connected page (cast_disConnectOperator), when one is shown.
    virtual void disconnectConnectedPage() = 0;
};
