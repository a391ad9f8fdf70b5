// The About box: the program's version, the announced version and when the updater button
// becomes available.
#include "TestApp.h"

#include "shell/ui/CAboutBox.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace hvn {
namespace {

using test::App;

// The table pins a part-by-part comparison from the left against this program's 1.1.2: the button
// is enabled for a strictly higher version. 1.0.255 stays disabled because its middle part 0 is
// below 1, so the 255 is not reached, while 1.2.0 is enabled although its last part is lower.
TEST(AboutBoxTest, AnnouncedVersionAndTheGetNewVersionButton) {
    App();
    struct Case {
        std::array<std::uint8_t, 3> available;
        const char* text;
        bool enabled;
    };
    const Case cases[] = {
        {{0, 0, 0}, "Version Currently Available ??.??.??", false},  // nothing announced
        {{1, 1, 2}, "Version Currently Available 1.1.2", false},     // this version
        {{1, 1, 1}, "Version Currently Available 1.1.1", false},
        {{1, 0, 255}, "Version Currently Available 1.0.255", false},
        {{0, 0, 1}, "Version Currently Available 0.0.1", false},
        {{1, 1, 3}, "Version Currently Available 1.1.3", true},
        {{1, 2, 0}, "Version Currently Available 1.2.0", true},
        {{2, 0, 0}, "Version Currently Available 2.0.0", true},
        {{255, 255, 255}, "Version Currently Available 255.255.255", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CAboutBox box(c.available, QStringLiteral("/nonexistent"));
        EXPECT_EQ(box.DialogId(), 100);
        EXPECT_EQ(box.windowTitle(), "About Halvern");
        EXPECT_EQ(box.versionText(), "Halvern Version 1.1.2");
        EXPECT_EQ(box.availableText(), QString::fromLatin1(c.text));
        EXPECT_EQ(box.getNewEnabled(), c.enabled);
        // The controls carry their ids.
        auto* v = box.findChild<QLabel*>("ctl1079");
        auto* a = box.findChild<QLabel*>("ctl1081");
        auto* getNew = box.findChild<QPushButton*>("ctl1134");
        // The pointers are used right below, so a control missing under its id must end the test
        // here instead of being dereferenced.
        ASSERT_TRUE(v && a && getNew);
        EXPECT_EQ(v->text(), box.versionText());
        EXPECT_EQ(a->text(), box.availableText());
        EXPECT_EQ(getNew->text(), "Get New Version Now");
        EXPECT_EQ(getNew->isEnabled(), c.enabled);
        EXPECT_NE(box.findChild<QPushButton*>("ctl1084"), nullptr);
        EXPECT_NE(box.findChild<QPushButton*>("ctl1"), nullptr);
    }
}

TEST(AboutBoxTest, DisabledGetNewVersionDoesNothing) {
    App();
    // An announced version equal to the program's own leaves the button disabled. The click
    // handler is then called directly, and it must leave both the flag and the dialog result as
    // they were.
    CAboutBox box({1, 1, 2}, QStringLiteral("/nonexistent"));
    box.ClickGetNewVersion();
    EXPECT_FALSE(box.getNewVersion());
    EXPECT_EQ(box.result(), 0);
}

TEST(AboutBoxTest, OkClosesTheBoxAccepted) {
    App();
    CAboutBox box({0, 0, 0}, QStringLiteral("/nonexistent"));
    // The box is shown first so that the later visibility check proves it was closed. click() runs
    // the connected handlers before it returns, so no event loop is needed.
    box.show();
    box.findChild<QPushButton*>("ctl1")->click();
    EXPECT_EQ(box.result(), QDialog::Accepted);
    EXPECT_FALSE(box.isVisible());
    EXPECT_FALSE(box.getNewVersion());
}

}  // namespace
}  // namespace hvn
