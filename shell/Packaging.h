#pragma once
// How this telephone was installed: by a distribution's package (a build with
// -DHVN_PACKAGE_BUILD=ON) or by its own .run installer.
//
// A packaged telephone is updated and removed by the package manager: it has no download client
// and no updater, its About box says where updates come from, and its first start places no
// launchers, copies no programs and registers no uninstaller (the package installed the menu
// entry, the icons and the hvn: handler). The personal information and the audio tuning are asked
// at the first start all the same, and the user's files live in the home as with the .run
// installation.
#include <QString>

namespace hvn {

// True in a package build; tests may change it (ScopedPackageBuild).
bool PackageBuild();
void SetPackageBuild(bool packaged);

// The sounds a package installed (<datadir>/halvern/sounds); empty when the build names none.
QString PackagedSoundsDir();

// What the About box says in a package build instead of offering the updater.
QString PackageUpdatesText();

// The folder the telephone's own programs were started from is the package's (the packaged
// hvn, not a copy in the user's installation folder).
QString PackagedProgramDir();

class IPrompter;
class RegistryStore;

// A packaged telephone started while the same user's .run installation is in `installDir`: the
// .run installation's menu entry (in the user's applications folder) hides the package's, so the
// menu starts the other copy. Tells the user once what to do (the setting RunCopyNotice
// remembers it); both copies share the settings, names and password of the home. True when the
// notice was shown.
bool TellAboutRunInstallation(const QString& installDir, const QString& ownProgram,
                              RegistryStore& store, IPrompter& prompter);
QString RunInstallationNotice(const QString& installDir);

class ScopedPackageBuild {
  public:
    explicit ScopedPackageBuild(bool packaged) : was_(PackageBuild()) { SetPackageBuild(packaged); }
    ~ScopedPackageBuild() { SetPackageBuild(was_); }
    ScopedPackageBuild(const ScopedPackageBuild&) = delete;
    ScopedPackageBuild& operator=(const ScopedPackageBuild&) = delete;

  private:
    bool was_;
};

}  // namespace hvn
