/*
 * Works out which publisher key is in force, the stored setting before the compiled-in one, and
 * reports whether that is still the placeholder.
 */
#include "shell/PublisherKey.h"

#include "platform/RegKey.h"
#include "shell/PhoneSettings.h"

namespace hvn {

bool UsesPlaceholderPublisherKey(RegistryStore& store) {
    QString key = QStringLiteral(HVN_PUBLISHER_KEY);
    RegKey settings(store);
    QString set;
    // A missing settings key, a missing value or one of spaces only keeps the compiled-in key.
    if (settings.Open(Hive::LocalMachine, QString::fromLatin1(kSettingsKey)) == ERROR_SUCCESS &&
        settings.QueryString(QStringLiteral("PublisherKey"), &set, 128) == ERROR_SUCCESS &&
        !set.trimmed().isEmpty())
        key = set.trimmed();
    return key.compare(QStringLiteral(HVN_PLACEHOLDER_PUBLISHER_KEY), Qt::CaseInsensitive) == 0;
}

const char* PlaceholderPublisherKeyText() {
    return "This copy of Halvern was built without its publisher's key, so it cannot check new "
           "versions and installs none.";
}

}  // namespace hvn
