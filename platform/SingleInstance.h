#pragma once
// One running telephone per home. The running one listens on a local socket named after its
// home (Paths::InstanceSocketName); a second start finds it there instead of by window title,
// asks it to come to the front and posts it the hand-off message (0x600, the only message the
// channel carries). The running one claims the name before its start-up picture; requests that
// arrive before it serves them wait and are handed over by Serve.
#include <QLocalServer>
#include <QObject>

#include <functional>
#include <vector>

namespace hvn {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Running side: start listening; false when a telephone of this home already answers.
    // Removes a stale socket left by a crashed instance.
    bool Listen();
    // Called on the UI thread for each request of a second start.
    std::function<void()> onRaise;
    std::function<void(unsigned msg)> onMessage;
    // Sets both and hands over what came before them, in order.
    void Serve(std::function<void()> raise, std::function<void(unsigned msg)> message);

    // Forwarding side. True when a telephone of this home answers.
    static bool IsRunning(int timeoutMs = 1000);
    // Asks the running telephone to show itself and come to the front.
    static bool Raise(int timeoutMs = 1000);
    // Posts message `msg` to the running telephone's main window.
    static bool Post(unsigned msg, int timeoutMs = 1000);

  private:
    void OnConnection();
    void Request(const QByteArray& line);
    QLocalServer server_;
    // Requests received while nobody served them: 0 for a raise, else the message.
    std::vector<unsigned> waiting_;
};

}  // namespace hvn
