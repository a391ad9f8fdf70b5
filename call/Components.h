#pragma once
namespace hvn {
class CPhoneDlg;
// Creates the telephone's components (call control, audio engine, ...) and plugs them into the
// window. The program and the tests that want a whole telephone call it before DoModal.
void InstallComponents(CPhoneDlg& dlg);
}  // namespace hvn
