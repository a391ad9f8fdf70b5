/*
 * Carries numbered messages and timer ticks from Qt's event loop to a handler or client held by
 * reference, which must outlive the object that calls it. Post wraps a message in a private event
 * type, and event() unpacks it on the port's thread. QtTimers maps callers' ids to Qt's own timer
 * ids, while ManualTimers only records intervals until Fire is called.
 */
#include "platform/WindowMessages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimerEvent>

namespace hvn {
namespace {

const QEvent::Type kMessageEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class MessageEvent : public QEvent {
  public:
    explicit MessageEvent(WindowMessage m) : QEvent(kMessageEventType), msg(std::move(m)) {}
    WindowMessage msg;
};

}  // namespace

MessagePort::MessagePort(IMessageHandler& handler, QObject* parent)
    : QObject(parent), handler_(handler) {}

// Qt owns the heap event and deletes it after delivery; the cast is there because postEvent wants
// a non-const receiver.
void MessagePort::Post(unsigned id, std::uintptr_t wparam, std::intptr_t lparam,
                       QByteArray data) const {
    // postEvent keeps the order of events of one priority for one receiver.
    QCoreApplication::postEvent(const_cast<MessagePort*>(this),
                                new MessageEvent({id, wparam, lparam, std::move(data)}));
}

void MessagePort::DeliverPosted() {
    // Handlers run inside this call, so it belongs on the port's thread.
    QCoreApplication::sendPostedEvents(this, kMessageEventType);
}

bool MessagePort::event(QEvent* e) {
    if (e->type() == kMessageEventType) {
        handler_.OnWindowMessage(static_cast<MessageEvent*>(e)->msg);
        return true;
    }
    return QObject::event(e);
}

QtTimers::QtTimers(ITimerClient& client, QObject* parent) : QObject(parent), client_(client) {}

QtTimers::~QtTimers() {
    // Qt's killTimer, not KillTimer, which would erase from the map during the loop.
    for (const auto& [id, t] : timers_) killTimer(t.qtId);
}

void QtTimers::SetTimer(int id, int ms) {
    KillTimer(id);
    const int qtId = startTimer(ms < 0 ? 0 : ms, Qt::PreciseTimer);
    // Qt returns 0 on failure; the id then counts as not running, its old timer being gone
    // already.
    if (qtId != 0) timers_[id] = {qtId, ms};
}

void QtTimers::KillTimer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    killTimer(it->second.qtId);
    timers_.erase(it);
}

bool QtTimers::IsRunning(int id) const {
    return timers_.count(id) != 0;
}

int QtTimers::Interval(int id) const {
    auto it = timers_.find(id);
    return it == timers_.end() ? -1 : it->second.ms;
}

void QtTimers::timerEvent(QTimerEvent* e) {
    for (const auto& [id, t] : timers_) {
        if (t.qtId == e->timerId()) {
            const int ours = id;  // the handler may kill or restart this very timer
            client_.OnTimer(ours);
            // The client may have changed the map, so the loop must not advance.
            return;
        }
    }
}

// SetTimer(1, 50) then SetTimer(1, 80) leaves interval 80 but two history entries.
void ManualTimers::SetTimer(int id, int ms) {
    running_[id] = ms;
    history_.emplace_back(id, ms);
}

void ManualTimers::KillTimer(int id) {
    running_.erase(id);
}

int ManualTimers::Interval(int id) const {
    auto it = running_.find(id);
    return it == running_.end() ? -1 : it->second;
}

// The id stays running afterwards, like a repeating timer, unless the client kills it.
bool ManualTimers::Fire(int id) {
    if (!IsRunning(id)) return false;
    client_.OnTimer(id);
    return true;
}

}  // namespace hvn
