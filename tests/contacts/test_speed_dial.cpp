// The in-memory speed dial book call control asks until the names file takes over.
#include "contacts/ISpeedDial.h"

#include <gtest/gtest.h>

namespace hvn {
namespace {

TEST(InMemorySpeedDial, FindsByExactNameOrEmail) {
    InMemorySpeedDial book;
    EXPECT_FALSE(book.IsInSpeedDial("Ann", "ann@x", true));
    book.AddToSpeedDial("Ann", "ann@x");
    EXPECT_TRUE(book.IsInSpeedDial("Ann", "other@x", true));
    EXPECT_TRUE(book.IsInSpeedDial("Other", "ann@x", false));
    EXPECT_FALSE(book.IsInSpeedDial("ann", "ANN@x", true));  // exact comparisons
}

TEST(InMemorySpeedDial, ResolvesOnlyASelectedEntry) {
    InMemorySpeedDial book;
    QString name = "unchanged", email;
    EXPECT_FALSE(book.ResolveSelectedEntry(name, email));
    EXPECT_EQ(name, "unchanged");
    book.AddToSpeedDial("Ann", "ann@x");
    book.Select(0);
    ASSERT_TRUE(book.ResolveSelectedEntry(name, email));
    EXPECT_EQ(name, "Ann");
    EXPECT_EQ(email, "ann@x");
    book.Select(5);
    EXPECT_FALSE(book.ResolveSelectedEntry(name, email));
}

}  // namespace
}  // namespace hvn
