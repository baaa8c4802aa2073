#include "core/DataManage.h"

DataManage& DataManage::sharedDataManage() {
    static DataManage instance;
    return instance;
}
