#include "core/DataManage.h"

#include "platform/FreshStart.h"

DataManage& DataManage::sharedDataManage() {
    static DataManage instance;
    return instance;
}

namespace {
// No current receiver, as before the first connect.
[[maybe_unused]] const bool kDataManageFreshStart = FreshStart::registerReset([] {
    DataManage& data = DataManage::sharedDataManage();
    data.curConnectDevice = nullptr;
    data.boardcastIp = QString();
    data.lastSendStopMirTime = 0;
});
}  // namespace
