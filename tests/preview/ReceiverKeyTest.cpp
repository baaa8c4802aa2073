// The receiver's key is made once, kept private and usable by the receiver library.
#include "internal/crypto.h"
#include "preview/ReceiverKey.h"
#include "support/TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(ReceiverKey, MadeOnceInThePrivateDataFolder) {
    TempHome home;
    const QByteArray first = ReceiverKey::loadOrCreate();
    ASSERT_FALSE(first.isEmpty());
    EXPECT_TRUE(ReceiverKey::path().startsWith(home.path()));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(ReceiverKey::path()).constData(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    rsakey_t* key = rsakey_init_pem(first.constData());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(rsakey_get_length(key), 256);
    rsakey_destroy(key);
    // The second call must give back the same bytes, which shows that the stored key is reused and
    // not generated again.
    EXPECT_EQ(ReceiverKey::loadOrCreate(), first);
}
