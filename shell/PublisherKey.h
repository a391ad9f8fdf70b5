#pragma once
// Whether updates are checked against the placeholder publisher key of the source tree (whose
// secret half exists nowhere): the build named no key of its own and the PublisherKey setting
// names none either. Such a telephone installs no downloaded update.
namespace hvn {

class RegistryStore;

bool UsesPlaceholderPublisherKey(RegistryStore& store);
// What the About box says then.
const char* PlaceholderPublisherKeyText();

}  // namespace hvn
