// The window that owns a directory client in the directory tests: it keeps every message the
// client posts and hands the client's timers back to it.
#pragma once

#include "directory/CDirServer.h"
#include "platform/WindowMessages.h"

#include <QStringList>

#include <vector>

namespace hvn::test {

struct DirOwner : IMessageHandler, ITimerClient {
    std::vector<WindowMessage> got;
    CDirServer* dir = nullptr;
    void OnWindowMessage(const WindowMessage& m) override { got.push_back(m); }
    void OnTimer(int id) override {
        if (dir) dir->OnDirTimer(id);
    }
    QStringList Replies() const {
        QStringList out;
        for (const auto& m : got)
            if (m.id == kWmDirReply) out << QString::fromUtf8(m.data);
        return out;
    }
    int Lost() const {
        int n = 0;
        for (const auto& m : got) n += m.id == kWmDirLost;
        return n;
    }
};

}  // namespace hvn::test
