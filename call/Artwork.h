#pragma once
// Our own artwork, drawn at run time: the button bitmaps named by caption and state
// ("&QUITU", "HANG&UPD", "&MUTEX", "TALKU"...), the program icon and the tray variants.
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace hvn::art {

// A bitmap by its resource name; the last letter picks the state (U up, D down, X disabled).
QPixmap Bitmap(const QString& name, QSize size = QSize(64, 24));
// Icons by resource number: 128 the program, 264 receiving, 174 sending, 265 both.
QIcon Icon(int id);
// One of the start-up pictures "AD1" to "AD6".
QPixmap StartupPicture(int n, QSize size = QSize(360, 200));

}  // namespace hvn::art
