#pragma once
// The application object: what a process does from its start until it hands over to the main
// phone window, and how a second start passes its command line to the instance that runs.
#include <QString>

#include <functional>

namespace hvn {

class RegistryStore;

// The version is a build option (HVN_VERSION); 1.1.2 unless the build says otherwise.
#ifndef HVN_VERSION_MAJOR
#define HVN_VERSION_MAJOR 1
#define HVN_VERSION_MINOR 1
#define HVN_VERSION_BUILD 2
#endif
struct ProgramVersionT {
    int major = HVN_VERSION_MAJOR;
    int minor = HVN_VERSION_MINOR;
    int patch = HVN_VERSION_BUILD;
};
inline constexpr ProgramVersionT ProgramVersion{};

// A version triple as a comparable number: major * 1000000 + minor * 1000 + build.
constexpr long VersionNumber(int major, int minor, int build) {
    return major * 1000000L + minor * 1000L + build;
}

// The process's command line: set once at start, read by the main window, emptied by RunCommand.
QString& PendingCommand();

class CPhoneApp {
  public:
    struct Hooks {
        // Shows the start-up picture for the given time (the caller does not process messages).
        std::function<void(int ms)> showStartupPicture;
        // Starts the socket layer; false ends the process after the failure box.
        std::function<bool()> initSockets;
        // Makes this process the running telephone of its home, before the start-up picture (a
        // second start during the picture then hands its command over); false when another
        // one took the home first. Missing: nothing to claim.
        std::function<bool()> claimInstance;
        // Constructs and runs the main window until it ends.
        std::function<void()> runMainWindow;
        // Tells the user something with an OK box (sockets failure).
        std::function<void(const QString& text)> message;
        // Waits this long before a forwarding instance ends (5 s; tests shorten it).
        int forwardWaitMs = 5000;
        int startupPictureMs = 6000;
    };

    CPhoneApp(RegistryStore& store, Hooks hooks);
    // The process start. Always false: the process ends when it returns.
    bool InitInstance(const QString& commandLine);
    // The installation folder as read at the very start.
    const QString& InstallDir() const { return installDir_; }
    bool forwarded() const { return forwarded_; }

  private:
    RegistryStore& store_;
    Hooks hooks_;
    QString installDir_;
    bool forwarded_ = false;
};

// Reads InstallDir as the start does: the stored value (at most 254 characters), the default
// folder when the value is missing, and the default folder too when the key is missing (the
// hand-off then still meets the running instance, whose folder defaults the same way).
QString ReadInstallDir(RegistryStore& store);

}  // namespace hvn
