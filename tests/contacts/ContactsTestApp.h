#pragma once
// The QApplication of the contacts tests (offscreen) and readable Qt texts in failures.
#include "tests/call/TestApp.h"

namespace hvn::test {

inline QApplication& ContactsApp() {
    return OffscreenApp("contacts_tests");
}

}  // namespace hvn::test
