#include "call/Components.h"

#include "call/CPhoneDlg.h"

namespace hvn {

void InstallComponents(CPhoneDlg& dlg) {
    // Each component attaches itself to the window's extension points here.
    (void)dlg;
}

}  // namespace hvn
