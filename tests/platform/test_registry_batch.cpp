// Batches: a group of writes reaches the file whole or not at all, and a failing write inside a
// batch undoes only itself.
#include "platform/RegistryStore.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace hvn;

namespace {

const QString kKey = QStringLiteral("Software\\Brookfen\\HVN");

struct BatchTest : ::testing::Test {
    QTemporaryDir tmp;
    QString file() const { return tmp.path() + "/registry.db"; }
};

TEST_F(BatchTest, BatchNotEndedLeavesThePreviousValues) {
    {
        RegistryStore store(file());
        ASSERT_EQ(store.CreateKey(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        ASSERT_EQ(store.SetValue(Hive::LocalMachine, kKey, "name", RegValue::String("Old")),
                  ERROR_SUCCESS);
    }
    {
        // The program dies in the middle of a save: the store object goes without EndBatch.
        RegistryStore store(file());
        ASSERT_EQ(store.BeginBatch(), ERROR_SUCCESS);
        EXPECT_EQ(store.SetValue(Hive::LocalMachine, kKey, "name", RegValue::String("New")),
                  ERROR_SUCCESS);
        EXPECT_EQ(store.SetValue(Hive::LocalMachine, kKey, "email", RegValue::String("n@x")),
                  ERROR_SUCCESS);
        // Inside the batch the writes are visible to the writer.
        RegValue v;
        ASSERT_EQ(store.GetValue(Hive::LocalMachine, kKey, "name", &v), ERROR_SUCCESS);
        EXPECT_EQ(v.ToString(), "New");
    }
    RegistryStore store(file());
    RegValue v;
    ASSERT_EQ(store.GetValue(Hive::LocalMachine, kKey, "name", &v), ERROR_SUCCESS);
    EXPECT_EQ(v.ToString(), "Old");
    EXPECT_EQ(store.GetValue(Hive::LocalMachine, kKey, "email", &v), ERROR_FILE_NOT_FOUND);
}

TEST_F(BatchTest, EndedBatchIsDurableAndAFailedWriteUndoesOnlyItself) {
    {
        RegistryStore store(file());
        RegistryStore::Batch batch(store);
        ASSERT_EQ(store.CreateKey(Hive::LocalMachine, kKey), ERROR_SUCCESS);
        EXPECT_EQ(store.SetValue(Hive::LocalMachine, kKey, "a", RegValue::Dword(1)), ERROR_SUCCESS);
        // Too big for the store: refused, and nothing else of the batch is lost.
        EXPECT_NE(store.SetValue(Hive::LocalMachine, kKey, "big",
                                 RegValue::Binary(QByteArray(2 * 1024 * 1024, 'x'))),
                  ERROR_SUCCESS);
        EXPECT_EQ(store.SetValue(Hive::LocalMachine, kKey, "b", RegValue::Dword(2)), ERROR_SUCCESS);
    }
    RegistryStore store(file());
    QList<RegNamedValue> values;
    ASSERT_EQ(store.Values(Hive::LocalMachine, kKey, &values), ERROR_SUCCESS);
    ASSERT_EQ(values.size(), 2);
    EXPECT_EQ(values[0].name, "a");
    EXPECT_EQ(values[1].name, "b");
}

TEST_F(BatchTest, NestedBatchesCommitAtTheOutermostEnd) {
    RegistryStore store(file());
    ASSERT_EQ(store.BeginBatch(), ERROR_SUCCESS);
    ASSERT_EQ(store.BeginBatch(), ERROR_SUCCESS);
    ASSERT_EQ(store.CreateKey(Hive::LocalMachine, kKey), ERROR_SUCCESS);
    EXPECT_EQ(store.EndBatch(), ERROR_SUCCESS);
    {
        RegistryStore other(file());
        EXPECT_FALSE(other.KeyExists(Hive::LocalMachine, kKey));  // not committed yet
    }
    EXPECT_EQ(store.EndBatch(), ERROR_SUCCESS);
    RegistryStore other(file());
    EXPECT_TRUE(other.KeyExists(Hive::LocalMachine, kKey));
    EXPECT_EQ(store.EndBatch(), ERROR_INVALID_HANDLE);
}

}  // namespace
